"""Symbolic links on the way to a recorded path. A share that users may write
holds links that one of them planted: in place of a recorded file, in place
of a folder on a recorded path, and swapped in between two records while the
restore runs. Restore and capture must not reach through them: nothing
outside the recorded paths changes (its security.NTACL, POSIX ACLs, mode and
owner), each refused path is named once on standard error, and capture writes
no record for it. Links that root made (the administrator's own) are
followed as before.
"""

import fcntl
import os
import subprocess
import time
import unittest

from harness import ACLFERRY, TempDirTestCase, aclferry, require_native, require_root, aclferry_dacl
from kernel_probe import free_id_base

WK = "Well-Known-Sid_"
# What every record here sets: Everyone may do everything. On a file that
# only root may read, that is the harm a planted link would do.
OPEN = "D:P(A;;FA;;;%sWD)" % WK
OPEN_STORED = "D:PAI(A;;FA;;;WD)"
ATTRIBUTES = ("security.NTACL", "system.posix_acl_access", "system.posix_acl_default")


def state(path):
    """What restore may change of one object, the object itself (a link is not followed)."""
    st = os.lstat(path)
    attrs = {}
    for name in ATTRIBUTES:
        try:
            attrs[name] = os.getxattr(path, name, follow_symlinks=False)
        except OSError:
            attrs[name] = None
    return (st.st_mode, st.st_uid, st.st_gid, attrs)


def states(*roots):
    """state() of every object under the roots (and the roots), by path."""
    out = {}
    for root in roots:
        out[root] = state(root)
        for folder, dirs, files in os.walk(root):
            for name in dirs + files:
                p = os.path.join(folder, name)
                out[p] = state(p)
    return out


class Links(TempDirTestCase):
    def setUp(self):
        require_native("the native build reaches files by path on Linux")
        require_root("restoring DACLs and planting other users' links needs root")
        super().setUp()
        os.chmod(self.dir, 0o755)
        # The user who plants links: a uid that no account of the machine has.
        self.mal = free_id_base(1)
        # Outside the recorded tree: root's files that nobody else may read.
        self.outside = self.path("outside")
        os.mkdir(self.outside, 0o755)
        for name in ("secret", "secret2", "admin-file", "captured"):
            self.write(os.path.join("outside", name), b"root only\n", 0o600)
        for folder in ("elsewhere", "admin-folder"):
            os.mkdir(self.path("outside", folder), 0o755)
            self.write(os.path.join("outside", folder, "x.txt"), b"root only\n", 0o600)
        # The share: a folder every user may write in (not sticky, so the
        # kernel's protection of links in sticky folders plays no part).
        self.share = self.path("share")
        os.mkdir(self.share)
        os.chmod(self.share, 0o777)
        self.write("share/plain.txt", b"x", 0o644)

    def plant(self, name, target, owner=None):
        """A link share/name -> target, owned by the planting user (or root)."""
        link = os.path.join(self.share, name)
        os.symlink(target, link)
        uid = self.mal if owner is None else owner
        os.lchown(link, uid, uid)
        return link

    def record(self, *paths):
        return b"".join(b"Fname: " + p.encode() + b"\r\nSecurity: " + OPEN.encode() + b"\r\n"
                        for p in paths)

    def said_about(self, err, path):
        """The lines on standard error that name path, echoes of record lines left out."""
        return [line for line in err.split(b"\n")
                if path.encode() in line and not line.startswith(b"Line: ")]

    def assertOpened(self, path):
        r = aclferry_dacl("get", path)
        self.assertEqual((r.returncode, r.out.decode().strip()), (0, OPEN_STORED), path)

    def test_restore_does_not_follow_planted_links(self):
        s = self.share
        self.plant("final.txt", os.path.join(self.outside, "secret"))
        self.plant("folder", os.path.join(self.outside, "elsewhere"))
        # A link root made that leads to a planted link.
        self.plant("chain", os.path.join(s, "final.txt"), owner=0)
        # The administrator's own links.
        self.plant("admin.txt", os.path.join(self.outside, "admin-file"), owner=0)
        self.plant("admin-folder", os.path.join(self.outside, "admin-folder"), owner=0)
        refused = [os.path.join(s, "final.txt"), os.path.join(s, "folder", "x.txt"),
                   os.path.join(s, "chain")]
        followed = [os.path.join(s, "admin.txt"), os.path.join(s, "admin-folder", "x.txt")]
        plain = os.path.join(s, "plain.txt")
        admin_targets = [os.path.join(self.outside, "admin-file"),
                         os.path.join(self.outside, "admin-folder", "x.txt")]
        before = states(self.outside, s)
        rec = self.write("record.txt", self.record(plain, *(refused + followed)))
        r = aclferry(rec, "-a")
        self.assertEqual(r.returncode, 0, r)
        after = states(self.outside, s)
        for p in before:
            if p in admin_targets or p == plain:
                continue
            with self.subTest(unchanged=p):
                self.assertEqual(after[p], before[p])
        for p in refused:
            with self.subTest(refused=p):
                self.assertEqual(len(self.said_about(r.err, p)), 1, r.err)
        for p in followed + [plain]:
            with self.subTest(followed=p):
                self.assertEqual(self.said_about(r.err, p), [])
                self.assertOpened(p)
        for p in admin_targets:
            self.assertOpened(p)

    def test_link_swapped_in_between_two_records(self):
        # The restore is held between its two records: its standard error is
        # a pipe with room for the echo of the first record only, so it
        # waits in write(2) before it looks at the second path. Then the
        # second file is replaced by a planted link and the pipe drained. The
        # restore runs on one processor, hence one thread: on several, workers
        # set the files while the one thread that writes the lines waits.
        first = os.path.join(self.share, "plain.txt")
        second = self.write("share/second.txt", b"x", 0o644)
        secret = os.path.join(self.outside, "secret2")
        rec = self.write("record.txt", self.record(first, second))
        echo = ("Line: Fname: %s\nLine: Security: %s\n" % (first, OPEN)).encode()
        r, w = os.pipe()
        try:
            fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 4096)
            room = fcntl.fcntl(w, fcntl.F_GETPIPE_SZ)
            os.write(w, b"." * (room - len(echo)))
            one_cpu = {min(os.sched_getaffinity(0))}
            proc = subprocess.Popen([ACLFERRY, rec, "-a"], stdout=subprocess.DEVNULL, stderr=w,
                                    preexec_fn=lambda: os.sched_setaffinity(0, one_cpu))
        finally:
            os.close(w)
        try:
            deadline = time.monotonic() + 60
            while True:
                with open("/proc/%d/syscall" % proc.pid) as f:
                    call = f.read().split()
                if call[:2] == ["1", "0x2"]:  # blocked writing to standard error
                    break
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("restore did not wait between the records")
                time.sleep(0.005)
            self.assertOpened(first)
            self.assertEqual(state(second)[3]["security.NTACL"], None)
            os.rename(second, second + ".moved")
            self.plant("second.txt", secret)
            before = state(secret)
            err = b""
            while True:
                chunk = os.read(r, 65536)
                if not chunk:
                    break
                err += chunk
        finally:
            proc.wait(60)
            os.close(r)
        err = err[room - len(echo):]
        self.assertEqual(state(secret), before)
        self.assertEqual(len(self.said_about(err, second)), 1, err)

    def test_capture_does_not_follow_planted_links(self):
        r = aclferry_dacl("set", os.path.join(self.outside, "captured"), "D:P(A;;FA;;;SY)")
        self.assertEqual(r.returncode, 0, r)
        self.plant("captured.txt", os.path.join(self.outside, "captured"))
        self.plant("folder", os.path.join(self.outside, "elsewhere"))
        plain = os.path.join(self.share, "plain.txt")
        refused = [os.path.join(self.share, "captured.txt"), os.path.join(self.share, "folder", "x.txt")]
        flist = self.write("list.txt", "\n".join([plain] + refused).encode())
        out = self.path("record.txt")
        r = aclferry(flist, "-c", out)
        self.assertEqual(r.returncode, 0, r)
        with open(out, "rb") as f:
            record = f.read()
        self.assertIn(b"Fname: " + plain.encode() + b"\r\n", record)
        for p in refused:
            with self.subTest(refused=p):
                self.assertNotIn(p.encode(), record)
                self.assertEqual(len(self.said_about(r.err, p)), 1, r.err)


if __name__ == "__main__":
    unittest.main()
