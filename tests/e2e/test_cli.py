"""The command line of the real binary: usage line, the fixed order of the four
tests, conversion failures, exit status 0 on every path."""

import unittest

from harness import TempDirTestCase, aclferry

USAGE = b"usage: aclferry {<flist> -c <outfile>|<infile> -a|-p <uname>|<user> -g <sid>}\n"


class CommandLine(TempDirTestCase):
    def test_usage_and_silent_non_matches(self):
        cases = [
            ([], USAGE),
            (["only"], USAGE),
            (["-p"], USAGE),
            (["a", "b"], b""),
            (["list.txt", "-C", "out.txt"], b""),
            (["rec.txt", "-A"], b""),
            (["list.txt", "-c"], USAGE),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                r = aclferry(*args, cwd=self.dir)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.out, out)
                self.assertEqual(r.err, b"")

    def test_missing_inputs_are_silent(self):
        # A missing file list or record file: no output, nothing created.
        r = aclferry(self.path("no-list"), "-c", self.path("out.txt"))
        self.assertEqual((r.returncode, r.out, r.err), (0, b"", b""))
        r = aclferry(self.path("no-record"), "-a")
        self.assertEqual((r.returncode, r.out, r.err), (0, b"", b""))
        self.assertEqual(sorted(__import__("os").listdir(self.dir)), [])


if __name__ == "__main__":
    unittest.main()
