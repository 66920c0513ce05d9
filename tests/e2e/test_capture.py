"""Capture from end to end: the real binary reads a file list and appends the
records of real files to a record file.

The file-list, prefix and record-file cases run on both builds on files whose
DACL captures alike on both (SYSTEM alone: set with aclferry-dacl natively, mode 000
under Wine). The Security-line cases with account names run natively with
nss_wrapper accounts; under Wine, capture is checked on the DACL that Wine
reports for files of known modes.
"""

import os
import pwd
import re
import shutil
import subprocess
import unittest

from harness import (IS_WINE, Machine, TempDirTestCase, aclferry, before_ended, capture_ended,
                     missing, require_native, require_root, run)
from records import (SE_DACL_AUTO_INHERITED, SE_DACL_PROTECTED, SY_ONLY_DIR_LINE, SY_ONLY_LINE,
                     WK, arrange_sy_only, b, need_native_dacls, ntacl_v1,
                     as_set, record, set_dacl, write_ntacl)


class CaptureCase(TempDirTestCase):
    def make_files(self, *names):
        paths = {}
        for name in names:
            p = self.write(os.path.join("files", name), b"x")
            arrange_sy_only(self, p)
            paths[name] = p
        return paths

    def capture(self, list_bytes, outfile=None, **kw):
        flist = self.write("list.txt", list_bytes)
        out = outfile or self.path("record.txt")
        return aclferry(flist, "-c", out, **kw)

    def assertQuiet(self, r, written=None, no_file=0):
        """Nothing said but the line that ends the capture, and nothing that
        was not captured; with written, that line exactly."""
        self.assertEqual((r.returncode, r.out, before_ended(r.err)), (0, b"", b""))
        if written is None:
            self.assertTrue(r.err.endswith(b", not captured: 0\n"), r.err)
        else:
            self.assertEqual(r.err, capture_ended(written + no_file, written, no_file))


class FileLists(CaptureCase):
    def test_separators_duplicates_and_byte_order(self):
        # U+011A is the bytes 1A 01 in UTF-16 LE: a UTF-16 list read in text
        # mode would end there.
        f = self.make_files("a", "b", "B", "aa", "a0", "Data", "data", "\u011a", "\u738b")
        ctrl_z = "Text after a byte 0x1A in %s is not read (that byte ends a text file)\n" % (
            self.path("list.txt"))
        # Label, list text, entries in record order, the list's encoding, and
        # what is said on standard error before the line that ends the capture.
        cases = [
            ("lone CR", "{b}\r{a}\r{b}\r", ["a", "b"]),
            ("LF", "{b}\n{a}\n", ["a", "b"]),
            ("CR LF", "{b}\r\n{a}\r\n", ["a", "b"]),
            ("mixed, last line unended", "{b}\r\n{a}\n{B}\r{aa}", ["B", "a", "aa", "b"]),
            ("empty entries", "\r\r\n\n{a}\r\n\r\n\r\n\r", ["a"]),
            ("duplicates", "{a}\n{a}\r\n{a}\r{a}", ["a"]),
            ("zero bytes, as find -print0 writes", "{b}\0{a}\0{B}\0", ["B", "a", "b"]),
            ("zero bytes mixed with line ends", "{b}\r\n\0{a}\0\r{B}", ["B", "a", "b"]),
            ("UTF-8 byte-order mark at the start", "\ufeff{b}\r\n{a}\r\n", ["a", "b"]),
            ("byte order, case-sensitive, prefix first",
             "{data}\n{b}\n{Data}\n{aa}\n{a0}\n{a}\n{B}\n", ["B", "Data", "a", "a0", "aa", "b", "data"]),
            ("a byte 0x1A ends the list", "{b}\r\n{a}\x1a{B}\r\n", ["a", "b"], "utf-8", ctrl_z),
            ("a byte 0x1A that ends the file", "{b}\r\n{a}\r\n\x1a", ["a", "b"]),
            ("UTF-16 LE, as Notepad's Unicode and PowerShell 5 save",
             "\ufeff{\u011a}\r\n{b}\r\n{\u738b}\r\n{a}\r\n", ["a", "b", "\u011a", "\u738b"],
             "utf-16-le"),
            ("UTF-16 BE, last line unended, zero units",
             "\ufeff{\u738b}\0{b}\n{\u011a}", ["b", "\u011a", "\u738b"], "utf-16-be"),
            ("UTF-16 LE ending in half a unit", "\ufeff{a}\r\n{b}", ["a", "b"], "utf-16-le",
             "The UTF-16 file list ends in half a character; that byte is not read\n", b"\x00"),
            # Without a mark (cmd /u writes none) the zero bytes would split it
            # into one-letter entries ("/", "t", ...): its line ends show it is
            # UTF-16, and it is read so, with a word.
            ("UTF-16 LE without a mark", "{b}\r\n{\u738b}\r\n{a}\r\n", ["a", "b", "\u738b"],
             "utf-16-le", "File list %s is UTF-16 text without a byte-order mark; it is read as "
             "UTF-16, little endian\n" % self.path("list.txt")),
            ("UTF-16 BE without a mark", "{b}\n{a}", ["a", "b"], "utf-16-be",
             "File list %s is UTF-16 text without a byte-order mark; it is read as UTF-16, big "
             "endian\n" % self.path("list.txt")),
        ]
        for label, text, order, *more in cases:
            encoding, err, tail = (more + ["utf-8", "", b""][len(more):])
            with self.subTest(label):
                out = self.path("record.txt")
                if os.path.exists(out):
                    os.unlink(out)
                r = self.capture(text.format(**f).encode(encoding) + tail)
                self.assertEqual((r.returncode, r.out, r.err),
                                 (0, b"", err.encode() + capture_ended(len(order), len(order))))
                if order:
                    self.assertEqual(self.read("record.txt"),
                                     record(*[(f[n].encode(), SY_ONLY_LINE) for n in order]))
                else:
                    self.assertFalse(os.path.exists(out))

    def test_list_from_a_pipe(self):
        # A list that is a pipe (a shell's process substitution) is read once,
        # whatever its encoding.
        require_native("Wine's runtime does not open a Linux pipe by its path")
        import threading
        f = self.make_files("a", "\u738b")
        fifo = self.path("list.fifo")
        for encoding, mark in (("utf-8", ""), ("utf-16-le", "\ufeff"), ("utf-16-be", "\ufeff")):
            with self.subTest(encoding):
                os.mkfifo(fifo)
                data = (mark + "{a}\n{\u738b}\n".format(**f)).encode(encoding)

                def feed():
                    with open(fifo, "wb") as fh:
                        fh.write(data)

                writer = threading.Thread(target=feed)
                writer.start()
                out = self.path("record-%s.txt" % encoding)
                r = aclferry(fifo, "-c", out)
                writer.join()
                os.unlink(fifo)
                self.assertQuiet(r, written=2)
                with open(out, "rb") as fh:
                    self.assertEqual(fh.read(), record(
                        *[(f[n].encode(), SY_ONLY_LINE) for n in ("a", "\u738b")]))

    def test_bytes_sort_unsigned_and_travel_unchanged(self):
        require_native("Wine's file functions name Linux files in UTF-8, so a Linux name that "
                       "is not UTF-8 names no file there")
        d = os.fsencode(self.path("files"))
        os.makedirs(d)
        names = [b"z", b"\xe9t\xe9", b"\x7f"]
        for n in names:
            with open(os.path.join(d, n), "wb") as fh:
                fh.write(b"x")
            arrange_sy_only(self, os.path.join(d, n))
        r = self.capture(b"\n".join(os.path.join(d, n) for n in names))
        self.assertQuiet(r)
        self.assertEqual(self.read("record.txt"), record(
            *[(os.path.join(d, n), SY_ONLY_LINE) for n in (b"z", b"\x7f", b"\xe9t\xe9")]))
        self.assertEqual(r.err, capture_ended(3, 3))

    def test_directories_and_relative_paths(self):
        self.make_files("a")
        sub = self.path("files", "sub")
        os.makedirs(sub)
        arrange_sy_only(self, sub)
        r = self.capture(b"files/a\n" + b(sub) + b"\n", cwd=self.dir)
        self.assertQuiet(r)
        # A relative entry is recorded as given: the long form of an existing path.
        self.assertEqual(self.read("record.txt"),
                         record((sub, SY_ONLY_DIR_LINE), ("files/a", SY_ONLY_LINE)))

    def test_missing_files_are_skipped_silently(self):
        # Each is passed over without a message of its own; the line that ends
        # the capture counts them.
        f = self.make_files("a")
        missing = [self.path("nothing"), self.path("no-dir", "x"), self.path("files", "a", "under-a-file")]
        r = self.capture(("\n".join(missing + [f["a"]]) + "\n").encode())
        self.assertQuiet(r, written=1, no_file=3)
        self.assertEqual(self.read("record.txt"), record((f["a"], SY_ONLY_LINE)))
        # Nothing at all to capture: the record file is not even created.
        os.unlink(self.path("record.txt"))
        r = self.capture(("\n".join(missing) + "\n").encode())
        self.assertQuiet(r, written=0, no_file=3)
        self.assertFalse(os.path.exists(self.path("record.txt")))
        for listing in (b"", b"\r\n\n\r"):
            r = self.capture(listing)
            self.assertQuiet(r, written=0)
            self.assertFalse(os.path.exists(self.path("record.txt")))

    def test_path_prefixes(self):
        f = self.make_files("a", "b", "aa", "B")
        entries = [":12345:" + f["a"], ":ab:" + f["b"], ":x", ":", ":::" + f["aa"], "::" + f["B"]]
        r = self.capture(("\n".join(entries) + "\n").encode(), cwd=self.dir)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.err, capture_ended(6, 3, 3))
        # One line per entry that begins with ":", in ascending entry order,
        # before anything is looked up; an entry without a second ":" at
        # position 2 or later is used whole (and here names no file).
        self.assertEqual(r.out, b"".join([
            b"path: :, pz -1\n",
            b"path: " + b(f["a"]) + b", pz 6\n",
            b"path: ::" + b(f["B"]) + b", pz -1\n",
            b"path: " + b(f["aa"]) + b", pz 2\n",
            b"path: " + b(f["b"]) + b", pz 3\n",
            b"path: :x, pz -1\n",
        ]))
        self.assertEqual(self.read("record.txt"), record(
            (":12345:" + f["a"], SY_ONLY_LINE),
            (":::" + f["aa"], SY_ONLY_LINE),
            (":ab:" + f["b"], SY_ONLY_LINE)))


class LargeLists(CaptureCase):
    """Lists larger than the memory that capture sorts in (64 MiB): entries of
    1 MiB that name no file fill it, so the entries go through sorted runs in
    scratch files next to the record file."""

    JUNK = 70

    def large_list(self, f):
        junk = [b"/nonexistent-%02d/" % i + b"x" * (1 << 20) for i in range(self.JUNK)]
        real = [f[n].encode() for n in ("b", "a", "c", "a", "b")]
        entries = junk[:35] + real + junk[35:] + real[:2]
        return b"\r".join(entries) + b"\r"

    def test_runs_give_the_same_records_and_leave_no_file(self):
        f = self.make_files("a", "b", "c")
        out_dir = self.path("out")
        os.makedirs(out_dir)
        r = self.capture(self.large_list(f), outfile=os.path.join(out_dir, "record.txt"),
                         timeout=600)
        self.assertEqual(r.returncode, 0)
        self.assertNotIn(b"sort", r.err)
        # The entries of 1 MiB name no file (or a path too long to be one).
        before_ended(r.err)
        self.assertRegex(r.err[-200:], rb"Capture ended\. Entries listed: 73, records written: 3, ")
        with open(os.path.join(out_dir, "record.txt"), "rb") as fh:
            self.assertEqual(fh.read(), record(*[(f[n], SY_ONLY_LINE) for n in ("a", "b", "c")]))
        self.assertEqual(os.listdir(out_dir), ["record.txt"])

    def test_full_disk_while_sorting_captures_nothing(self):
        require_root("mounting a small file system needs root")
        f = self.make_files("a", "b", "c")
        small = self.path("small")
        os.makedirs(small)
        # A 1 MiB file system holds the record file, so the first run cannot
        # be written. It is mounted where the Wine server too sees it (the
        # server opens the files of Wine programs in its own mount namespace).
        p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", small],
                           stderr=subprocess.PIPE)
        if p.returncode != 0:
            raise missing("cannot mount a tmpfs: %r" % p.stderr)
        self.addCleanup(subprocess.run, ["umount", "-l", small])
        out = self.write(os.path.join("small", "record.txt"), b"kept\r\n")
        r = self.capture(self.large_list(f), outfile=out, timeout=600)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.err.count(b"Failed to sort"), 1, r.err[-500:])
        self.assertIn(b"Failed to sort the file list in a temporary file in %s: " % small.encode(),
                      r.err)
        # Wine's runtime gives EINVAL (22) for a full disk where Windows and
        # Linux give ENOSPC (28).
        ending = b" (error 22); nothing was captured\n" if IS_WINE else \
            b": No space left on device (error 28); nothing was captured\n"
        self.assertTrue(before_ended(r.err).endswith(ending), r.err[-300:])
        # No entry came out of the sort: all of them, duplicates too, are
        # counted as not captured.
        self.assertTrue(r.err.endswith(capture_ended(77, 0, 0, 77)), r.err[-300:])
        self.assertEqual(os.listdir(small), ["record.txt"])
        self.assertEqual(self.read(os.path.join("small", "record.txt")), b"kept\r\n")


class RecordFile(CaptureCase):
    def test_appended_never_rewritten(self):
        f = self.make_files("a", "b")
        earlier = b"Fname: /elsewhere/x\r\nSecurity: D:(A;;FA;;;Well-Known-Sid_WD)\r\nanything else\r\n"
        self.write("record.txt", earlier)
        listing = ("%s\n%s\n" % (f["b"], f["a"])).encode()
        ours = record((f["a"], SY_ONLY_LINE), (f["b"], SY_ONLY_LINE))
        self.assertQuiet(self.capture(listing), written=2)
        self.assertEqual(self.read("record.txt"), earlier + ours)
        self.assertQuiet(self.capture(listing), written=2)
        self.assertEqual(self.read("record.txt"), earlier + ours + ours)

    def test_unended_last_line_is_ended_first(self):
        # A record file that ends inside a line (a copy cut short): the torn
        # line is marked as cut with a "(" and ended, and the new record starts
        # on a line of its own, never continuing the torn one.
        f = self.make_files("a")
        for torn in (b"Fname: /elsewhere/x\r\nSecurity: D:(A;;FA;;;Well-Known-Sid_WD)(A;;F",
                     b"Fname: /elsewhere/x\r\nSecurity: D:(A;;FA;;;Well-Known-Sid_WD)"):
            with self.subTest(torn=torn):
                self.write("record.txt", torn)
                r = self.capture(b(f["a"]))
                self.assertEqual((r.returncode, r.out, r.err), (0, b"", b(
                    "Record file %s ended inside a line; that line is marked incomplete\n"
                    % self.path("record.txt")) + capture_ended(1, 1)))
                self.assertEqual(self.read("record.txt"),
                                 torn + b"(\r\n" + record((f["a"], SY_ONLY_LINE)))

    def test_final_ctrl_z_is_removed_before_appending(self):
        f = self.make_files("a")
        self.write("record.txt", b"Fname: /elsewhere/x\r\n\x1a")
        self.assertQuiet(self.capture(b(f["a"])), written=1)
        self.assertEqual(self.read("record.txt"),
                         b"Fname: /elsewhere/x\r\n" + record((f["a"], SY_ONLY_LINE)))

    def test_record_file_that_cannot_be_opened(self):
        f = self.make_files("a", "b")
        os.makedirs(self.path("a-folder"))
        listing = ("%s\n%s\n%s\n" % (f["a"], self.path("missing"), f["b"])).encode()
        for label, out in (("folder missing", self.path("no-such-folder", "record.txt")),
                           ("a folder", self.path("a-folder"))):
            with self.subTest(label):
                r = self.capture(listing, outfile=out)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.out, b"")
                # One message, at the first file that exists; the rest of the
                # list is not tried.
                self.assertEqual(r.err, b"Failed to open file " + b(out) +
                                 b" for record; nothing was captured\n" + capture_ended(3, 0, 0, 3))
        self.assertFalse(os.path.exists(self.path("no-such-folder")))
        self.assertEqual(os.listdir(self.path("a-folder")), [])


# Accounts of the machine that captures (native build, through nss_wrapper).
USERS = [("alice", 2001, 2001), ("bob", 2002, 2002), ("j\u00fcrgen", 2003, 2003),
         ("svc(old)", 2004, 2004), ("\u0142ukasz", 2005, 2005), ("semi;colon", 2006, 2006),
         ("par)en", 2007, 2007), ("Well-Known-Sid_x", 2008, 2008)]
GROUPS = [("alice", 2001, []), ("staff", 3001, ["alice"]), ("devs", 3002, ["bob"])]


def nss_machine(folder):
    # nss_wrapper reads names as UTF-8, which is how the platform passes them on.
    m = Machine(folder, [], [])
    with open(m.passwd, "w", encoding="utf-8") as fh:
        for name, uid, gid in USERS:
            fh.write("%s:x:%d:%d::/nonexistent:/bin/false\n" % (name, uid, gid))
    with open(m.group, "w", encoding="utf-8") as fh:
        for name, gid, members in GROUPS:
            fh.write("%s:x:%d:%s\n" % (name, gid, ",".join(members)))
    return m


class NativeSecurityLines(CaptureCase):
    """The named security string for DACLs arranged with aclferry-dacl, names from
    nss_wrapper accounts."""

    def setUp(self):
        super().setUp()
        require_native("uses nss_wrapper accounts and DACLs stored by the native build")
        need_native_dacls()
        self.machine = nss_machine(self.path("machine"))

    def check(self, cases, directory=False):
        for sddl, line, err in cases:
            with self.subTest(sddl):
                p = self.path("t", "d" if directory else "f")
                if directory:
                    os.makedirs(p, exist_ok=True)
                else:
                    self.write("t/f", b"x")
                set_dacl(self, p, sddl)
                out = self.path("record.txt")
                if os.path.exists(out):
                    os.unlink(out)
                r = self.capture(b(p), env=self.machine.env())
                self.assertEqual((r.returncode, r.out), (0, b""))
                self.assertEqual(r.err, b(err.replace("{path}", p)) + capture_ended(1, 1))
                self.assertEqual(self.read("record.txt"), record((p, as_set(line))))

    def test_aliases_well_known_sids_users_and_groups(self):
        self.check([
            ("D:(A;;FA;;;BA)", "D:(A;;FA;;;%sBA)" % WK, ""),
            ("D:(A;;FA;;;S-1-5-32-544)(A;;FR;;;S-1-1-0)",
             "D:(A;;FA;;;%sBA)(A;;FR;;;%sWD)" % (WK, WK), ""),
            ("D:(A;;FR;;;S-1-5-1)(A;;FX;;;S-1-3-2)(A;;FW;;;S-1-2-0)",
             "D:(A;;FR;;;%sS-1-5-1)(A;;FX;;;%sS-1-3-2)(A;;FW;;;%sS-1-2-0)" % (WK, WK, WK), ""),
            ("D:(A;;FA;;;S-1-22-1-2001)", "D:(A;;FA;;;alice)", ""),
            # A group travels with its domain.
            ("D:(A;;FR;;;S-1-22-2-3001)", "D:(A;;FR;;;Unix Group\\staff)", ""),
            # A group that shares its name with a user is named with its
            # domain, so that it comes back as the group.
            ("D:(A;;FR;;;S-1-22-2-2001)(A;;FA;;;S-1-22-1-2001)",
             "D:(A;;FR;;;Unix Group\\alice)(A;;FA;;;alice)", ""),
            ("D:P(D;;0x1200a9;;;S-1-22-1-2002)(A;;FA;;;S-1-22-2-3002)(A;;FR;;;WD)",
             "D:P(D;;0x1200a9;;;bob)(A;;FA;;;Unix Group\\devs)(A;;FR;;;%sWD)" % WK, ""),
            ("D:(A;OICINPIO;FA;;;S-1-22-1-2001)",
             "D:(A;OICINPIO;FA;;;alice)", ""),
        ])

    def test_names_that_travel_and_names_that_cannot(self):
        self.check([
            # Names are stored as UTF-8, within Windows-1252's range or not.
            ("D:(A;;FA;;;S-1-22-1-2003)", "D:(A;;FA;;;j\u00fcrgen)".encode("utf-8"), ""),
            ("D:(A;;FA;;;S-1-22-1-2005)", "D:(A;;FA;;;\u0142ukasz)".encode("utf-8"), ""),
            # A name ending in ")" is read back whole.
            ("D:(A;;FA;;;S-1-22-1-2004)(A;;FR;;;WD)",
             "D:(A;;FA;;;svc(old))(A;;FR;;;%sWD)" % WK, ""),
        ] + [
            ("D:(A;;FA;;;S-1-22-1-%d)(A;;FR;;;WD)" % uid,
             "D:(A;;FA;;;%sS-1-22-1-%d)(A;;FR;;;%sWD)" % (WK, uid, WK),
             "Account name of SID S-1-22-1-%d cannot be stored; its SID is recorded for {path}\n"
             % uid)
            # A ";"; a ")" before the end; the SID token's own prefix.
            for uid in (2006, 2007, 2008)
        ])

    def test_sid_without_a_name(self):
        self.check([
            ("D:(A;;FA;;;S-1-22-1-9999)(A;;FR;;;S-1-5-21-1-2-3-1001)",
             "D:(A;;FA;;;%sS-1-22-1-9999)(A;;FR;;;%sS-1-5-21-1-2-3-1001)" % (WK, WK),
             "LookupAccountSidW failed. GetLastError returned: 1332 for {path}\n"
             "No account name for SID S-1-22-1-9999; its SID is recorded for {path}\n"
             "LookupAccountSidW failed. GetLastError returned: 1332 for {path}\n"
             "No account name for SID S-1-5-21-1-2-3-1001; its SID is recorded for {path}\n"),
        ])

    def test_stored_descriptor_that_is_not_valid(self):
        # The file is reported and skipped; the others are captured.
        bad, good = self.write("t/bad", b"x"), self.write("t/good", b"x")
        set_dacl(self, good, "D:(A;;FA;;;S-1-22-1-2001)")
        for value in (b"\x07\x00\x07\x00garbage", b"\x01\x00\x01\x00\x00\x00\x02\x00\x01\x00"):
            with self.subTest(value=value):
                write_ntacl(bad, value)
                out = self.path("record.txt")
                if os.path.exists(out):
                    os.unlink(out)
                r = self.capture(("%s\n%s\n" % (bad, good)).encode(), env=self.machine.env())
                self.assertEqual((r.returncode, r.out), (0, b""))
                self.assertRegex(r.err, rb"^GetNamedSecurityInfo Error 13(36|38) for %s\n%s$"
                                 % (re.escape(b(bad)), re.escape(capture_ended(2, 1, 0, 1))))
                self.assertEqual(self.read("record.txt"), record((good, as_set("D:(A;;FA;;;alice)"))))

    def test_dacls_without_aces(self):
        # Each is written as it stands, so restore tells "nobody" from "everybody".
        self.check([
            ("D:P", "D:P", ""),
            ("D:", "D:", ""),
            ("D:NO_ACCESS_CONTROL", "D:NO_ACCESS_CONTROL", ""),
        ])

    def test_directory_protected_and_auto_inherited(self):
        # The descriptor is written directly, control bits and all, so the
        # arrangement does not rest on the platform code under test.
        d = self.path("Quarterly Reports")
        os.makedirs(d)
        write_ntacl(d, ntacl_v1(SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED, [
            (0, 3, 0x1F01FF, "S-1-5-18"),
            (0, 3, 0x1F01FF, "S-1-5-32-544"),
            (0, 3, 0x120089, "S-1-22-1-2001"),
        ]))
        r = self.capture(b(d), env=self.machine.env())
        self.assertQuiet(r, written=1)
        self.assertEqual(self.read("record.txt"), record((d, (
            "D:PAI(A;OICI;FA;;;%sSY)(A;OICI;FA;;;%sBA)(A;OICI;FR;;;alice)" % (WK, WK)))))


SHORT_NAME_SOURCE = r"""
#include <windows.h>
#include <stdio.h>
/* Prints the short (8.3) form of a path. */
int main(int argc, char** argv) {
    char buf[4096];
    DWORD n = argc == 2 ? GetShortPathNameA(argv[1], buf, sizeof buf) : 0;
    if (n == 0 || n >= sizeof buf) {
        fprintf(stderr, "error %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    printf("%s\n", buf);
    return 0;
}
"""


class WineShortNames(CaptureCase):
    """Windows has short names; the Fname line carries the long form of the
    path that the list names in short form. Under Wine, which makes short
    names for long ones, with both Windows and Linux path forms."""

    def test_short_names_recorded_in_long_form(self):
        if not IS_WINE:
            self.skipTest("Linux has no short names: the native build records paths as they are")
        cc = shutil.which("x86_64-w64-mingw32-gcc")
        if cc is None:
            raise missing("x86_64-w64-mingw32-gcc is needed to build the short-name helper")
        src = self.write("shortname.c", SHORT_NAME_SOURCE)
        helper = self.path("shortname.exe")
        subprocess.run([cc, "-O1", "-o", helper, src], check=True)

        folder = self.path("Quarterly Reports")
        os.makedirs(folder)
        figures = self.write(os.path.join("Quarterly Reports", "figures of the year.txt"), b"x")
        arrange_sy_only(self, folder)
        arrange_sy_only(self, figures)
        win_folder = "Z:" + folder.replace("/", "\\")
        win_figures = "Z:" + figures.replace("/", "\\")

        def short(path):
            r = run(helper, [path])
            self.assertEqual(r.returncode, 0, r)
            return r.out.decode().rstrip("\n")

        entries = [short(win_folder), short(win_figures), ":12345:" + short(figures)]
        for e in entries:
            self.assertIn("~", e)
        r = self.capture(("\r\n".join(entries) + "\r\n").encode())
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.err, capture_ended(3, 3))
        self.assertEqual(r.out, b"path: " + b(short(figures)) + b", pz 6\n")
        self.assertEqual(self.read("record.txt"), record(
            (":12345:" + figures, SY_ONLY_LINE),
            (win_folder, SY_ONLY_DIR_LINE),
            (win_figures, SY_ONLY_LINE)))


# What Wine 8.0 reports for a file of each mode owned by the user running it:
# SYSTEM, then the owner and Everyone from the mode bits; never P or AI.
WINE_MODE_DACLS = [
    (0o000, False, "D:(A;;FA;;;{SY})"),
    (0o600, False, "D:(A;;FA;;;{SY})(A;;FA;;;{OWNER})"),
    (0o644, False, "D:(A;;FA;;;{SY})(A;;FA;;;{OWNER})(A;;0x1200a9;;;{WD})"),
    (0o606, False, "D:(A;;FA;;;{SY})(A;;FA;;;{OWNER})(A;;0x1301ff;;;{WD})"),
    (0o400, False, "D:(A;;FA;;;{SY})(A;;0x1e00a9;;;{OWNER})"),
    (0o755, True, "D:(A;OICI;FA;;;{SY})(A;OICI;FA;;;{OWNER})(A;OICI;0x1200a9;;;{WD})"),
    (0o000, True, "D:(A;OICI;FA;;;{SY})"),
]


class WineModes(CaptureCase):
    def test_capture_of_the_dacl_wine_reports(self):
        if not IS_WINE:
            self.skipTest("Wine's DACLs made from mode bits; the native build's own are "
                          "checked through aclferry-dacl")
        # Wine names its user after the Unix user; the name is not well known.
        owner = pwd.getpwuid(os.getuid()).pw_name
        for mode, directory, text in WINE_MODE_DACLS:
            with self.subTest(mode=oct(mode), directory=directory):
                p = self.path("m%o%s" % (mode, "d" if directory else "f"))
                if directory:
                    os.makedirs(p)
                else:
                    self.write(os.path.basename(p), b"x")
                os.chmod(p, mode)
                out = self.path("record.txt")
                if os.path.exists(out):
                    os.unlink(out)
                r = self.capture(b(p))
                self.assertQuiet(r, written=1)
                line = text.format(SY=WK + "SY", WD=WK + "WD", OWNER=owner)
                self.assertEqual(self.read("record.txt"), record((p, as_set(line))))


if __name__ == "__main__":
    unittest.main()
