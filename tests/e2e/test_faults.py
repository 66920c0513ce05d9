"""Faults: full and read-only file systems, odd record files and lists,
concurrent captures, hostile records, and restore targets that vanish while a
restore runs. Nothing that was recorded whole may be lost, and no DACL that a
record does not state in full may ever be applied.

File systems are small tmpfs mounts made and removed by the tests (root);
restores write security.NTACL (root). Without root those tests skip with
the reason (under CI=true they fail). Native build only, except for concurrent
captures: the faults are made with Linux means."""

import os
import random
import shutil
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (IS_WINE, TempDirTestCase, aclferry, aclferry_dacl, before_ended,
                     capture_ended, missing, require_native, require_root, restore_ended, run,
                     wine_env)
from records import as_set, ntacl_v1, write_ntacl

CRLF = b"\r\n"

# A DACL of well-known trustees only, so that no account database is involved.
FULL_DACL = "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;WD)(D;;FW;;;AN)(A;;0x1200a9;;;BU)"
OTHER_DACL = "D:P(A;;FA;;;SY)"


def split_lines(data):
    """The complete lines of record bytes (each ended by CR LF) and the bytes after the last one."""
    parts = data.split(CRLF)
    return parts[:-1], parts[-1]


def list_bytes(paths):
    """A file list: entries separated by CR."""
    return b"".join(p.encode() + b"\r" for p in paths)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def sanitizer_report(result):
    return b"Sanitizer" in result.err or b"runtime error" in result.err


class Mount:
    """A small tmpfs at a fresh folder, unmounted again by the test."""

    def __init__(self, test, size):
        require_root("mounting a small file system needs root")
        self.path = tempfile.mkdtemp(prefix="aclferry-fs-")
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s" % size, "tmpfs", self.path],
                           capture_output=True)
        if r.returncode != 0:
            os.rmdir(self.path)
            raise missing("cannot mount a tmpfs here: %s" % r.stderr.decode().strip())
        test.addCleanup(self.remove)

    def remount(self, options):
        subprocess.run(["mount", "-o", "remount," + options, self.path], check=True)

    def remove(self):
        subprocess.run(["umount", "-l", self.path], check=False)
        os.rmdir(self.path)


class FaultCase(TempDirTestCase):
    def setUp(self):
        require_native("faults are made with Linux file systems and mounts")
        super().setUp()

    def make_files(self, folder, count, name_length=60):
        """count files with long names in folder; returns their paths in list order."""
        os.makedirs(folder, exist_ok=True)
        paths = []
        for i in range(count):
            name = ("f%05d-" % i).ljust(name_length, "x")
            p = os.path.join(folder, name)
            with open(p, "wb"):
                pass
            paths.append(p)
        return sorted(paths)

    def capture(self, paths, record, **kw):
        flist = self.write("list-%d.txt" % random.randrange(1 << 30), list_bytes(paths))
        return aclferry(flist, "-c", record, **kw)

    def reference_lines(self, paths):
        """The record lines that a capture of paths writes when nothing goes wrong."""
        ref = self.path("reference-%d.txt" % random.randrange(1 << 30))
        r = self.capture(paths, ref)
        self.assertEqual(r.returncode, 0)
        self.assertFalse(sanitizer_report(r), r.err)
        lines, tail = split_lines(self.read(os.path.basename(ref)))
        self.assertEqual(tail, b"")
        self.assertEqual(len(lines), 2 * len(paths))
        return lines

    def get_dacl(self, path):
        r = aclferry_dacl("get", path)
        self.assertEqual(r.returncode, 0, r)
        return r.out.strip()

    def set_dacl(self, path, sddl):
        r = aclferry_dacl("set", path, sddl)
        self.assertEqual(r.returncode, 0, r)


class RecordFileFaults(FaultCase):
    def test_full_file_system_keeps_complete_lines_apart(self):
        files = self.make_files(self.path("src"), 400, name_length=120)
        ref = self.reference_lines(files)
        refset = set(ref)
        fs = Mount(self, "64k")
        record = os.path.join(fs.path, "record.txt")

        # Lines that were there before the disk filled must stay.
        r = self.capture(files[:2], record)
        self.assertNotIn(record.encode(), r.err)
        before = read_file(record)

        r = self.capture(files, record)
        self.assertEqual(r.returncode, 0)
        self.assertFalse(sanitizer_report(r), r.err)
        self.assertIn(record.encode(), r.err, "the failed write is not reported")
        data = read_file(record)
        self.assertTrue(data.startswith(before))
        lines, tail = split_lines(data)
        self.assertLess(len(lines), 2 * (len(files) + 2), "the disk never filled")
        for line in lines:
            self.assertTrue(line in refset, "not a line of the reference capture: %r" % line)
        self.assertTrue(any(r.startswith(tail) for r in ref), "tail %r is no line's start" % tail)
        # One message for each record of this capture that did not reach the
        # file whole (records are written several at a time; the count is
        # what it was when each was written alone).
        # The count line counts the records that reached the file whole.
        stored, _ = split_lines(data[len(before):])
        whole = len(stored) // 2
        self.assertEqual(r.err.count(b"Failed to write record file " + record.encode() + b" for "),
                         len(files) - whole, r.err[-500:])
        self.assertTrue(r.err.endswith(capture_ended(len(files), whole, 0, len(files) - whole)),
                        r.err[-300:])

        # With room again, the next capture must not continue the cut line.
        fs.remount("size=4m")
        r = self.capture(files[-3:], record)
        self.assertNotIn(b"Failed to", r.err)
        lines, tail2 = split_lines(read_file(record))
        self.assertEqual(tail2, b"")
        # The cut line is ended with a "(" that marks it as cut, so that a
        # Security line cut right after an ACE is never read as a whole DACL.
        strays = [l for l in lines if l not in refset]
        self.assertEqual(strays, [tail + b"("] if tail else [])
        self.assertEqual(lines[-6:], ref[-6:])

    def assertNothingRecorded(self, files, cases):
        """Captures files into each record file of cases ((name, record file,
        command prefix)): the record file is reported once, the capture stops
        there, and the record file is as it was."""
        flist = self.write("list.txt", list_bytes(files))
        os.chmod(flist, 0o644)
        for name, record, prefix in cases:
            with self.subTest(name):
                before = read_file(record) if os.path.isfile(record) else None
                if prefix:
                    r = run(prefix[0], prefix[1:] + [os.environ["ACLFERRY_BIN"], flist, "-c", record])
                else:
                    r = aclferry(flist, "-c", record)
                self.assertEqual(r.returncode, 0)
                self.assertFalse(sanitizer_report(r), r.err)
                message = (b"Failed to open file " + record.encode() +
                           b" for record; nothing was captured\n")
                self.assertEqual(r.err, message + capture_ended(len(files), 0, 0, len(files)))
                if before is None:
                    self.assertFalse(os.path.isfile(record))
                else:
                    self.assertEqual(read_file(record), before)

    def test_record_file_that_cannot_be_written(self):
        files = self.make_files(self.path("src"), 3)
        os.mkdir(self.path("dir-record"))
        self.assertNothingRecorded(files, [
            ("directory", self.path("dir-record"), None),
            ("missing folder", self.path("no-such-folder", "record.txt"), None),
        ])

    def test_record_file_on_read_only_media(self):
        require_root("a read-only mount and a second user need root")
        files = self.make_files(self.path("src"), 3)
        # A read-only file system holding an existing record file.
        fs = Mount(self, "64k")
        ro_record = os.path.join(fs.path, "record.txt")
        with open(ro_record, "wb") as f:
            f.write(b"Fname: /old\r\nSecurity: D:P(A;;FA;;;Well-Known-Sid_SY)\r\n")
        fs.remount("ro")
        # A file its user may not write (root would pass the mode check).
        os.chmod(self.dir, 0o755)
        os.chmod(self.path("src"), 0o755)
        user_record = self.write("user-record.txt", b"Fname: /old\r\n", mode=0o444)
        self.assertNothingRecorded(files, [
            ("read-only file system", ro_record, None),
            ("read-only file", user_record,
             ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]),
        ])

    def test_directory_as_file_list(self):
        os.mkdir(self.path("list-dir"))
        r = aclferry(self.path("list-dir"), "-c", self.path("record.txt"))
        self.assertEqual((r.returncode, r.out, r.err),
                         (0, b"", b"Cannot open the file list %s; nothing is captured\n"
                          % self.path("list-dir").encode()))
        self.assertFalse(os.path.exists(self.path("record.txt")))


class ConcurrentCaptures(TempDirTestCase):
    """Several captures appending to one record file at once, on both builds:
    every record reaches the file whole, and a restore of that file gives
    every file its own recorded DACL."""

    LISTS = 4
    FILES = 1000
    # Long names, so that each capture's records fill several of the batches
    # it appends at a time (64 KiB each): the captures' writes interleave.
    NAME = 200

    def arrange(self, path, k, i):
        """A DACL of its own for file i of list k: natively an access mask of
        its own; under Wine (which keeps no DACL) a mode of its list."""
        if IS_WINE:
            os.chmod(path, (0o400, 0o404, 0o600, 0o606)[k])
        else:
            write_ntacl(path, ntacl_v1(0, [(0, 0, 0x100000 | (k << 12) | i, "S-1-1-0")]))

    def reset(self, path):
        if IS_WINE:
            os.chmod(path, 0o700)
        else:
            write_ntacl(path, ntacl_v1(0, [(0, 0, 0x1F01FF, "S-1-5-18")]))

    def state(self, path):
        """The mode under Wine; natively the stored attribute (whose DACL the
        test reads with aclferry-dacl for a sample)."""
        if IS_WINE:
            return stat.S_IMODE(os.stat(path).st_mode)
        return os.getxattr(path, "security.NTACL")

    def pairs(self, data):
        """The records of record bytes as (Fname line, Security line) pairs;
        fails unless every line belongs to a whole record. Writers take turns
        from their look at the file's end to the end of their write, so none
        takes another's record, still being written, for a cut line: no "("
        line stands between them."""
        lines, tail = split_lines(data)
        self.assertEqual(tail, b"")
        result = []
        i = 0
        while i < len(lines):
            self.assertTrue(lines[i].startswith(b"Fname: "), "line %d: %r" % (i, lines[i]))
            self.assertLess(i + 1, len(lines), "an Fname line without its Security line")
            self.assertTrue(lines[i + 1].startswith(b"Security: "),
                            "line %d after %r: %r" % (i + 1, lines[i], lines[i + 1]))
            result.append((lines[i], lines[i + 1]))
            i += 2
        return result

    def test_captures_appending_at_once(self):
        if not IS_WINE:
            require_root("arranging a DACL natively writes security.NTACL")
        # Natively memory-backed where the machine has it: the test writes
        # thousands of attribute values. (Wine gives no long path in /dev.)
        top = self.dir
        if not IS_WINE and os.path.isdir("/dev/shm"):
            top = tempfile.mkdtemp(prefix="aclferry-e2e-", dir="/dev/shm")
            self.addCleanup(shutil.rmtree, top, True)
        lists, files = [], []
        for k in range(self.LISTS):
            folder = os.path.join(top, "list%d" % k)
            os.makedirs(folder)
            paths = []
            for i in range(self.FILES):
                p = os.path.join(folder, ("f%d-%05d-" % (k, i)).ljust(self.NAME, "x"))
                with open(p, "wb"):
                    pass
                self.arrange(p, k, i)
                paths.append(p)
            files += paths
            lists.append(self.write("list%d.txt" % k, list_bytes(paths)))

        # Each list captured alone gives the records the concurrent run must hold.
        reference = self.path("reference.txt")
        for l in lists:
            r = aclferry(l, "-c", reference)
            self.assertFalse(b"Failed to" in r.err, r.err[:500])
        expected = sorted(self.pairs(read_file(reference)))
        self.assertEqual(len(expected), len(files))
        self.assertGreater(os.path.getsize(reference), self.LISTS * 4 * 65536,
                           "each capture's records fit in fewer than four batches")
        self.assertEqual(len(set(p[1] for p in expected)), len(files) if not IS_WINE else self.LISTS,
                         "the files' DACLs are not told apart")
        # What a restore of the reference gives each file.
        for f in files:
            self.reset(f)
        aclferry(reference, "-a", timeout=600)
        wanted = {f: self.state(f) for f in files}
        if not IS_WINE:
            for k in range(self.LISTS):
                r = aclferry_dacl("get", files[k * self.FILES + 7])
                self.assertEqual(r.out.strip(), as_set(b"D:(A;;0x%x;;;WD)" % (0x100000 | (k << 12) | 7)))

        record = self.path("record.txt")
        for round_ in range(1 if IS_WINE else 3):
            with self.subTest(round=round_):
                if os.path.exists(record):
                    os.unlink(record)
                for n, f in enumerate(files):
                    self.arrange(f, n // self.FILES, n % self.FILES)
                procs = [subprocess.Popen(
                    (["wine"] if IS_WINE else []) + [os.environ["ACLFERRY_BIN"], l, "-c", record],
                    env=dict(os.environ, **(wine_env() if IS_WINE else {})),
                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for l in lists]
                errs = [p.communicate(timeout=600)[1] for p in procs]
                for err in errs:
                    self.assertFalse(b"Failed to" in err, err[:500])
                    self.assertFalse(b"ended inside a line" in err, err[:500])
                    self.assertFalse(b"Sanitizer" in err or b"runtime error" in err, err[-2000:])
                self.assertEqual(sorted(self.pairs(read_file(record))), expected)

                for f in files:
                    self.reset(f)
                r = aclferry(record, "-a", timeout=600)
                self.assertFalse(b"not applied" in r.err or b"Error" in r.err, r.err[:500])
                wrong = [f for f in files if self.state(f) != wanted[f]]
                self.assertEqual(wrong, [], "files that did not get their own DACL")


class HostileInput(FaultCase):
    def test_record_of_random_bytes(self):
        require_root("restore writes file security")
        sentinel = self.write("sentinel", b"")
        self.set_dacl(sentinel, OTHER_DACL)
        before = self.get_dacl(sentinel)
        rng = random.Random(8)
        keywords = [b"Fname: ", b"Security: ", b"Security: D:P(", b"\r\n", b"\n", b"\r", b"\x1a",
                    b"\x00", b")", b";", b"Well-Known-Sid_"]
        for seed in range(6):
            chunks = []
            for _ in range(2000):
                if rng.random() < 0.3:
                    chunks.append(rng.choice(keywords))
                else:
                    chunks.append(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40))))
            record = self.write("random-%d.txt" % seed, b"".join(chunks))
            with self.subTest(seed=seed):
                r = aclferry(record, "-a", cwd=self.dir, timeout=300)
                self.assertEqual(r.returncode, 0)
                self.assertFalse(sanitizer_report(r), r.err[-2000:])
        self.assertEqual(self.get_dacl(sentinel), before)

    def test_hostile_sizes_are_skipped_and_later_records_applied(self):
        require_root("restore writes file security")
        target = self.write("target", b"")
        self.set_dacl(target, OTHER_DACL)
        before = self.get_dacl(target)
        later = self.write("later", b"")
        self.set_dacl(later, OTHER_DACL)
        whole = (b"Fname: " + later.encode() + CRLF
                 + b"Security: D:P(D;;FA;;;Well-Known-Sid_WD)" + CRLF)
        cases = [
            # 4.3 million characters once aborted the process inside the
            # system's account lookup; that line is now longer than a line can
            # be, so a name that fits in a line is tried here.
            ("a trustee name of 3 million characters",
             b"Security: D:P(A;;FA;;;Well-Known-Sid_SY)(A;;FA;;;" + b"n" * 3000000 + b")",
             b"Trustee name of 3000000 characters in the security line for %s is longer than "
             b"any account name; the file is left unchanged\n" % target.encode()),
            # Once took 1.86 GB of memory at 100 MB.
            ("a security line of 40 MB",
             b"Security: D:P(A;;FA;;;Well-Known-Sid_SY)" + b"(A;;FR;;;Well-Known-Sid_WD)" * 1500000,
             b"Line 2 of %s is longer than 4194304 bytes; it is skipped\n"
             % self.path("record.txt").encode()),
        ]
        for label, line, message in cases:
            with self.subTest(label):
                self.set_dacl(later, OTHER_DACL)
                record = self.write("record.txt", b"Fname: " + target.encode() + CRLF + line + CRLF
                                    + whole)
                r = aclferry(record, "-a", timeout=300)
                self.assertEqual(r.returncode, 0)
                self.assertFalse(sanitizer_report(r), r.err[-2000:])
                self.assertIn(message, r.err)
                # The target's record is left unchanged and counted so; the
                # later one is applied.
                self.assertTrue(before_ended(r.err).endswith(
                    b"Line: " + whole.replace(CRLF, b"\n").split(b"\n")[1] + b"\n"),
                    r.err[-300:])
                self.assertTrue(r.err.endswith(restore_ended(2, 1)), r.err[-300:])
                self.assertEqual(self.get_dacl(target), before)
                self.assertEqual(self.get_dacl(later), as_set(b"D:P(D;;FA;;;WD)"))

    def truncation_cases(self):
        """A target file, its record with FULL_DACL, and the DACL that the whole record gives."""
        require_root("restore writes file security")
        target = self.write("target", b"")
        self.set_dacl(target, FULL_DACL)
        record = self.path("record.txt")
        # An earlier record for another file, so the cut is in the last record only.
        other = self.write("other", b"")
        self.set_dacl(other, OTHER_DACL)
        for f in (other, target):
            r = self.capture([f], record)
            self.assertNotIn(record.encode(), r.err)
        data = self.read("record.txt")
        last_start = data.rindex(b"Fname: ")
        self.set_dacl(target, OTHER_DACL)
        short = self.get_dacl(target)
        r = aclferry(record, "-a")
        full = self.get_dacl(target)
        self.assertNotEqual(full, short)
        return target, data, last_start, short, full

    def test_record_cut_at_every_offset_of_its_last_record(self):
        target, data, last_start, short, full = self.truncation_cases()
        cut_record = self.path("cut.txt")
        for k in range(last_start, len(data) + 1):
            with open(cut_record, "wb") as f:
                f.write(data[:k])
            self.set_dacl(target, OTHER_DACL)
            r = aclferry(cut_record, "-a")
            with self.subTest(offset=k, cut=data[last_start:k]):
                self.assertEqual(r.returncode, 0)
                self.assertIn(self.get_dacl(target), (short, full))

    def test_cut_record_appended_to_by_a_later_capture(self):
        """A capture that failed half-way through a line, followed by another
        capture into the same record file: the cut line gets a line end from
        the next writer and must still never be applied as a shorter DACL."""
        target, data, last_start, short, full = self.truncation_cases()
        later = self.write("later", b"")
        cut_record = self.path("cut.txt")
        flist = self.write("later-list.txt", list_bytes([later]))
        for k in range(last_start, len(data) + 1):
            with open(cut_record, "wb") as f:
                f.write(data[:k])
            r = aclferry(flist, "-c", cut_record)
            self.assertNotIn(b"Failed to", r.err)
            self.set_dacl(target, OTHER_DACL)
            r = aclferry(cut_record, "-a")
            with self.subTest(offset=k, cut=data[last_start:k]):
                self.assertEqual(r.returncode, 0)
                self.assertIn(self.get_dacl(target), (short, full))

    def test_file_list_of_random_bytes(self):
        empty = self.path("empty")
        os.mkdir(empty)
        rng = random.Random(3)
        for seed in range(4):
            data = bytes(rng.randrange(256) for _ in range(20000))
            flist = self.write("list-%d.txt" % seed, data)
            record = self.path("record-%d.txt" % seed)
            with self.subTest(seed=seed):
                r = aclferry(flist, "-c", record, cwd=empty)
                self.assertEqual(r.returncode, 0)
                self.assertFalse(sanitizer_report(r), r.err[-2000:])
                if os.path.exists(record):
                    lines, tail = split_lines(read_file(record))
                    self.assertEqual(tail, b"")

    def test_file_list_with_very_long_entries(self):
        real = self.write("real", b"")
        deep = "./" * 1900 + "real"  # a long way to write a real path, under PATH_MAX
        entries = [b"a" * 5000, b"b" * 70000, b"/" + b"c/" * 300000, deep.encode(), real.encode()]
        flist = self.write("list.txt", b"\r".join(entries) + b"\r")
        record = self.path("record.txt")
        r = aclferry(flist, "-c", record, cwd=self.dir, timeout=300)
        self.assertEqual(r.returncode, 0)
        self.assertFalse(sanitizer_report(r), r.err[-2000:])
        lines, tail = split_lines(self.read("record.txt"))
        self.assertEqual(tail, b"")
        names = [l for l in lines if l.startswith(b"Fname: ")]
        self.assertEqual(names, [b"Fname: " + deep.encode(), b"Fname: " + real.encode()])
        self.assertEqual(len(lines), 4)
        self.assertTrue(all(l.startswith(b"Security: D:") for l in lines[1::2]), lines)


class RestoreTargetFaults(FaultCase):
    def test_target_disappears_while_restore_runs(self):
        require_root("restore writes file security")
        files = self.make_files(self.path("t"), 4)
        for f in files:
            self.set_dacl(f, FULL_DACL)
        full_record = self.path("full.txt")
        self.assertNotIn(full_record.encode(), self.capture(files, full_record).err)
        lines, _ = split_lines(self.read("full.txt"))
        records = [lines[i:i + 2] for i in range(0, len(lines), 2)]
        full = self.get_dacl(files[0])
        for f in files:
            self.set_dacl(f, OTHER_DACL)
        short = self.get_dacl(files[0])

        # The record reaches the restore through a pipe, so the test decides
        # what the file system looks like when each record is read. Lines of no
        # record kind push the data through the reader's buffering.
        fifo = self.path("record.fifo")
        os.mkfifo(fifo)
        padding = (b"-" * 99 + CRLF) * 700
        proc = subprocess.Popen([os.environ["ACLFERRY_BIN"], fifo, "-a"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        errs = []
        reader = threading.Thread(target=lambda: errs.append(proc.communicate(timeout=120)))
        reader.start()
        try:
            with open(fifo, "wb") as pipe:
                pipe.write(CRLF.join(records[0]) + CRLF + padding)
                pipe.flush()
                deadline = time.time() + 60
                while self.get_dacl(files[0]) != full and time.time() < deadline:
                    time.sleep(0.05)
                self.assertEqual(self.get_dacl(files[0]), full)
                os.unlink(files[1])  # disappears before its record is read
                os.unlink(files[2])  # replaced by a directory of the same name
                os.mkdir(files[2])
                for rec in records[1:]:
                    pipe.write(CRLF.join(rec) + CRLF)
        finally:
            reader.join()
        out, err = errs[0]
        self.assertEqual(proc.returncode, 0)
        echo1 = b"Line: " + records[1][1] + b"\n"
        self.assertIn(echo1 + b"SetNamedSecurityInfo Error 2 for %s\n" % files[1].encode(), err)
        self.assertTrue(err.endswith(restore_ended(4, 3)), err[-300:])
        self.assertEqual(err.count(b"SetNamedSecurityInfo Error"), 1, err)
        self.assertFalse(os.path.exists(files[1]))
        self.assertEqual(self.get_dacl(files[3]), full)
        # The directory now at that path is the file the record names there.
        self.assertEqual(self.get_dacl(files[2]), full)


if __name__ == "__main__":
    unittest.main()
