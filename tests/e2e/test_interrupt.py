"""A long restore stopped by a signal (interrupt, terminate, hang-up) at random
moments: each file keeps its two sides together, security.NTACL and the POSIX
side (access ACL, a folder's default ACL, the mode) both as before or both as
recorded, and a restore stopped in the middle says where it stopped.

The check is on the state left behind, whatever the moment: the tree is
restored in turns with two records (DACL A on everything, then B, then A ...),
so before every run each file is whole with A or with B, and after it must
still be whole with one of them. What whole means for A and for B is learnt
from reference files that a restore ran through to the end.
"""

import os
import random
import re
import signal
import subprocess
import tempfile
import time
import unittest

from harness import ACLFERRY, TempDirTestCase, aclferry, require_native, require_root, tmpfs_folder
from kernel_probe import free_id_base

FOLDERS, FILES_PER_FOLDER = 2000, 9  # 20,000 records
RUNS = 20
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def sides(path, folder):
    """(security.NTACL, access ACL, default ACL, mode) of one object."""
    out = []
    names = ["security.NTACL", "system.posix_acl_access"]
    if folder:
        names.append("system.posix_acl_default")
    for name in names:
        try:
            out.append(os.getxattr(path, name))
        except OSError:
            out.append(None)
    if not folder:
        out.append(None)
    out.append(os.lstat(path).st_mode)
    return tuple(out)


class Interrupt(TempDirTestCase):
    def setUp(self):
        require_native("the native build writes two sides of each file")
        require_root("writing security.NTACL needs root")
        super().setUp()
        base = free_id_base(2)
        root, other = "Well-Known-Sid_S-1-22-1-0", "Well-Known-Sid_S-1-22-1-%d"
        self.dacls = {
            "A": "D:P(A;{i};FA;;;%s)(A;{i};FR;;;%s)" % (root, other % base),
            "B": "D:P(A;{i};FA;;;%s)(A;{i};FW;;;%s)" % (root, other % (base + 1)),
        }

    def record(self, name, entries):
        lines = []
        for p, folder in entries:
            dacl = self.dacls[name].format(i="OICI" if folder else "")
            lines.append(b"Fname: %s\r\nSecurity: %s\r\n" % (p.encode(), dacl.encode()))
        path = self.path("record-%s-%d.txt" % (name, len(entries)))
        with open(path, "wb") as f:
            f.write(b"".join(lines))
        return path

    def test_interrupted_restore_leaves_each_file_whole(self):
        root = tmpfs_folder(self, 256 << 20)
        entries = []
        for d in range(FOLDERS):
            folder = os.path.join(root, "d%04d" % d)
            os.mkdir(folder)
            entries.append((folder, True))
            for f in range(FILES_PER_FOLDER):
                p = os.path.join(folder, "f%d" % f)
                open(p, "wb").close()
                entries.append((p, False))
        # What a file and a folder whole with A, and with B, look like.
        whole = {}
        for name in "AB":
            refs = [(os.path.join(root, "ref-%s-%s" % (name, kind)), kind == "folder")
                    for kind in ("file", "folder")]
            for p, folder in refs:
                if folder:
                    os.mkdir(p)
                else:
                    open(p, "wb").close()
            r = aclferry(self.record(name, refs), "-a")
            self.assertEqual(r.returncode, 0, r)
            for p, folder in refs:
                whole[(name, folder)] = sides(p, folder)
        for folder in (False, True):
            self.assertNotEqual(whole[("A", folder)][1:], whole[("B", folder)][1:],
                                "A and B must differ on the POSIX side")

        records = {name: self.record(name, entries) for name in "AB"}
        started = time.monotonic()
        r = aclferry(records["A"], "-a")
        self.assertEqual(r.returncode, 0)
        full = time.monotonic() - started
        # Which of A and B each object holds (None: neither).
        held = self.held(entries, whole)
        self.assertEqual(held, ["A"] * len(entries))
        seed = int.from_bytes(os.urandom(4), "little")
        rng = random.Random(seed)
        last = entries[-1][0].encode()
        index = {p.encode(): i for i, (p, _) in enumerate(entries)}
        for run in range(RUNS):
            name = "B" if run % 2 == 0 else "A"
            sig = SIGNALS[run % len(SIGNALS)]
            delay = rng.uniform(0, full)
            with tempfile.TemporaryFile() as err:
                proc = subprocess.Popen([ACLFERRY, records[name], "-a"],
                                        stdout=subprocess.DEVNULL, stderr=err)
                time.sleep(delay)
                proc.send_signal(sig)
                proc.wait(120)
                err.seek(0)
                lines = err.read().split(b"\n")
            while lines and not lines[-1]:
                lines.pop()
            label = "run %d (seed %d): %s after %.3f s, restoring %s" % (
                run, seed, sig.name, delay, name)
            fname = b"Line: Fname: "
            echoed = [line[len(fname):] for line in lines if line.startswith(fname)]
            stop = re.match(rb"Stopped by signal \d+ after setting the security of (.*); nothing "
                            rb"after it was changed", lines[-1]) if lines else None
            named = index.get(stop.group(1)) if stop else None
            # A restore on one thread reaches a file only after echoing its
            # Fname line; on several, the lines are written in order once
            # each file is done, so files up to the one the last line names
            # may be set before their lines show. The files after both (and a
            # few more, to be sure) are as the runs before left them, and
            # were checked then.
            last_echoed = index.get(echoed[-1], len(entries)) if echoed else 0
            reached = max(last_echoed, named if named is not None else 0) + 10
            now = self.held(entries[:reached], whole)
            with self.subTest(label, check="whole"):
                split = [p for (p, _), h in zip(entries, now) if h is None]
                self.assertEqual(split[:3], [], "%d objects not whole" % len(split))
            changed = now != held[:reached]
            held[:reached] = now
            if changed and echoed and echoed[-1] != last:
                # Stopped in the middle after changing files: the last word
                # says where, naming the record file, the file in hand or the
                # last one finished.
                with self.subTest(label, check="message"):
                    self.assertFalse(lines[-1].startswith(b"Line: "), lines[-3:])
                    where = [records[name].encode()] + echoed[-2:]
                    self.assertTrue(any(w in lines[-1] for w in where) or
                                    (named is not None and named >= last_echoed - 1), lines[-3:])
        self.assertNotIn(None, self.held(entries, whole))

    @staticmethod
    def held(entries, whole):
        out = []
        for p, folder in entries:
            now = sides(p, folder)
            out.append(next((n for n in "AB" if now == whole[(n, folder)]), None))
        return out


if __name__ == "__main__":
    unittest.main()
