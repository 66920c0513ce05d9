"""What a run says: every failure on one line that names its file, the line
that ends a capture or a restore and counts what happened, inputs that cannot
be right refused or read right, -g saying what became of the request, and the
progress line of a long capture at a terminal (and nothing of it in a log).

The bad runs are tables on both builds where the fault can be made there;
each run's whole standard error is compared, so a message without its path,
a message too many, or a count that is off fails the case."""

import os
import pty
import re
import subprocess
import threading
import time
import unittest

from harness import (IS_WINE, Machine, TempDirTestCase, aclferry, capture_ended, missing,
                     require_native, restore_ended, wine_env)
from records import (SY_ONLY_LINE, WK, arrange_sy_only, b, echo, need_native_dacls, record,
                     write_ntacl)

DENY_ALL = "D:P(D;;FA;;;{0}WD)(A;;FA;;;{0}WD)".format(WK)


def b8(text):
    return text if isinstance(text, bytes) else text.encode("utf-8")


class BadRuns(TempDirTestCase):
    def listed(self, entries, encoding="utf-8"):
        """A new file list of entries (str or bytes), one a line."""
        data = b"".join(b8(e) + b"\r\n" for e in entries)
        if encoding != "utf-8":
            data = data.decode("utf-8").encode(encoding)
        self.lists = getattr(self, "lists", 0) + 1
        return self.write("list-%d.txt" % self.lists, data)

    def test_captures(self):
        files = {}
        for n in ("a", "b", "caf\u00e9"):
            files[n] = self.write(os.path.join("f", n), b"x")
            arrange_sy_only(self, files[n])
        a, b_ = files["a"], files["b"]
        missing_one = self.path("f", "missing")
        in_missing = self.path("no-folder", "x")
        out = self.path("record.txt")
        utf16_note = ("File list %s is UTF-16 text without a byte-order mark; it is read as "
                      "UTF-16, little endian\n")
        # Label, list, record file, what is said (before the count), the
        # count (listed, written, naming no file, not captured), the files
        # recorded.
        cases = [
            ("missing files are counted, not reported",
             self.listed([a, missing_one, in_missing]), out, b"", (3, 1, 2, 0), [a]),
            ("a record file in a missing folder: said once, nothing captured",
             self.listed([a, b_, missing_one]), self.path("no-such-folder", "record.txt"),
             b"Failed to open file %s for record; nothing was captured\n"
             % b8(self.path("no-such-folder", "record.txt")), (3, 0, 0, 3), None),
            ("a folder as the record file", self.listed([b_, a]), self.path("f"),
             b"Failed to open file %s for record; nothing was captured\n" % b8(self.path("f")),
             (2, 0, 0, 2), None),
            ("UTF-16 without a byte-order mark",
             self.listed([b_, a, missing_one], encoding="utf-16-le"), out,
             b8(utf16_note % self.path("list-4.txt")), (3, 2, 1, 0), [a, b_]),
        ]
        # A list saved in the ANSI code page (PowerShell 5's Set-Content): the
        # Windows build reads an entry that is not UTF-8 in that code page
        # (1252 under Wine); natively an entry is the file system's bytes, and
        # these name no file.
        ansi = self.write("ansi-list.txt", files["caf\u00e9"].encode("cp1252") + b"\r\n")
        if IS_WINE:
            cases.append(("a list in the ANSI code page", ansi, out, b"", (1, 1, 0, 0),
                          [files["caf\u00e9"]]))
        else:
            cases.append(("a list in the ANSI code page names no file here", ansi, out, b"",
                          (1, 0, 1, 0), []))
        for label, flist, record_file, said, counts, recorded in cases:
            with self.subTest(label):
                if os.path.isfile(out):
                    os.unlink(out)
                r = aclferry(flist, "-c", record_file)
                self.assertEqual((r.returncode, r.out), (0, b""))
                self.assertEqual(r.err, said + capture_ended(*counts))
                if recorded is None:
                    self.assertFalse(os.path.isfile(record_file))
                elif recorded:
                    self.assertEqual(self.read("record.txt"),
                                     record(*[(b8(p), SY_ONLY_LINE) for p in sorted(recorded)]))
                else:
                    self.assertFalse(os.path.exists(out))

    def test_unreadable_dacl(self):
        # A damaged security.NTACL value: the file is named, the others are
        # captured.
        require_native("Wine keeps no security descriptor that could be damaged")
        need_native_dacls()
        bad, good = self.write("bad", b"x"), self.write("good", b"x")
        arrange_sy_only(self, good)
        write_ntacl(bad, b"\x07\x00\x07\x00garbage")
        r = aclferry(self.listed([good, bad]), "-c", self.path("record.txt"))
        self.assertEqual((r.returncode, r.out), (0, b""))
        self.assertRegex(r.err, rb"\AGetNamedSecurityInfo Error 13(36|38) for %s\n%s\Z"
                         % (re.escape(b8(bad)), re.escape(capture_ended(2, 1, 0, 1))))
        self.assertEqual(self.read("record.txt"), record((good, SY_ONLY_LINE)))

    def test_restore(self):
        # One record file of bad records and one good one: each bad record is
        # named on its own line, after its echo, and the count adds up.
        if not IS_WINE:
            need_native_dacls()
        good, unknown, cut, alone = (self.write(n, b"x") for n in ("good", "unknown", "cut",
                                                                    "alone"))
        gone = self.path("gone")
        lost = self.path("no-folder", "x")
        bad_rights = self.write("bad-rights", b"x")
        unknown_line = "D:P(A;;FA;;;%sSY)(A;;FR;;;carol-not-here-e2e)" % WK
        cut_line = "D:P(D;;FA;;;%sWD)(A;;F(" % WK
        rights_line = "D:P(D;;BOGUS;;;%sWD)" % WK
        rows = [
            # (record bytes, what restore says after the echoes, DACLs set)
            (record((gone, DENY_ALL)), echo("Fname: " + gone, "Security: " + DENY_ALL)
             + b"SetNamedSecurityInfo Error 2 for %s\n" % b(gone), 0),
            (record((lost, DENY_ALL)), echo("Fname: " + lost, "Security: " + DENY_ALL)
             + b"SetNamedSecurityInfo Error 3 for %s\n" % b(lost), 0),
            (record((unknown, unknown_line)),
             echo("Fname: " + unknown, "Security: " + unknown_line)
             + b"LookupAccountNameW failed. GetLastError returned: 1332 for %s\n" % b(unknown)
             + b"SID not found for user carol-not-here-e2e for %s\n" % b(unknown), 0),
            # A cut line, marked so by the capture that appended after it.
            (record((cut, cut_line)), echo("Fname: " + cut, "Security: " + cut_line)
             + b"Incomplete security line for %s; the file is left unchanged\n" % b(cut), 0),
            (record((bad_rights, rights_line)),
             echo("Fname: " + bad_rights, "Security: " + rights_line)
             + b"Dacl creation failed 1336 for %s\n" % b(bad_rights), 0),
            (b"Fname: " + b(alone) + b"\r\n", echo("Fname: " + alone)
             + b"No security line for %s; the file is left unchanged\n" % b(alone), 0),
            (record((good, DENY_ALL)), echo("Fname: " + good, "Security: " + DENY_ALL), 1),
            # The last line of the file, cut without its line end.
            (b"Fname: " + b(cut) + b"\r\nSecurity: " + b(DENY_ALL),
             echo("Fname: " + cut, "Security: " + DENY_ALL)
             + b"Incomplete security line for %s; the file is left unchanged\n" % b(cut), 0),
        ]
        rec = self.write("record.txt", b"".join(row[0] for row in rows))
        r = aclferry(rec, "-a")
        self.assertEqual((r.returncode, r.out), (0, b""))
        self.assertEqual(r.err, b"".join(row[1] for row in rows)
                         + restore_ended(len(rows), sum(row[2] for row in rows)))
        # With the README's way of reading a log, every failure shows with its file.
        shown = [l for l in r.err.split(b"\n")[:-2] if not l.startswith(b"Line: ")]
        self.assertEqual(len(shown), 8, shown)
        for line in shown:
            self.assertRegex(line, rb" for /")

    def test_group_that_cannot_be_added_to(self):
        # The builtin Administrators group has no Linux group here: the run
        # names the group and the error. Nothing is changed on the machine:
        # the group is refused before any account tool runs.
        require_native("Wine adds any member to any group without a word of failure")
        machine = Machine(self.path("machine"), [("bob-e2e", 47701, 47701)],
                          [("bob-e2e", 47701, []), ("staff-e2e", 47702, [])])
        r = aclferry("bob-e2e", "-g", "S-1-5-32-544", env=machine.env())
        self.assertEqual((r.returncode, r.out, r.err),
                         (0, b"", b"Failed to add bob-e2e to the group Administrators: 2220\n"))
        # A SID that names no account at all: the lookup says so, then -g.
        r = aclferry("bob-e2e", "-g", "S-1-22-2-47799", env=machine.env())
        self.assertEqual((r.returncode, r.out), (0, b"here1"))
        self.assertEqual(r.err, b"LookupAccountSidW failed. GetLastError returned: 1332\n"
                         b"Failed to get group name for SID S-1-22-2-47799\n")


# ---- the progress line ----------------------------------------------------

ESCAPE = re.compile(rb"\x1b\[([0-9;?]*)([A-Za-z])")


def screen(data):
    """The lines a terminal shows after data: carriage returns, line feeds,
    and the few escape sequences that a console writes (Wine's renders the
    Windows console that way): erase to the end of the line, cursor moves."""
    rows = [bytearray()]
    row = col = 0
    i = 0
    while i < len(data):
        m = ESCAPE.match(data, i)
        if m:
            params, command = m.group(1), m.group(2)
            numbers = [int(x) for x in params.lstrip(b"?").split(b";") if x.isdigit()]
            n = numbers[0] if numbers else 1
            if command == b"K":
                del rows[row][col:]
            elif command == b"C":
                col += n
            elif command == b"D":
                col = max(0, col - n)
            elif command == b"G":
                col = n - 1
            elif command == b"H":
                row = (numbers[0] - 1) if numbers else 0
                col = (numbers[1] - 1) if len(numbers) > 1 else 0
            i = m.end()
            while len(rows) <= row:
                rows.append(bytearray())
            continue
        c = data[i]
        i += 1
        if c == 0x0D:
            col = 0
        elif c == 0x0A:
            row += 1
            while len(rows) <= row:
                rows.append(bytearray())
        elif c == 0x08:
            col = max(0, col - 1)
        elif c >= 0x20 or c == 0x09:
            line = rows[row]
            if len(line) < col:
                line.extend(b" " * (col - len(line)))
            if col < len(line):
                line[col] = c
            else:
                line.append(c)
            col += 1
    return [bytes(r).rstrip() for r in rows if bytes(r).strip()]


def shown_text(data):
    """data with escape sequences taken out (a cursor move forward as blanks)."""
    return ESCAPE.sub(lambda m: b" " * int(m.group(1) or 1) if m.group(2) == b"C" and
                      m.group(1).isdigit() else b"", data)


PROGRESS = re.compile(rb"Capture: \d+ of (\d+) entries")


class Progress(TempDirTestCase):
    """A capture that runs longer than about two seconds shows its progress on
    a terminal (a pseudo-terminal here) and takes it away again; a capture
    into a pipe shows none of it. Natively the list arrives through a named
    pipe in two parts, 2.5 seconds apart, so that the capture has run that long
    before its first entry, whatever the machine's speed. Under Wine (whose
    runtime opens no named pipe) the capture is of enough files to take that
    long there, and the progress is required when the run took longer than
    four seconds (Wine starts in well under one)."""

    FILES = 40
    WINE_FILES = 2000

    def setUp(self):
        super().setUp()
        count = self.WINE_FILES if IS_WINE else self.FILES
        folder = self.path("f")
        os.makedirs(folder)
        self.files = []
        for i in range(count):
            p = os.path.join(folder, "file%05d" % i)
            with open(p, "wb"):
                pass
            self.files.append(p)
        # An entry whose tag has no closing colon: it sorts after the files
        # and prints "path: :x, pz -1" on standard output while the progress
        # line shows, which must take that line away first.
        self.entries = self.files + [":x"]

    def start(self, stdout, stderr):
        """Starts the capture; returns the process and a thread that feeds the list."""
        record = self.path("record.txt")
        env = dict(os.environ)
        cmd = [os.environ["ACLFERRY_BIN"]]
        if IS_WINE:
            env.update(wine_env())
            cmd = ["wine"] + cmd
            flist = self.write("list.txt", b"\n".join(b8(e) for e in self.entries) + b"\n")
            feeder = None
        else:
            flist = self.path("list.fifo")
            os.mkfifo(flist)
            half = len(self.entries) // 2

            def feed():
                with open(flist, "wb") as f:
                    f.write(b"".join(b8(e) + b"\n" for e in self.entries[:half]))
                    f.flush()
                    time.sleep(2.5)
                    f.write(b"".join(b8(e) + b"\n" for e in self.entries[half:]))

            feeder = threading.Thread(target=feed)
        p = subprocess.Popen(cmd + [flist, "-c", record], env=env, stdin=subprocess.DEVNULL,
                             stdout=stdout, stderr=stderr)
        if feeder is not None:
            feeder.start()
        return p, feeder

    def counted(self):
        return capture_ended(len(self.entries), len(self.files), 1)

    def test_on_a_terminal(self):
        master, slave = pty.openpty()
        started = time.time()
        p, feeder = self.start(slave, slave)
        os.close(slave)
        data = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal's other side is closed
                break
            if not chunk:
                break
            data += chunk
        os.close(master)
        p.wait(timeout=600)
        took = time.time() - started
        if feeder is not None:
            feeder.join()
        self.assertEqual(p.returncode, 0)
        # What stays on the terminal: the tagged entry's line and the count,
        # nothing of the progress line. (Wine's console is 80 columns wide and
        # breaks a longer line itself.)
        width = 80 if IS_WINE else 1 << 20
        expected = [line[i:i + width] for line in (b"path: :x, pz -1", self.counted()[:-1])
                    for i in range(0, len(line), width)]
        self.assertEqual(screen(data), expected, data[-2000:])
        progress = PROGRESS.findall(shown_text(data))
        if not IS_WINE or took > 4:
            self.assertTrue(progress, "no progress line in %.1f s: %r" % (took, data[:2000]))
        # The entries listed are those read from the list.
        self.assertTrue(all(int(total) == len(self.entries) for total in progress), progress)

    def test_into_a_pipe(self):
        p, feeder = self.start(subprocess.PIPE, subprocess.PIPE)
        out, err = p.communicate(timeout=600)
        if feeder is not None:
            feeder.join()
        self.assertEqual(p.returncode, 0)
        if IS_WINE:
            out, err = out.replace(b"\r\n", b"\n"), err.replace(b"\r\n", b"\n")
        # Exactly what a log receives: no carriage return, no progress.
        self.assertEqual((out, err), (b"path: :x, pz -1\n", self.counted()))


if __name__ == "__main__":
    unittest.main()
