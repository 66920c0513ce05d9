"""The command line of the real binary: usage line, the fixed order of the four
tests, conversion failures, exit status 0 on every path."""

import os
import unittest

from harness import TempDirTestCase, aclferry

USAGE = b"usage: aclferry {<flist> -c <outfile>|<infile> -a|-p <uname>|<user> -g <sid>}\n"


class CommandLine(TempDirTestCase):
    def test_usage_for_command_lines_that_select_no_mode(self):
        # A typo must not pass for a finished job: whatever selects no mode
        # shows the usage, as too few arguments do.
        cases = [
            ([], USAGE),
            (["only"], USAGE),
            (["-p"], USAGE),
            (["a", "b"], USAGE),
            (["list.txt", "-C", "out.txt"], USAGE),
            (["rec.txt", "-A"], USAGE),
            (["-a", "rec.txt"], USAGE),
            (["list.txt", "-c"], USAGE),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                r = aclferry(*args, cwd=self.dir)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.out, out)
                self.assertEqual(r.err, b"")

    def test_inputs_that_cannot_be_opened_are_reported(self):
        # A missing file list or record file, or a directory given as one: one
        # line naming it, and nothing created.
        os.mkdir(self.path("folder"))
        for name in ("no-such-file", "folder"):
            with self.subTest(name):
                given = self.path(name)
                r = aclferry(given, "-c", self.path("out.txt"))
                self.assertEqual((r.returncode, r.out, r.err),
                                 (0, b"", b"Cannot open the file list %s; nothing is captured\n"
                                  % given.encode()))
                r = aclferry(given, "-a")
                self.assertEqual((r.returncode, r.out, r.err),
                                 (0, b"", b"Cannot open the record file %s; nothing is restored\n"
                                  % given.encode()))
        self.assertEqual(sorted(os.listdir(self.dir)), ["folder"])


if __name__ == "__main__":
    unittest.main()
