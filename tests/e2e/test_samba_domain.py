"""A move between two member file servers of one Active Directory domain
(samba_ad.py: a Samba DC and members M1 with the rid idmap backend and M2 with
autorid, so that every domain account has other uids on the two). On M1,
smbcacls sets DACLs naming domain users, nested domain groups, a deny and
names such as `jürgen` and `mary ann`, and a user creates a file over SMB in a
folder whose ACEs it inherits; aclferry captures on M1. The tree is copied to
M2 without extended attributes and restored there. smbcacls --numeric shows
the same SIDs on both members, smbclient as each user reads and writes exactly
what the DACLs grant, on both, and the POSIX side on M2 names M2's uids, with
the kernel giving each domain user the DACL's answer. A computer account
(ws1$) in a DACL travels as the others do, and the domain's or a member's own
name is no account. The same record, its domain part rewritten, restores on a
member of another domain (OTHER) with same-named accounts.

The domains are provisioned once for the module and shared by its cases."""

import os
import re
import shutil
import subprocess
import sys
import time
import unittest

import samba_ad
from harness import ACLFERRY, ACLFERRY_DACL, before_ended, require_native

WG = "TRIAL"
USERS = ["alice", "bob", "carol", "dave", "jürgen", "mary ann"]
# Staff holds Sales, which holds jürgen: jürgen reaches Staff's rights only
# through the nesting.
GROUPS = [("Sales", ["alice", "jürgen"]), ("Staff", ["Sales"]), ("Readers", ["mary ann"])]

# (path, DACL for smbcacls --set); "proj/new.txt" is created over SMB by alice
# inside proj, and inherits.
DACLS = [
    ("report.txt", "ACL:{W}\\alice:ALLOWED/0x0/FULL,ACL:{W}\\bob:DENIED/0x0/READ,"
                   "ACL:{W}\\Staff:ALLOWED/0x0/CHANGE,ACL:Everyone:ALLOWED/0x0/READ"),
    ("jürgen.txt", "ACL:{W}\\jürgen:ALLOWED/0x0/FULL,ACL:{W}\\mary ann:ALLOWED/0x0/READ,"
                   "ACL:{W}\\Domain Admins:ALLOWED/0x0/FULL,ACL:{W}\\ws1$:ALLOWED/0x0/READ"),
    ("proj", "ACL:{W}\\alice:ALLOWED/0x3/FULL,ACL:{W}\\Readers:ALLOWED/0x3/READ,"
             "ACL:{W}\\bob:DENIED/0x3/CHANGE,ACL:CREATOR OWNER:ALLOWED/0xb/FULL,"
             "ACL:{W}\\Sales:ALLOWED/0x3/READ"),
]
FILES = ["report.txt", "jürgen.txt", "proj", "proj/new.txt"]

# (file, user, read allowed, write allowed): what the DACLs grant.
ACCESS = [
    ("report.txt", "alice", True, True),
    ("report.txt", "bob", False, False),      # the deny comes first
    ("report.txt", "carol", True, False),     # Everyone reads
    ("report.txt", "jürgen", True, True),     # Staff through Sales
    ("report.txt", "mary ann", True, False),
    ("jürgen.txt", "jürgen", True, True),
    ("jürgen.txt", "mary ann", True, False),
    ("jürgen.txt", "alice", False, False),
    ("jürgen.txt", "dave", False, False),
    ("proj/new.txt", "alice", True, True),    # inherited FULL and CREATOR OWNER
    ("proj/new.txt", "mary ann", True, False),  # through Readers
    ("proj/new.txt", "jürgen", True, False),  # through Sales
    ("proj/new.txt", "bob", False, False),
    ("proj/new.txt", "dave", False, False),
]


def acl_lines(text):
    return sorted(line for line in text.splitlines() if line.startswith("ACL:"))


def make_accounts(domain):
    """The same users, groups and computer account in a domain: returns
    {name: SID}."""
    ops = [["user", u] for u in USERS] + [["group", g] for g, _ in GROUPS] + [["computer", "ws1"]]
    names = USERS + [g for g, _ in GROUPS] + ["ws1$"]
    sids = dict(zip(names, domain.accounts(ops)))
    domain.accounts([["add", g, members] for g, members in GROUPS])
    return sids


LAB = None  # the module's samba_ad.Lab, with TRIAL, M1 and M2


def setUpModule():
    global LAB
    require_native("runs the native build on members of a Samba domain")
    started = time.time()
    LAB = samba_ad.Lab()
    try:
        LAB.trial = LAB.domain("TRIAL.TEST", WG, "127.0.0.10")
        LAB.sids = make_accounts(LAB.trial)
        LAB.m1 = LAB.trial.member("M1", "127.0.0.11", "rid")
        LAB.m2 = LAB.trial.member("M2", "127.0.0.12", "autorid")
        capture_on_m1()
    except BaseException:
        LAB.close()
        raise
    sys.stderr.write("domain TRIAL with M1 and M2 up, captured on M1: %.1f s\n"
                     % (time.time() - started))


def tearDownModule():
    if LAB is not None:
        started = time.time()
        LAB.close()
        sys.stderr.write("domain lab closed: %.1f s\n" % (time.time() - started))


def capture_on_m1():
    """DACLs set through smbcacls on M1, a file that alice creates over SMB
    in proj, and aclferry's capture of them all on M1."""
    m1 = LAB.m1
    for name in ("report.txt", "jürgen.txt"):
        with open(os.path.join(m1.share, name), "w") as f:
            f.write("text\n")
    os.mkdir(os.path.join(m1.share, "proj"))
    for path, acl in DACLS:
        r = m1.smbcacls(path, "--set", acl.format(W=WG))
        if r.returncode != 0:
            raise AssertionError("smbcacls --set %s: %r" % (path, r))
    if not m1.can_write(WG + "\\alice", "proj/new.txt"):
        raise AssertionError("alice could not create proj/new.txt on M1")
    LAB.record = os.path.join(LAB.base, "record.txt")
    listing = os.path.join(LAB.base, "list.txt")
    with open(listing, "w", encoding="utf-8") as f:
        f.write("\n".join(FILES) + "\n")
    LAB.capture = m1.aclferry(os.path.abspath(ACLFERRY), listing, "-c", LAB.record)


def copy_tree(source, target):
    """As cp -r copies: contents only, no extended attributes."""
    subprocess.run(["cp", "-r", source.share + "/.", target.share], check=True)


class DomainMembers(unittest.TestCase):
    """The carry from M1 to M2."""

    @classmethod
    def setUpClass(cls):
        cls.m1, cls.m2, cls.sids = LAB.m1, LAB.m2, LAB.sids
        cls.capture, cls.record = LAB.capture, LAB.record
        copy_tree(cls.m1, cls.m2)
        cls.restore = cls.m2.aclferry(os.path.abspath(ACLFERRY), cls.record, "-a")

    def test_capture_names_every_account(self):
        self.assertEqual(self.capture.returncode, 0, self.capture)
        self.assertEqual(before_ended(self.capture.err), b"")
        self.assertTrue(self.capture.err.endswith(b", naming no file: 0, not captured: 0\n"),
                        self.capture)
        with open(self.record, encoding="utf-8") as f:
            record = f.read()
        # Every domain account travels by name, none as the domain's SID or
        # as a Unix id. (winbindd may give a group's name in lower case once
        # NSS has asked for it; Windows names match in any case.)
        self.assertNotIn("S-1-5-21-", record)
        self.assertNotIn("S-1-22-", record)
        for name in ("alice", "bob", "Staff", "jürgen", "mary ann", "Readers", "Sales",
                     "Domain Admins", "ws1$"):
            self.assertIn(";;;%s)" % name.lower(), record.lower())

    def test_restore_is_clean(self):
        self.assertEqual(self.restore.returncode, 0, self.restore)
        self.assertNotIn(b"SID not found", self.restore.err)
        self.assertTrue(self.restore.err.endswith(b", left unchanged: 0\n"), self.restore)

    def test_same_sids_on_both_members(self):
        for path in FILES:
            with self.subTest(path=path):
                one = self.m1.smbcacls(path, "--numeric")
                two = self.m2.smbcacls(path, "--numeric")
                self.assertEqual(one.returncode, 0, one)
                self.assertEqual(two.returncode, 0, two)
                self.assertEqual(acl_lines(samba_ad.text(two.out)),
                                 acl_lines(samba_ad.text(one.out)))
                # The domain's accounts, not either member's own.
                self.assertIn(self.sids["alice"].rsplit("-", 1)[0],
                              samba_ad.text(two.out))

    def test_smb_access_equal_on_both_members(self):
        for path, user, can_read, can_write in ACCESS:
            for member in (self.m1, self.m2):
                with self.subTest(member=member.name, path=path, user=user):
                    self.assertEqual(member.can_read(WG + "\\" + user, path), can_read)
                    self.assertEqual(member.can_write(WG + "\\" + user, path), can_write)

    def test_posix_side_names_the_target_members_uids(self):
        uids1 = {u: self.m1.uid(WG + "\\" + u) for u in USERS}
        uids2 = {u: self.m2.uid(WG + "\\" + u) for u in USERS}
        self.assertNotEqual(uids1["alice"], uids2["alice"])
        for path, user in (("report.txt", "alice"), ("jürgen.txt", "jürgen"),
                           ("jürgen.txt", "ws1$")):
            with self.subTest(path=path, user=user):
                acl = self.m2.sh(["getfacl", "-n", "--", os.path.join(self.m2.share, path)])
                users = set(int(u) for u in re.findall(r"^user:(\d+):", acl, re.M))
                self.assertIn(self.m2.uid(WG + "\\" + user), users)
                self.assertNotIn(self.m1.uid(WG + "\\" + user), users)
                self.assertFalse(users & set(uids1.values()), acl)

    def test_kernel_gives_the_dacls_answer(self):
        """As each domain user, locally on M2: the kernel reads and writes
        exactly what the DACL grants (POSIX ACLs can say all of these DACLs)."""
        for path, user, can_read, can_write in ACCESS:
            full = os.path.join(self.m2.share, path)
            with self.subTest(path=path, user=user):
                read = self.m2.run(["cat", "--", full], user=WG + "\\" + user).returncode == 0
                write = self.m2.run(["sh", "-c", 'echo x >> "$1"', "sh", full],
                                    user=WG + "\\" + user).returncode == 0
                self.assertEqual((read, write), (can_read, can_write))

    def test_domain_and_server_names_are_not_accounts(self):
        """The domain's name, its realm and a member's name, written where an
        account belongs: the file keeps its DACL, and the message names the
        trustee."""
        path = os.path.join(self.m2.share, "names.txt")
        with open(path, "w") as f:
            f.write("text\n")
        before = self.m2.sh([os.path.abspath(ACLFERRY_DACL), "get", path])
        for trustee in (WG, "M2", "M1", "TRIAL.TEST", WG + "\\", "M2\\", WG + "\\M2",
                        "BUILTIN\\"):
            with self.subTest(trustee=trustee):
                record = os.path.join(LAB.base, "names-record.txt")
                with open(record, "wb") as f:
                    f.write(("Fname: names.txt\r\nSecurity: D:(A;;FA;;;%s)"
                             "(A;;FR;;;Well-Known-Sid_WD)\r\n" % trustee).encode())
                r = self.m2.aclferry(os.path.abspath(ACLFERRY), record, "-a")
                said = b"\n".join(l for l in r.err.splitlines() if not l.startswith(b"Line: "))
                self.assertIn(trustee.encode(), said, r)
                self.assertEqual(self.m2.sh([os.path.abspath(ACLFERRY_DACL), "get", path]), before)

    def test_domain_sids_travel_as_sids(self):
        """A DACL that names a domain itself (the joined domain's SID, the
        member's own SAM's SID): no account has that name, so capture records
        the SID and says so, and restore puts back the same SID."""
        own = self.m1.sh(["net", "getlocalsid"]).split()[-1]
        domain = self.sids["alice"].rsplit("-", 1)[0]
        path = "domain-sids.txt"
        with open(os.path.join(self.m1.share, path), "w") as f:
            f.write("text\n")
        r = self.m1.smbcacls(path, "--set", "ACL:%s:ALLOWED/0x0/READ,ACL:%s:ALLOWED/0x0/READ,"
                             "ACL:%s\\alice:ALLOWED/0x0/FULL" % (domain, own, WG))
        self.assertEqual(r.returncode, 0, r)
        listing = os.path.join(LAB.base, "list-sids.txt")
        record = os.path.join(LAB.base, "record-sids.txt")
        with open(listing, "w") as f:
            f.write(path + "\n")
        c = self.m1.aclferry(os.path.abspath(ACLFERRY), listing, "-c", record)
        self.assertEqual(c.returncode, 0, c)
        with open(record, encoding="utf-8") as f:
            captured = f.read()
        for sid in (domain, own):
            with self.subTest(sid=sid):
                self.assertIn(";;;Well-Known-Sid_%s)" % sid, captured)
                self.assertIn(sid.encode(), c.err)
        shutil.copy(os.path.join(self.m1.share, path), os.path.join(self.m2.share, path))
        r = self.m2.aclferry(os.path.abspath(ACLFERRY), record, "-a")
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(acl_lines(samba_ad.text(self.m2.smbcacls(path, "--numeric").out)),
                         acl_lines(samba_ad.text(self.m1.smbcacls(path, "--numeric").out)))


class AnotherDomain(unittest.TestCase):
    """M1's record restored on M3, a member of another domain whose accounts
    have the same names, after the record's domain part is rewritten as an
    administrator would (sed): each account of the other domain gets what its
    namesake had on M1."""

    @classmethod
    def setUpClass(cls):
        started = time.time()
        cls.other = LAB.domain("OTHER.TEST", "OTHER", "127.0.0.20")
        cls.sids = make_accounts(cls.other)
        cls.m3 = cls.other.member("M3", "127.0.0.21", "rid")
        sys.stderr.write("domain OTHER with M3 up: %.1f s\n" % (time.time() - started))
        cls.record = os.path.join(LAB.base, "record-other.txt")
        with open(cls.record, "wb") as f:
            subprocess.run(["sed", "-e", r"/^Security: /s/TRIAL\\/OTHER\\/g", LAB.record],
                           stdout=f, check=True)
        copy_tree(LAB.m1, cls.m3)
        cls.restore = cls.m3.aclferry(os.path.abspath(ACLFERRY), cls.record, "-a")

    def test_restore_is_clean(self):
        self.assertEqual(self.restore.returncode, 0, self.restore)
        self.assertNotIn(b"SID not found", self.restore.err)

    def test_names_are_the_other_domains(self):
        prefix = self.sids["alice"].rsplit("-", 1)[0]
        for path in FILES:
            with self.subTest(path=path):
                one = LAB.m1.smbcacls(path)
                three = self.m3.smbcacls(path)
                self.assertEqual(three.returncode, 0, three)
                self.assertEqual(
                    [l.lower() for l in acl_lines(samba_ad.text(three.out))],
                    [l.lower().replace("trial\\", "other\\")
                     for l in acl_lines(samba_ad.text(one.out))])
                numeric = samba_ad.text(self.m3.smbcacls(path, "--numeric").out)
                self.assertIn(prefix, numeric)

    def test_smb_access_as_on_m1(self):
        for path, user, can_read, can_write in ACCESS:
            with self.subTest(path=path, user=user):
                self.assertEqual(self.m3.can_read("OTHER\\" + user, path), can_read)
                self.assertEqual(self.m3.can_write("OTHER\\" + user, path), can_write)


if __name__ == "__main__":
    unittest.main()
