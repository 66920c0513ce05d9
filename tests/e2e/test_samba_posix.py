"""The POSIX side of a DACL, against Samba: the same DACL set by Samba's file
server layer (samba-tool ntacl set --use-s3fs, as when a client sets it) on one
file and by aclferry-dacl on a twin with the same owner, group and mode.

Samba checks the DACL itself for its clients, so the POSIX side it writes
only needs to be close; local users, NFS and every process on the server meet
only the kernel, so ours never grants an account what the DACL denies it.
Where ours departs from what Samba writes, the case says what ours gives and
why (the keys of WHY); test_access asks the kernel who gets in."""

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

# Why ours departs from Samba.
WHY = {
    "names": "Samba also names the owner and the owning group in entries of their own (so "
             "that they keep their rights after a change of owner); ours writes the owning "
             "entries alone, which are what the kernel checks for them",
    "owner": "Samba gives an owner whom the DACL does not name its old mode bits (a folder's "
             "owner rwx); ours gives the owner what the DACL gives its token, and its groups "
             "are not known here",
    "group": "Samba gives a group Everyone's rights besides its own, so a deny for one group "
             "is lost for members of another; ours gives each group only what the DACL gives "
             "every member of it, whatever other groups the member is in",
    "user": "Samba gives a named user only what its own ACEs allow, not Everyone's rights; "
            "ours gives it its answer",
    "append": "Samba writes w for FILE_APPEND_DATA alone, which lets the user overwrite the "
              "file; ours needs FILE_WRITE_DATA and FILE_APPEND_DATA both",
    "everyone": "Samba does not map Authenticated Users and leaves the POSIX side as it was "
                "when nothing maps (the old mode keeps letting people in); ours counts "
                "Authenticated Users and Users as every account, and lets nobody in whom the "
                "DACL does not let in",
    "default": "Samba writes a default ACL only from ACEs that files and folders both "
               "inherit, and none otherwise (the umask then decides); ours always writes one, "
               "granting each entry the least that new files and folders get, and says so "
               "where that is less than the DACL gives",
}

# (directory, mode, DACL; what ours gives: getfacl's entries and the mode; why
# it departs from Samba). Masks in hex, as Samba 4.17 parses FA wrongly.
CASES = [
    (False, 0o640, "D:(A;;0x001f01ff;;;WD)", "user::rwx group::rwx other::rwx", 0o777,
     ["names", "owner"]),
    (False, 0o000, "D:(A;;0x001f01ff;;;WD)", "user::rwx group::rwx other::rwx", 0o777,
     ["names"]),
    (False, 0o640, "D:(A;;0x001200a9;;;%s)" % OWNER, "user::r-x group::--- other::---", 0o500,
     ["names"]),
    (False, 0o640, "D:(A;;0x001200a9;;;%s)" % GROUP, "user::--- group::r-x other::---", 0o050,
     ["names", "owner"]),
    (False, 0o000, "D:(A;;0x001200a9;;;%s2003)" % U,
     "user::--- user:2003:r-x group::--- mask::r-x other::---", 0o050, ["names", "owner"]),
    (False, 0o755, "D:(A;;0x001f01ff;;;%s)(A;;0x00120089;;;%s)(A;;0x00120089;;;WD)"
     % (OWNER, GROUP), "user::rwx group::r-- other::r--", 0o744, ["names"]),
    (False, 0o640, "D:(A;;0x00120116;;;%s2003)(A;;0x001200a0;;;%s3002)(A;;0x00120089;;;WD)"
     % (U, G), "user::r-- user:2003:rw- group::r-- group:3002:r-x mask::rwx other::r--", 0o474,
     ["names", "owner", "user"]),
    (False, 0o640, "D:(D;;0x00120116;;;%s2003)(A;;0x001f01ff;;;WD)" % U,
     "user::rwx user:2003:r-x group::rwx mask::rwx other::rwx", 0o777, ["names", "owner"]),
    (False, 0o640, "D:(D;;0x00120089;;;WD)(A;;0x001f01ff;;;%s2003)" % U,
     "user::--- user:2003:-wx group::--- mask::-wx other::---", 0o030, ["names", "owner"]),
    (False, 0o640, "D:(D;;0x00120116;;;%s3002)(A;;0x001f01ff;;;WD)" % G,
     "user::r-x group::r-x group:3002:r-x mask::r-x other::rwx", 0o557,
     ["names", "owner", "group"]),
    (False, 0o640, "D:(A;;0x10000000;;;%s2003)(A;;0x80000000;;;%s3002)(A;;0x20000000;;;WD)"
     % (U, G), "user::--x user:2003:rwx group::--x group:3002:r-x mask::rwx other::--x", 0o171,
     ["names", "owner"]),
    (False, 0o640, "D:(A;;0x4;;;%s2003)(A;;0x40;;;%s2004)(A;;0x00020000;;;%s2005)" % (U, U, U),
     "user::--- user:2003:--- user:2004:--- user:2005:--- group::--- mask::--- other::---", 0o000,
     ["names", "owner", "append"]),
    (False, 0o640, "D:(A;;0x001200a9;;;%s2003)(A;;0x00120116;;;%s2003)" % (U, U),
     "user::--- user:2003:rwx group::--- mask::rwx other::---", 0o070, ["names", "owner"]),
    (False, 0o640, "D:(A;;0x00120089;;;%s2003)(A;;0x00120116;;;WD)" % U,
     "user::-w- user:2003:rw- group::-w- mask::rw- other::-w-", 0o262,
     ["names", "owner", "user"]),
    (False, 0o640, "D:(A;;0x001200a9;;;%s-1000)(A;;0x001200a9;;;AU)(A;;0x001f01ff;;;BA)"
     % DOMAIN_SID, "user::r-x group::r-x other::r-x", 0o555, ["everyone"]),
    (False, 0o640, "D:(A;;0x001200a9;;;%s2003)(A;;0x00120089;;;AU)" % U,
     "user::r-- user:2003:r-x group::r-- mask::r-x other::r--", 0o454,
     ["names", "owner", "everyone"]),
    (False, 0o640, "D:", "user::--- group::--- other::---", 0o000, ["everyone"]),
    (False, 0o640, "D:(A;OICIIO;0x001200a9;;;%s2003)(A;;0x00120089;;;%s2004)" % (U, U),
     "user::--- user:2004:r-- group::--- mask::r-- other::---", 0o040, ["names", "owner"]),
    (True, 0o750, "D:(A;OICI;0x001f01ff;;;%s)(A;OICI;0x001200a9;;;%s2003)" % (OWNER, U),
     "user::rwx user:2003:r-x group::--- mask::r-x other::--- default:user::rwx "
     "default:user:2003:r-x default:user:47001:rwx default:group::--- default:mask::rwx "
     "default:other::---", 0o750, ["names"]),
    (True, 0o750, "D:(A;;0x001f01ff;;;%s)(A;OICIIO;0x001f01ff;;;CO)(A;OICIIO;0x001200a9;;;CG)"
     % OWNER, "user::rwx group::--- other::--- default:user::rwx default:group::r-x "
     "default:other::---", 0o700, ["names"]),
    (True, 0o750, "D:(A;OICI;0x001f01ff;;;CO)",
     "user::--- group::--- other::--- default:user::rwx default:group::--- default:other::---",
     0o000, ["everyone", "default"]),
    (True, 0o550, "D:(A;OICIIO;0x001200a9;;;%s2003)" % U,
     "user::--- group::--- other::--- default:user::--- default:user:2003:r-x "
     "default:group::--- default:mask::r-x default:other::---", 0o000, ["everyone", "default"]),
    (True, 0o750, "D:(A;OI;0x001200a9;;;%s2003)" % U,
     "user::--- user:2003:r-x group::--- mask::r-x other::--- default:user::--- "
     "default:user:2003:--- default:group::--- default:mask::--- default:other::---", 0o050,
     ["names", "owner", "default"]),
    (True, 0o750, "D:(A;CI;0x001200a9;;;%s2003)" % U,
     "user::--- user:2003:r-x group::--- mask::r-x other::--- default:user::--- "
     "default:user:2003:--- default:group::--- default:mask::--- default:other::---", 0o050,
     ["names", "owner", "default"]),
    (True, 0o750, "D:(A;OICINP;0x001200a9;;;%s2003)" % U,
     "user::--- user:2003:r-x group::--- mask::r-x other::--- default:user::--- "
     "default:user:2003:--- default:group::--- default:mask::--- default:other::---", 0o050,
     ["names", "owner", "default"]),
    (True, 0o750, "D:(A;OICI;0x001200a9;;;WD)",
     "user::r-x group::r-x other::r-x default:user::r-x default:group::r-x default:other::r-x",
     0o555, ["names", "owner"]),
    (True, 0o750, "D:(A;OICI;0x001200a9;;;%s)" % GROUP,
     "user::--- group::r-x other::--- default:user::--- default:group::--- "
     "default:group:47002:r-x default:mask::r-x default:other::---", 0o050,
     ["names", "owner", "default"]),
    (True, 0o550, "D:(A;OICIIO;0x00120089;;;WD)(A;;0x001f01ff;;;%s)" % OWNER,
     "user::rwx group::--- other::--- default:user::r-- default:group::r-- default:other::r--",
     0o700, ["names"]),
    (True, 0o750, "D:(D;OICI;0x00120116;;;%s2003)(A;OICI;0x001f01ff;;;%s)(A;OICIIO;0x001200a9;;;%s3002)"
     % (U, OWNER, G), "user::rwx user:2003:--- group::--- mask::--- other::--- "
     "default:user::rwx default:user:2003:--- default:user:47001:rwx default:group::--- "
     "default:group:3002:r-x default:mask::rwx default:other::---", 0o700,
     ["names", "group", "default"]),
    # Samba ignores a deny ACE for the owner and gives the owner rwx, so the
    # kernel lets the owner read what the DACL denies; ours keeps the deny.
    (False, 0o640, "D:(D;;0x00120089;;;%s)(A;;0x001f01ff;;;%s)" % (OWNER, OWNER),
     "user::-wx group::--- other::---", 0o300, ["names", "owner"]),
]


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

    def test_posix_side_against_samba(self):
        twins = []
        for i, case in enumerate(CASES):
            directory, mode = case[0], case[1]
            twins.append((self.twin("s%d" % i, directory, mode),
                          self.twin("o%d" % i, directory, mode), case[2]))
        # samba-tool starts in about a second: two at a time.
        with ThreadPoolExecutor(2) as pool:
            results = list(pool.map(lambda t: self.samba_set(t[0], t[2]), twins))
        for (theirs, ours, dacl), case, p in zip(twins, CASES, results):
            directory, mode, _, want, want_mode, why = case
            with self.subTest(directory=directory, mode=oct(mode), dacl=dacl):
                self.assertEqual(p.returncode, 0, p.stderr)
                self.ours_set(ours, dacl)
                self.assertEqual(posix_side(ours), (want, want_mode))
                self.assertTrue(set(why) <= set(WHY), why)
                # A case that no longer departs from Samba says so no more.
                self.assertNotEqual(posix_side(theirs), posix_side(ours), why)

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
                         "user::--- user:2003:r-- group::--- mask::r-- other::---")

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
