"""The command line of the real binary: usage line, help and version, the fixed
order of the four tests, conversion failures, exit status 0 on every path."""

import os
import re
import unittest

from harness import IS_WINE, NATIVE_ACLFERRY, SOURCE_DIR, TempDirTestCase, aclferry, run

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
            # Help and version words that do not stand alone, and near misses.
            (["--help", "x"], USAGE),
            (["x", "--help"], USAGE),
            (["--version", "x"], USAGE),
            (["-H"], USAGE),
            (["-help"], USAGE),
            (["/h"], USAGE),
            (["-v"], USAGE),
            (["--Version"], USAGE),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                r = aclferry(*args, cwd=self.dir)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.out, out)
                self.assertEqual(r.err, b"")

    def test_help_alone_shows_usage_and_the_modes(self):
        outputs = {}
        for ask in ("-h", "--help", "/?"):
            with self.subTest(ask):
                r = aclferry(ask, cwd=self.dir)
                self.assertEqual((r.returncode, r.err), (0, b""))
                outputs[ask] = r.out
        self.assertEqual(len(set(outputs.values())), 1, outputs)
        out = outputs["-h"]
        self.assertTrue(out.startswith(USAGE + b"\n"), out)
        # One line for each mode and each request, in the usage line's order.
        forms = [b"<flist> -c <outfile>", b"<infile> -a", b"-p <uname>", b"<user> -g <sid>",
                 b"-h, --help, /?", b"--version"]
        starts = [l.split(b"  ")[1] for l in out.split(b"\n") if l.startswith(b"  <") or
                  l.startswith(b"  -")]
        self.assertEqual(starts, forms)
        self.assertTrue(all(len(l) <= 80 for l in out.split(b"\n")), out)
        self.assertEqual(os.listdir(self.dir), [])
        if IS_WINE and os.path.exists(NATIVE_ACLFERRY):
            # Both builds print the same help (Wine's CR LF read as LF).
            native = run(NATIVE_ACLFERRY, ["--help"], wine=False)
            self.assertEqual(native.out, out)

    def test_version_alone_shows_the_project_version(self):
        with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
            version = re.search(r"project\(aclferry\s+VERSION\s+([0-9.]+)", f.read()).group(1)
        r = aclferry("--version", cwd=self.dir)
        self.assertEqual((r.returncode, r.out, r.err),
                         (0, b"aclferry " + version.encode() + b"\n", b""))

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
