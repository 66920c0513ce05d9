"""File security of the native build on real files: errors for missing paths and
for lack of rights, what an unprivileged user may and may not do, that setting a
DACL touches neither the mode bits nor the children, and that file names with
bytes outside ASCII survive a capture and a restore through the wide path."""

import os
import shutil
import subprocess
import unittest

from harness import (ACLFERRY_DACL, TempDirTestCase, aclferry, capture_ended, missing,
                     require_native, require_root, run)

SETPRIV = shutil.which("setpriv")
NOBODY = 65534


def aclferry_dacl_as(uid, *args):
    """aclferry-dacl run with the uid and gid given and no supplementary groups."""
    return run(SETPRIV, ["--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", ACLFERRY_DACL]
               + list(args))


def has_ntacl(path):
    try:
        os.getxattr(path, "security.NTACL")
        return True
    except OSError:
        return False



class FileSecurity(TempDirTestCase):
    def setUp(self):
        require_native("the native build keeps descriptors in security.NTACL")
        require_root("writing security.NTACL needs CAP_SYS_ADMIN")
        super().setUp()
        os.chmod(self.dir, 0o755)
        probe = self.write("probe", b"")
        try:
            os.setxattr(probe, "security.aclferry-probe", b"x")
        except OSError as e:
            raise missing("this file system keeps no security.* attributes: %s" % e)

    def aclferry_dacl(self, *args):
        return run(ACLFERRY_DACL, list(args))

    def test_missing_file_and_missing_directory(self):
        self.write("file", b"")
        cases = [("missing", b"error 2\n"), ("nodir/file", b"error 3\n"),
                 ("file/below", b"error 3\n")]
        for name, err in cases:
            with self.subTest(name=name):
                for args in (("get", self.path(name)), ("set", self.path(name), "D:(A;;FA;;;WD)")):
                    r = self.aclferry_dacl(*args)
                    self.assertEqual((r.returncode, r.out, r.err), (1, b"", err), args)

    def test_unprivileged_user_reads_but_cannot_write(self):
        if SETPRIV is None:
            raise missing("setpriv (util-linux) is not installed")
        own = self.write("own", b"", 0o644)
        os.chown(own, NOBODY, NOBODY)
        # No stored descriptor: the mode gives the DACL, for anyone who asks.
        r = aclferry_dacl_as(NOBODY, "get", own)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.out, b"D:(A;;0x1f019f;;;S-1-22-1-65534)(A;;FR;;;S-1-22-2-65534)"
                                b"(A;;FR;;;WD)\n")
        # Writing the security namespace needs CAP_SYS_ADMIN, even on one's own file.
        r = aclferry_dacl_as(NOBODY, "set", own, "D:P(A;;FA;;;WD)")
        self.assertEqual((r.returncode, r.err), (1, b"error 5\n"))
        self.assertFalse(has_ntacl(own))
        # A stored descriptor reads the same for an unprivileged user.
        self.assertEqual(self.aclferry_dacl("set", own, "D:P(A;;FA;;;BA)").returncode, 0)
        r = aclferry_dacl_as(NOBODY, "get", own)
        self.assertEqual((r.returncode, r.out), (0, b"D:PAI(A;;FA;;;BA)\n"))
        # A directory that cannot be searched hides what is in it.
        os.mkdir(self.path("locked"), 0o700)
        inside = self.write("locked/x", b"")
        r = aclferry_dacl_as(NOBODY, "get", inside)
        self.assertEqual((r.returncode, r.err), (1, b"error 5\n"))

    def test_setting_sets_the_posix_side_and_touches_no_children(self):
        top = self.path("top")
        os.mkdir(top, 0o750)
        child = self.write("top/child", b"data", 0o604)
        before = self.aclferry_dacl("get", child).out
        r = self.aclferry_dacl("set", top, "D:P(A;OICI;FA;;;WD)")
        self.assertEqual(r.returncode, 0, r)
        # Everyone's full control is the POSIX "other" rwx, as Samba maps it.
        self.assertEqual(os.stat(top).st_mode & 0o7777, 0o777)
        self.assertEqual(os.stat(child).st_mode & 0o7777, 0o604)
        self.assertFalse(has_ntacl(child))
        self.assertEqual(self.aclferry_dacl("get", child).out, before)
        self.assertEqual(self.aclferry_dacl("get", top).out, b"D:PAI(A;OICI;FA;;;WD)\n")

    def test_names_outside_ascii_survive_capture_and_restore(self):
        # UTF-8 bytes, a byte that Windows-1252 leaves undefined (0x81) and one
        # that it maps above U+00FF (0x80, the euro sign).
        names = [b"caf\xc3\xa9.txt", b"odd\x81\x80name", b"plain"]
        files = []
        for name in names:
            p = os.path.join(self.dir.encode(), name)
            open(p, "wb").close()
            files.append(p)
            self.assertEqual(
                self.aclferry_dacl("set", p, "D:P(A;;FR;;;WD)(A;;FA;;;SY)").returncode, 0)
        flist = self.write("list", b"\r".join(files))
        record = self.path("record")
        r = aclferry(flist, "-c", record)
        self.assertEqual(r.err, capture_ended(len(files), len(files)))
        for p in files:
            self.assertEqual(self.aclferry_dacl("set", p, "D:(A;;FA;;;WD)").returncode, 0)
        r = aclferry(record, "-a")
        for p in files:
            with self.subTest(path=p):
                self.assertIn(b"Fname: " + p, self.read("record"))
                self.assertEqual(self.aclferry_dacl("get", p).out,
                                 b"D:PAI(A;;FR;;;WD)(A;;FA;;;SY)\n")


if __name__ == "__main__":
    unittest.main()
