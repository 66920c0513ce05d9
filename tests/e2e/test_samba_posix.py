"""The POSIX side of a DACL, against Samba: the same DACL set by Samba's file
server layer (samba-tool ntacl set --use-s3fs, as when a client sets it) on one
file and by aclferry-dacl on a twin with the same owner, group and mode gives the same
POSIX access ACL, default ACL and mode bits. Cases where ours differs on purpose
say so and check what ours does instead."""

import os
import shutil
import subprocess
import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import (TempDirTestCase, aclferry_dacl, missing, require_native, require_root,
                     samba_tool_config)

SAMBA_TOOL = shutil.which("samba-tool")
NET = shutil.which("net")
GETFACL = shutil.which("getfacl")
DOMAIN_SID = "S-1-5-21-1111-2222-3333"
# The twins' owner and group: accounts that NSS does not know, so that neither
# side finds the owner in any group.
UID, GID = 47001, 47002
U, G = "S-1-22-1-", "S-1-22-2-"
OWNER, GROUP = "%s%d" % (U, UID), "%s%d" % (G, GID)

# (directory, mode, DACL); masks in hex, as Samba 4.17 parses FA wrongly.
CASES = [
    (False, 0o640, "D:(A;;0x001f01ff;;;WD)"),
    (False, 0o000, "D:(A;;0x001f01ff;;;WD)"),
    (False, 0o640, "D:(A;;0x001200a9;;;%s)" % OWNER),
    (False, 0o640, "D:(A;;0x001200a9;;;%s)" % GROUP),
    (False, 0o000, "D:(A;;0x001200a9;;;%s2003)" % U),
    (False, 0o755, "D:(A;;0x001f01ff;;;%s)(A;;0x00120089;;;%s)(A;;0x00120089;;;WD)"
     % (OWNER, GROUP)),
    (False, 0o640, "D:(A;;0x00120116;;;%s2003)(A;;0x001200a0;;;%s3002)(A;;0x00120089;;;WD)"
     % (U, G)),
    (False, 0o640, "D:(D;;0x00120116;;;%s2003)(A;;0x001f01ff;;;WD)" % U),
    (False, 0o640, "D:(D;;0x00120089;;;WD)(A;;0x001f01ff;;;%s2003)" % U),
    (False, 0o640, "D:(D;;0x00120116;;;%s3002)(A;;0x001f01ff;;;WD)" % G),
    (False, 0o640, "D:(A;;0x10000000;;;%s2003)(A;;0x80000000;;;%s3002)(A;;0x20000000;;;WD)"
     % (U, G)),
    (False, 0o640, "D:(A;;0x4;;;%s2003)(A;;0x40;;;%s2004)(A;;0x00020000;;;%s2005)" % (U, U, U)),
    (False, 0o640, "D:(A;;0x001200a9;;;%s2003)(A;;0x00120116;;;%s2003)" % (U, U)),
    (False, 0o640, "D:(A;;0x00120089;;;%s2003)(A;;0x00120116;;;WD)" % U),
    (False, 0o640, "D:(A;;0x001200a9;;;%s-1000)(A;;0x001200a9;;;AU)(A;;0x001f01ff;;;BA)"
     % DOMAIN_SID),
    (False, 0o640, "D:(A;;0x001200a9;;;%s2003)(A;;0x00120089;;;AU)" % U),
    (False, 0o640, "D:"),
    (False, 0o640, "D:(A;OICIIO;0x001200a9;;;%s2003)(A;;0x00120089;;;%s2004)" % (U, U)),
    (True, 0o750, "D:(A;OICI;0x001f01ff;;;%s)(A;OICI;0x001200a9;;;%s2003)" % (OWNER, U)),
    (True, 0o750, "D:(A;;0x001f01ff;;;%s)(A;OICIIO;0x001f01ff;;;CO)(A;OICIIO;0x001200a9;;;CG)"
     % OWNER),
    (True, 0o750, "D:(A;OICI;0x001f01ff;;;CO)"),
    (True, 0o550, "D:(A;OICIIO;0x001200a9;;;%s2003)" % U),
    (True, 0o750, "D:(A;OI;0x001200a9;;;%s2003)" % U),
    (True, 0o750, "D:(A;CI;0x001200a9;;;%s2003)" % U),
    (True, 0o750, "D:(A;OICINP;0x001200a9;;;%s2003)" % U),
    (True, 0o750, "D:(A;OICI;0x001200a9;;;WD)"),
    (True, 0o750, "D:(A;OICI;0x001200a9;;;%s)" % GROUP),
    (True, 0o550, "D:(A;OICIIO;0x00120089;;;WD)(A;;0x001f01ff;;;%s)" % OWNER),
    (True, 0o750, "D:(D;OICI;0x00120116;;;%s2003)(A;OICI;0x001f01ff;;;%s)(A;OICIIO;0x001200a9;;;%s3002)"
     % (U, OWNER, G)),
]

# Where ours differs from Samba on purpose: the case, what ours gives, and why.
DEPARTURES = {
    # Samba ignores a deny ACE for the owner and gives the owner rwx, so the
    # kernel lets the owner read what the DACL denies; ours keeps the deny.
    (False, 0o640, "D:(D;;0x00120089;;;%s)(A;;0x001f01ff;;;%s)" % (OWNER, OWNER)):
        ("user::-wx user:%d:-wx group::--- group:%d:--- mask::rwx other::---" % (UID, GID), 0o370),
}


def posix_side(path):
    """getfacl's entries (numeric ids, access then default) on one line, and the mode."""
    out = subprocess.run([GETFACL, "-n", "-p", "-c", path], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, check=True).stdout.decode()
    entries = [line.split("#")[0].strip() for line in out.splitlines()]
    return " ".join(e for e in entries if e), os.stat(path).st_mode & 0o7777


class SambaPosixSide(TempDirTestCase):
    @classmethod
    def setUpClass(cls):
        require_native("the native build's POSIX side; Wine keeps no DACL")
        require_root("writing security.NTACL and POSIX ACLs of other owners needs root")
        if SAMBA_TOOL is None or NET is None or GETFACL is None:
            raise missing("samba-tool, net or getfacl is not installed "
                          "(samba, samba-common-bin, acl)")
        cls.samba_dir, cls.conf = samba_tool_config("aclferry-samba-posix-", DOMAIN_SID)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.samba_dir, True)

    def twin(self, name, directory, mode):
        path = self.path(name)
        if directory:
            os.mkdir(path)
        else:
            open(path, "wb").close()
        os.chown(path, UID, GID)
        os.chmod(path, mode)
        return path

    def samba_set(self, path, dacl):
        return subprocess.run([SAMBA_TOOL, "ntacl", "set", "--use-s3fs", "-s", self.conf,
                               "O:%sG:%s%s" % (OWNER, GROUP, dacl), path],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)

    def ours_set(self, path, dacl):
        r = aclferry_dacl("set", path, dacl)
        self.assertEqual(r.returncode, 0, r)

    def test_same_posix_side_as_samba(self):
        twins = []
        for i, (directory, mode, dacl) in enumerate(CASES):
            twins.append((self.twin("s%d" % i, directory, mode),
                          self.twin("o%d" % i, directory, mode), dacl))
        # samba-tool starts in about a second: two at a time.
        with ThreadPoolExecutor(2) as pool:
            results = list(pool.map(lambda t: self.samba_set(t[0], t[2]), twins))
        for (theirs, ours, dacl), (directory, mode, _), p in zip(twins, CASES, results):
            with self.subTest(directory=directory, mode=oct(mode), dacl=dacl):
                self.assertEqual(p.returncode, 0, p.stderr)
                self.ours_set(ours, dacl)
                self.assertEqual(posix_side(ours), posix_side(theirs))

    def test_departures_from_samba(self):
        for (directory, mode, dacl), (want, want_mode) in DEPARTURES.items():
            with self.subTest(dacl=dacl):
                theirs = self.twin("s", directory, mode)
                ours = self.twin("o", directory, mode)
                self.assertEqual(self.samba_set(theirs, dacl).returncode, 0)
                self.ours_set(ours, dacl)
                self.assertEqual(posix_side(ours), (want, want_mode))
                self.assertNotEqual(posix_side(theirs), posix_side(ours))

    def test_deny_after_allow_is_kept_in_windows_order(self):
        # Samba refuses a DACL with a deny ACE after an allow ACE ("malformed
        # ACL") and changes nothing; Windows stores such a DACL and applies it
        # in its order, and so do we: the allow that comes first grants read.
        dacl = "D:(A;;0x00120089;;;%s2003)(D;;0x00120089;;;%s2003)" % (U, U)
        theirs = self.twin("s", False, 0o640)
        ours = self.twin("o", False, 0o640)
        self.samba_set(theirs, dacl)
        self.assertEqual(posix_side(theirs), ("user::rw- group::r-- other::---", 0o640))
        self.ours_set(ours, dacl)
        self.assertEqual(posix_side(ours)[0],
                         "user::rw- user:2003:r-- user:%d:rw- group::--- group:%d:--- mask::rwx "
                         "other::---" % (UID, GID))

    def test_kernel_enforces_the_dacl(self):
        # The DACL grants uid 2003 read only, and uid 2004 nothing; the file
        # was 0600 before.
        path = self.write("secret", b"data", 0o600)
        os.chown(self.dir, 0, 0)
        os.chmod(self.dir, 0o755)
        self.ours_set(path, "D:(A;;FA;;;S-1-22-1-0)(A;;FR;;;%s2003)" % U)
        def can(uid, flags):
            pid = os.fork()
            if pid == 0:
                try:
                    os.setgid(65534)
                    os.setgroups([])
                    os.setuid(uid)
                    os.close(os.open(path, flags))
                    os._exit(0)
                except OSError:
                    os._exit(1)
            return os.waitpid(pid, 0)[1] == 0
        self.assertTrue(can(2003, os.O_RDONLY))
        self.assertFalse(can(2003, os.O_WRONLY))
        self.assertFalse(can(2004, os.O_RDONLY))


if __name__ == "__main__":
    unittest.main()
