"""Samba as an independent checker of the security.NTACL attribute: what aclferry-dacl
sets (version 1 with the digest that spreads ext4's block keys), Samba reads; what Samba sets (version 1 through --use-ntvfs, version 4
through --use-s3fs), aclferry-dacl reads; and for a file without the attribute both
sides derive the same DACL from the mode bits. Samba 4.17 parses the mask
letters FA wrongly (as 0x1ff), so texts given to Samba use hex masks, and texts
are compared after reading every mask as a number and every alias as its SID."""

import os
import re
import shutil
import subprocess
import unittest

from harness import (TempDirTestCase, aclferry_dacl, missing, require_native, require_root,
                     samba_tool_config)
from records import has_tool_layout

SAMBA_TOOL = shutil.which("samba-tool")
NET = shutil.which("net")
DOMAIN_SID = "S-1-5-21-1111-2222-3333"

MASK_LETTERS = {
    "GA": 0x10000000, "GR": 0x80000000, "GW": 0x40000000, "GX": 0x20000000,
    "RC": 0x00020000, "SD": 0x00010000, "WD": 0x00040000, "WO": 0x00080000,
    "RP": 0x00000010, "WP": 0x00000020, "CC": 0x00000001, "DC": 0x00000002,
    "LC": 0x00000004, "SW": 0x00000008, "LO": 0x00000080, "DT": 0x00000040,
    "CR": 0x00000100, "FA": 0x001F01FF, "FR": 0x00120089, "FW": 0x00120116,
    "FX": 0x001200A0, "KA": 0x000F003F, "KR": 0x00020019, "KW": 0x00020006,
    "KX": 0x00020019,
}

SID_ALIASES = {
    "WD": "S-1-1-0", "CO": "S-1-3-0", "CG": "S-1-3-1", "SY": "S-1-5-18",
    "AU": "S-1-5-11", "NU": "S-1-5-2", "IU": "S-1-5-4", "LS": "S-1-5-19",
    "NS": "S-1-5-20", "BA": "S-1-5-32-544", "BU": "S-1-5-32-545", "BG": "S-1-5-32-546",
    "PU": "S-1-5-32-547", "BO": "S-1-5-32-551", "SO": "S-1-5-32-549", "RD": "S-1-5-32-555",
    "OW": "S-1-3-4", "AN": "S-1-5-7",
}

ACE_RE = re.compile(r"\(([^;()]*);([^;()]*);([^;()]*);([^;()]*);([^;()]*);([^;()]*)\)")


def mask_value(text):
    if text == "":
        return 0
    if text[:2].lower() == "0x":
        return int(text, 16)
    if text.isdigit():
        return int(text, 10)
    value = 0
    for i in range(0, len(text), 2):
        value |= MASK_LETTERS[text[i:i + 2]]
    return value


# Aliases that Samba gives SIDs of its own domain.
DOMAIN_ALIASES = {"LA": 500, "LG": 501, "DA": 512, "DU": 513, "DG": 514, "DC": 515, "DD": 516,
                  "CA": 517}


def sid_value(text):
    if text in DOMAIN_ALIASES:
        return "%s-%d" % (DOMAIN_SID, DOMAIN_ALIASES[text])
    return SID_ALIASES.get(text, text.upper())


def dacl_of(sddl):
    """The DACL part of an SDDL text as (flags, [aces]) with numbers and SID strings."""
    at = sddl.find("D:")
    if at < 0:
        raise AssertionError("no DACL in %r" % sddl)
    rest = sddl[at + 2:]
    end = rest.find("S:")
    if end >= 0:
        rest = rest[:end]
    paren = rest.find("(")
    flags_text = rest if paren < 0 else rest[:paren]
    if flags_text.startswith("NO_ACCESS_CONTROL"):
        return ("NO_ACCESS_CONTROL", [])
    flags = "".join(sorted(re.findall(r"AI|AR|P", flags_text)))
    aces = []
    for ace_type, ace_flags, rights, obj, inh, sid in ACE_RE.findall(rest[len(flags_text):]):
        aces.append((ace_type, "".join(sorted(re.findall("..", ace_flags))),
                     mask_value(rights), obj, inh, sid_value(sid)))
    return (flags, aces)


def set_as(sddl):
    """The DACL that setting sddl stores: Windows marks every DACL set auto-inherited."""
    flags, aces = dacl_of(sddl)
    return ("".join(sorted(set(re.findall(r"AI|AR|P", flags)) | {"AI"})), aces)


def owner_group_of(sddl):
    m = re.match(r"O:(.*?)G:(.*?)D:", sddl)
    return (sid_value(m.group(1)), sid_value(m.group(2))) if m else None



class SambaAgreement(TempDirTestCase):
    @classmethod
    def setUpClass(cls):
        require_native("Samba reads the native build's attribute; Wine keeps no descriptor")
        require_root("writing security.NTACL needs CAP_SYS_ADMIN")
        if SAMBA_TOOL is None or NET is None:
            raise missing("samba-tool or net is not installed (samba, samba-common-bin)")
        cls.samba_dir, cls.conf = samba_tool_config("aclferry-samba-", DOMAIN_SID)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.samba_dir, True)

    def setUp(self):
        super().setUp()
        probe = self.write("probe", b"")
        try:
            os.setxattr(probe, "security.aclferry-probe", b"x")
            os.removexattr(probe, "security.aclferry-probe")
        except OSError as e:
            raise missing("this file system keeps no security.* attributes: %s" % e)

    # ---- helpers ----

    def samba(self, *args):
        p = subprocess.run([SAMBA_TOOL, "ntacl"] + list(args) + ["-s", self.conf],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(p.returncode, 0, "samba-tool %r: %r" % (args, p.stderr))
        return p.stdout.decode()

    def samba_get(self, path, backend):
        lines = self.samba("get", "--as-sddl", backend, path).strip().splitlines()
        return lines[-1]

    def samba_set(self, path, sddl, backend):
        self.samba("set", backend, sddl, path)

    def aclferry_dacl_get(self, path):
        r = aclferry_dacl("get", path)
        self.assertEqual(r.returncode, 0, r)
        return r.out.decode().strip()

    def aclferry_dacl_set(self, path, sddl):
        r = aclferry_dacl("set", path, sddl)
        self.assertEqual(r.returncode, 0, r)

    def attribute_version(self, path):
        value = os.getxattr(path, "security.NTACL")
        return value[0] | (value[1] << 8)

    # ---- aclferry-dacl writes, Samba reads ----

    DACLS = [
        "D:(A;;FA;;;WD)",
        "D:P(A;;FA;;;BA)(A;;FR;;;WD)",
        "D:(D;;FW;;;S-1-22-1-1234)(A;;FA;;;S-1-22-1-1234)(A;;FX;;;S-1-22-2-5678)",
        "D:P(A;OICI;FA;;;SY)(A;OICIIO;FA;;;CO)(A;CI;0x1200a9;;;BU)(A;OI;0x100116;;;AU)",
        "D:(A;NP;FR;;;%s-1001)(A;ID;FR;;;%s-513)" % (DOMAIN_SID, DOMAIN_SID),
        "D:P(A;;0x1f019f;;;S-1-22-1-0)(A;;0x1;;;S-1-22-2-0)(A;;0x10000000;;;WD)",
        "D:P",
        "D:",
    ]

    def test_dacl_set_by_aclferry_dacl_reads_the_same_in_samba(self):
        for i, sddl in enumerate(self.DACLS):
            with self.subTest(sddl=sddl):
                path = self.write("f%d" % i, b"data", 0o640)
                self.aclferry_dacl_set(path, sddl)
                self.assertEqual(self.attribute_version(path), 1)
                self.assertTrue(has_tool_layout(os.getxattr(path, "security.NTACL")))
                want = set_as(sddl)
                self.assertEqual(dacl_of(self.aclferry_dacl_get(path)), want)
                for backend in ("--use-ntvfs", "--use-s3fs"):
                    text = self.samba_get(path, backend)
                    self.assertEqual(dacl_of(text), want, backend)
                    # The owner and group were kept from the file's uid and gid.
                    self.assertEqual(owner_group_of(text),
                                     ("S-1-22-1-%d" % os.getuid(), "S-1-22-2-%d" % os.getgid()))

    def test_directory_dacl_set_by_aclferry_dacl_reads_the_same_in_samba(self):
        path = self.path("dir")
        os.mkdir(path, 0o750)
        sddl = "D:PAI(A;OICI;FA;;;BA)(A;OICIIO;0x1f01ff;;;CO)(A;;FR;;;WD)"
        self.aclferry_dacl_set(path, sddl)
        want = set_as(sddl)
        for backend in ("--use-ntvfs", "--use-s3fs"):
            self.assertEqual(dacl_of(self.samba_get(path, backend)), want, backend)

    def test_owners_and_groups_that_share_a_dacl_read_the_same_in_samba(self):
        # The DACLs that mode bits give name the file's owner and group: the
        # values of files that differ only in owner and group are the ones the
        # digest tells apart. Each reads back with its own owner and group.
        values = set()
        for i, (uid, gid) in enumerate(((61001, 62001), (61002, 62001), (61001, 62002),
                                        (61002, 62002))):
            with self.subTest(uid=uid, gid=gid):
                path = self.write("m%d" % i, b"data", 0o640)
                os.chown(path, uid, gid)
                sddl = ("D:(A;;0x1f019f;;;S-1-22-1-%d)(A;;0x120089;;;S-1-22-2-%d)"
                        "(A;;0x0;;;WD)" % (uid, gid))
                self.aclferry_dacl_set(path, sddl)
                value = os.getxattr(path, "security.NTACL")
                self.assertTrue(has_tool_layout(value))
                values.add(value)
                for backend in ("--use-ntvfs", "--use-s3fs"):
                    text = self.samba_get(path, backend)
                    self.assertEqual(dacl_of(text), set_as(sddl), backend)
                    self.assertEqual(owner_group_of(text),
                                     ("S-1-22-1-%d" % uid, "S-1-22-2-%d" % gid), backend)
        self.assertEqual(len(values), 4)

    def test_setting_keeps_the_owner_and_group_samba_stored(self):
        path = self.write("f", b"data", 0o644)
        self.samba_set(path, "O:S-1-5-32-544G:S-1-5-18D:(A;;0x001f01ff;;;WD)", "--use-ntvfs")
        self.aclferry_dacl_set(path, "D:P(A;;FR;;;BU)")
        text = self.samba_get(path, "--use-ntvfs")
        self.assertEqual(owner_group_of(text), ("S-1-5-32-544", "S-1-5-18"))
        self.assertEqual(dacl_of(text), set_as("D:P(A;;FR;;;BU)"))
        # Users (BU) is every account here: all may read, the owner no more.
        self.assertEqual(os.stat(path).st_mode & 0o7777, 0o444)

    def test_null_dacl_both_ways(self):
        # A null DACL (no access control): Samba prints no DACL part for it, and a
        # descriptor that Samba stores without any DACL reads as NO_ACCESS_CONTROL.
        for sddl in ("D:NO_ACCESS_CONTROL", "D:PNO_ACCESS_CONTROL"):
            with self.subTest(sddl=sddl):
                path = self.write("null" + sddl[2], b"")
                self.aclferry_dacl_set(path, sddl)
                # No DACL: the digest stands between the owner and the group.
                self.assertTrue(has_tool_layout(os.getxattr(path, "security.NTACL")))
                self.assertEqual(self.aclferry_dacl_get(path), sddl.replace("NO_", "AINO_"))
                for backend in ("--use-ntvfs", "--use-s3fs"):
                    text = self.samba_get(path, backend)
                    self.assertNotIn("D:", text, backend)
                    self.assertEqual(owner_group_of(text + "D:"),
                                     ("S-1-22-1-%d" % os.getuid(), "S-1-22-2-%d" % os.getgid()))
        path = self.write("nodacl", b"")
        self.samba_set(path, "O:S-1-22-1-0G:S-1-22-2-0", "--use-ntvfs")
        self.assertEqual(self.aclferry_dacl_get(path), "D:NO_ACCESS_CONTROL")

    # ---- Samba writes, aclferry-dacl reads ----

    SAMBA_DACLS = [
        "D:(A;;0x001f01ff;;;WD)",
        "D:P(A;;0x001f01ff;;;BA)(A;OICI;0x00120089;;;WD)",
        "D:AI(D;;0x00120116;;;S-1-22-1-1234)(A;ID;0x001200a0;;;S-1-22-2-5678)",
        "D:PAI(A;OICIIO;0x001f01ff;;;CO)(A;CINP;0x001200a9;;;BU)(A;;0x10000000;;;SY)",
        "D:(A;;0x001f01ff;;;%s-1001)" % DOMAIN_SID,
    ]

    def test_dacl_set_by_samba_reads_the_same_in_aclferry_dacl(self):
        for backend, version in (("--use-ntvfs", 1), ("--use-s3fs", 4)):
            for i, dacl in enumerate(self.SAMBA_DACLS):
                with self.subTest(backend=backend, dacl=dacl):
                    path = self.write("%s%d" % (backend[6:], i), b"data", 0o600)
                    self.samba_set(path, "O:S-1-22-1-0G:S-1-22-2-0" + dacl, backend)
                    self.assertEqual(self.attribute_version(path), version)
                    self.assertEqual(dacl_of(self.aclferry_dacl_get(path)), dacl_of(dacl))

    def test_samba_letters_fa_are_read_as_samba_stored_them(self):
        # Samba 4.17 stores FA as 0x1ff; whatever it stored, both sides agree.
        path = self.write("fa", b"data")
        self.samba_set(path, "O:S-1-22-1-0G:S-1-22-2-0D:(A;;FA;;;WD)", "--use-ntvfs")
        ours = dacl_of(self.aclferry_dacl_get(path))
        self.assertEqual(ours, dacl_of(self.samba_get(path, "--use-ntvfs")))
        self.assertEqual(ours, dacl_of(self.samba_get(path, "--use-s3fs")))

    # ---- no attribute: the DACL from the mode bits ----

    def test_file_without_the_attribute_gives_the_same_dacl_on_both_sides(self):
        cases = [(0o600, False), (0o644, False), (0o640, False), (0o755, False),
                 (0o750, False), (0o700, False), (0o000, False), (0o777, False),
                 (0o311, False), (0o4755, False), (0o1777, False),
                 (0o755, True), (0o750, True), (0o700, True), (0o000, True),
                 (0o777, True), (0o200, True), (0o1777, True)]
        for mode, is_dir in cases:
            for owner in ((0, 0), (1234, 5678)):
                with self.subTest(mode=oct(mode), directory=is_dir, owner=owner):
                    path = self.path("%s%o-%d" % ("d" if is_dir else "f", mode, owner[0]))
                    if is_dir:
                        os.mkdir(path)
                    else:
                        open(path, "wb").close()
                    os.chown(path, *owner)
                    os.chmod(path, mode)
                    text = self.samba_get(path, "--use-s3fs")
                    self.assertEqual(owner_group_of(text),
                                     ("S-1-22-1-%d" % owner[0], "S-1-22-2-%d" % owner[1]))
                    self.assertEqual(dacl_of(self.aclferry_dacl_get(path)), dacl_of(text))
                    with self.assertRaises(OSError):
                        os.getxattr(path, "security.NTACL")

    def test_posix_acls_give_the_same_dacl_on_both_sides(self):
        setfacl = shutil.which("setfacl")
        if setfacl is None:
            raise missing("setfacl (package acl) is not installed")
        cases = [
            (False, 0o640, "u:1234:rw,g:99:rx"),
            (False, 0o640, "u:1234:rwx,g:99:rwx,m::r"),
            (False, 0o640, "u:5:r,u:6:w,u:7:x"),
            (False, 0o640, "u:5:-,u:6:-,g:7:-"),
            (False, 0o600, "u:5:r,u:6:w,m::r"),
            (False, 0o640, "u:5:r,g:5:w,u:6:x,g:6:rw"),
            (False, 0o640, "u:0:rwx,u:7:-,g:0:r"),
            (True, 0o755, "u:5:rx"),
            (True, 0o755, "d:u:1234:rx,d:g:99:r"),
            (True, 0o750, "d:u::rwx,d:g::rx,d:o::-"),
            (True, 0o750, "u:5:w,u:6:rw,d:u::rwx,d:g::rx,d:o::r,d:u:5:w,d:u:6:rw,d:u:7:wx"),
            (True, 0o750, "d:u::rwx,d:g::rx,d:o::r,d:u:5:-,d:u:6:r"),
            (True, 0o751, "u:5:x,d:u::rwx,d:g::r,d:o::x,d:u:5:x"),
        ]
        for i, (is_dir, mode, entries) in enumerate(cases):
            with self.subTest(directory=is_dir, acl=entries):
                path = self.path("acl%d" % i)
                if is_dir:
                    os.mkdir(path)
                else:
                    open(path, "wb").close()
                os.chmod(path, mode)
                subprocess.run([setfacl, "-m", entries, path], check=True)
                text = self.samba_get(path, "--use-s3fs")
                self.assertEqual(dacl_of(self.aclferry_dacl_get(path)), dacl_of(text))

    # ---- malformed values ----

    def test_malformed_attribute_is_an_error_not_a_crash(self):
        path = self.write("good", b"")
        self.aclferry_dacl_set(path, "D:P(A;;FA;;;BA)(A;;FR;;;WD)")
        good = os.getxattr(path, "security.NTACL")
        values = [good[:n] for n in range(0, len(good), 3)]
        values += [b"\x05\x00\x05\x00" + good[4:], b"\x01\x00\x02\x00" + good[4:],
                   b"\x01\x00\x01\x00\x00\x00\x00\x00" + good[8:],
                   good[:12] + b"\xff\xff\xff\x7f" + good[16:]]
        setfattr = shutil.which("setfattr")
        for i, value in enumerate(values):
            with self.subTest(value=value.hex()):
                p = self.write("bad%d" % i, b"")
                if setfattr is not None and value:
                    # As an administrator would write it, with the attr tools.
                    subprocess.run([setfattr, "-n", "security.NTACL", "-v", "0x" + value.hex(), p],
                                   check=True)
                else:
                    os.setxattr(p, "security.NTACL", value)
                self.assertEqual(os.getxattr(p, "security.NTACL"), value)
                r = aclferry_dacl("get", p)
                self.assertEqual(r.returncode, 1, r)
                self.assertIn(r.err.strip(), (b"error 1338", b"error 1336"))
                self.assertEqual(r.out, b"")

if __name__ == "__main__":
    unittest.main()
