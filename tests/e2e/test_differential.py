"""The two builds side by side: on cases whose outcome depends neither on the
account database nor on where file security is kept (the command line, file
lists and prefixes, reading and echoing records, the messages for missing
files and malformed records), aclferry.exe under Wine and the native aclferry
must write the same record files, the same standard output and the same
standard error, byte for byte (once the CR LF that the Windows runtime writes
on its standard streams is read as LF).

Both builds read and write UTF-8, so names and paths outside ASCII compare
alike too: within Windows-1252's range and beyond it, in file lists saved as
UTF-8 or UTF-16, in records, and account names (stand-in accounts of the same
names: the user Wine names after $USER, nss_wrapper users natively). By design
they differ on a Fname line that is not UTF-8: natively a path is the file
system's exact bytes, while the Windows build reads such a line in the
machine's legacy ANSI code page (Windows-1252 under Wine).

Runs under the Windows build; the native binary comes from NATIVE_ACLFERRY_BIN.
"""

import os
import shutil
import tempfile
import unittest

from harness import (ACLFERRY, IS_ROOT, IS_WINE, NATIVE_ACLFERRY, Machine, capture_ended, missing,
                     restore_ended, run)
from records import WK, ntacl_v1, record, write_ntacl

DENY = "D:P(D;;FA;;;{0}WD)(A;;FA;;;{0}WD)".format(WK)

# Names outside ASCII: within Windows-1252's range (its 0x80..0x9F row too)
# and beyond it, up to a character beyond 16 bits.
UNICODE_NAMES = ["caf\u00e9", "\u20acuro", "\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac",
                 "\u738b\u82b3", "smile\U0001F600"]


def u8(text):
    return text.encode("utf-8")


def snapshot(folder):
    """Every file under folder with its bytes, and every folder."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for d in dirs:
            found[os.path.relpath(os.path.join(root, d), folder) + "/"] = None
        for f in files:
            p = os.path.join(root, f)
            with open(p, "rb") as fh:
                found[os.path.relpath(p, folder)] = fh.read()
    return found


class BothBuilds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not IS_WINE:
            raise unittest.SkipTest("compares the Windows build under Wine with the native "
                                    "build; runs in the mingw preset")
        if not NATIVE_ACLFERRY or not os.path.isfile(NATIVE_ACLFERRY):
            raise missing("the native build's aclferry is missing (NATIVE_ACLFERRY_BIN=%r); "
                                    "build the native preset first" % NATIVE_ACLFERRY)

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="aclferry-diff-")
        self.addCleanup(shutil.rmtree, self.base, True)
        self.work = os.path.join(self.base, "w")

    def compare(self, files, args, arrange=None, env=None):
        """Runs args (a function of the work folder) in a work folder holding
        files ({relative path: bytes, or a function of the work folder giving
        bytes}), once per build, and compares everything both runs leave.
        arrange(work folder, wine) prepares the files further for one build;
        env(wine) gives the environment of one build's run."""
        seen = []
        for wine, binary in ((True, ACLFERRY), (False, NATIVE_ACLFERRY)):
            shutil.rmtree(self.work, ignore_errors=True)
            os.makedirs(self.work)
            for rel, data in files.items():
                p = os.path.join(self.work, rel)
                os.makedirs(os.path.dirname(p), exist_ok=True)
                with open(p, "wb") as fh:
                    fh.write(data(self.work) if callable(data) else data)
            if arrange is not None:
                arrange(self.work, wine)
            r = run(binary, args(self.work), cwd=self.work, wine=wine,
                    env=env(wine) if env is not None else None)
            seen.append({"status": r.returncode, "stdout": r.out, "stderr": r.err,
                         "files": snapshot(self.work)})
        self.assertSame(seen[0], seen[1])
        return seen[0]

    def assertSame(self, wine, native):
        """Names the first difference briefly (a full diff of long outputs
        would take minutes)."""
        for key in ("status", "stdout", "stderr"):
            self.assertSameBytes(key, wine[key], native[key])
        self.assertEqual(sorted(wine["files"]), sorted(native["files"]), "files left behind")
        for name in wine["files"]:
            self.assertSameBytes(name, wine["files"][name], native["files"][name])

    def assertSameBytes(self, what, wine, native):
        if wine == native:
            return
        if not isinstance(wine, bytes) or not isinstance(native, bytes):
            self.fail("%s: Windows build %r, native build %r" % (what, wine, native))
        at = next((i for i, (x, y) in enumerate(zip(wine, native)) if x != y),
                  min(len(wine), len(native)))
        start = max(0, at - 120)
        self.fail("%s differs at byte %d (lengths %d and %d):\n  Windows build: %r\n"
                  "  native build:  %r" % (what, at, len(wine), len(native),
                                           wine[start:at + 120], native[start:at + 120]))

    def test_command_lines(self):
        for args in ([], ["only"], ["-p"], ["a", "b"], ["list.txt", "-C", "out.txt"],
                     ["rec.txt", "-A"], ["list.txt", "-c"], ["--a", "-a"], ["x", "-a "],
                     ["no-list", "-c", "out.txt"], ["no-record", "-a"],
                     ["list.txt", "-c", "out.txt", "extra"], ["-a", "-a"]):
            with self.subTest(args=args):
                self.compare({}, lambda w, args=args: args)

    def test_file_lists_of_missing_files(self):
        lists = {
            "lone CR": b"b\ra\rb\r",
            "LF and CR LF": b"zz/b\r\nzz/a\n\n\r\n",
            "prefixes": b":12345:/no/such/x\n:ab:missing\n:x\n:\n:::y\n::z",
            "absolute, in a missing folder": lambda w: ("%s/nothing\n%s/no-dir/x\n" % (w, w)).encode(),
            "UTF-8 names": u8("\n".join(UNICODE_NAMES) + "\n:\u00e9\u738b:x\n"),
            "UTF-16 LE names": ("\ufeff" + "\r\n".join(UNICODE_NAMES)).encode("utf-16-le"),
            "UTF-16 BE names": ("\ufeff" + "\n".join(UNICODE_NAMES)).encode("utf-16-be"),
            "empty": b"",
            "blank lines only": b"\r\n\r\n\n\r",
        }
        for label, data in lists.items():
            with self.subTest(label):
                seen = self.compare({"list.txt": data}, lambda w: ["list.txt", "-c", "out.txt"])
                self.assertNotIn("out.txt", seen["files"])

    def need_native_dacls(self):
        if not IS_ROOT:
            raise missing("setting a DACL natively writes security.NTACL, which needs root")

    def test_capture_of_files_whose_dacl_both_builds_see_alike(self):
        # SYSTEM alone: natively written to security.NTACL, under Wine what
        # Wine reports for mode 000. Everything else (order, prefixes, line
        # ends, long paths) is the tool's own.
        self.need_native_dacls()
        names = ["b", "a", "B", "dir", "dir/x"]
        files = {n: n.encode() for n in names if n != "dir"}

        def arrange(work, wine):
            for n in names:
                p = os.path.join(work, n)
                if wine:
                    os.chmod(p, 0)
                else:
                    # Written directly: a DACL set through the native platform
                    # is marked auto-inherited, as on Windows, and Wine's is not.
                    flags = 3 if os.path.isdir(p) else 0
                    write_ntacl(p, ntacl_v1(0, [(0, flags, 0x1F01FF, "S-1-5-18")]))

        listing = lambda w: ("b\r\n%s/a\n:12345:%s/B\r:ab:dir\n\ndir/x\nb\n%s/dir/\n"
                             % (w, w, w)).encode()
        files["list.txt"] = listing
        seen = self.compare(files, lambda w: ["list.txt", "-c", "out.txt"], arrange)
        self.assertEqual(seen["stderr"], capture_ended(6, 6))
        self.assertEqual(seen["files"]["out.txt"].count(b"Fname: "), 6)

    def test_capture_of_unicode_names_and_accounts(self):
        # Files named in any script, in folders named so too, listed in UTF-8
        # and in UTF-16; their DACL names SYSTEM and one user whose name is
        # outside ASCII: under Wine the owner of a file of mode 600 (Wine names
        # the user after $USER), natively an nss_wrapper user of that name.
        self.need_native_dacls()
        folders = ["", "\u00e9t\u00e9/", "\u738b/"]
        names = [f + n for f in folders for n in UNICODE_NAMES]
        accounts = ["j\u00fcrgen", "\u20acuro", "\u738b\u82b3", "smile\U0001F600"]
        for i, user in enumerate(accounts):
            machine = Machine(os.path.join(self.base, "machine%d" % i), [(user, 5801, 5801)], [])

            def arrange(work, wine):
                for n in names:
                    p = os.path.join(work, "t", n)
                    if wine:
                        os.chmod(p, 0o600)
                    else:
                        # Written directly, as Wine's is not marked auto-inherited.
                        write_ntacl(p, ntacl_v1(0, [(0, 0, 0x1F01FF, "S-1-5-18"),
                                                    (0, 0, 0x1F01FF, "S-1-22-1-5801")]))

            files = {os.path.join("t", n): u8(n) for n in names}
            for encoding in ("utf-8", "utf-16-le", "utf-16-be"):
                with self.subTest(user=user, encoding=encoding):
                    mark = "" if encoding == "utf-8" else "\ufeff"
                    files["list.txt"] = lambda w, mark=mark, encoding=encoding: (
                        mark + "".join("%s/t/%s\r\n" % (w, n) for n in names)).encode(encoding)
                    env = lambda wine, machine=machine, user=user: (
                        {"USER": user} if wine else machine.env())
                    seen = self.compare(files, lambda w: ["list.txt", "-c", "out.txt"], arrange,
                                        env)
                    self.assertEqual(seen["stderr"], capture_ended(len(names), len(names)))
                    self.assertEqual(seen["files"]["out.txt"].count(
                        u8("(A;;FA;;;%s)\r\n" % user)), len(names))

    def test_records_echoed_and_malformed_lines(self):
        def rec(w):
            missing, in_missing = w + "/missing", w + "/no-dir/x"
            return b"".join([
                record((missing, DENY), (in_missing, DENY)),
                b"junk\r\n fname: x\r\nFname:y\r\n\r\nsecurity: D:\r\n",
                record((":12345:" + missing, DENY), (":ab:" + missing, DENY), (":::" + missing, DENY)),
                b"Fname: " + missing.encode() + b"\r\n",
                b"Security: \r\n",
                b"Security: D:P(D;;FA;;;" + WK.encode() + b"WD)(A;;F\r\n",
                b"Security: D:P(D;;FA;;;" + WK.encode() + b")\r\n",
                b"Security: D:P(D;;FA;;;" + WK.encode() + b"QQ)\r\n",
                b"Security: D:NO_ACCESS_CONTROL\r\n",
                b"Security: D:(A;;FA;;;" + WK.encode() + b"WD)  trailing text\r\n",
                b"Security: D:P" + ("(A;;FA;;;%sSY)" % WK).encode() * 700 + b"\r\n",
                b"Fname: " + missing.encode() + b"\x00after a zero byte\r\n",
                b"Security: " + DENY.encode() + b"\r\n",
                u8("Fname: %s/%s\r\nSecurity: " % (missing, " ".join(UNICODE_NAMES))) + DENY.encode()
                + b"\r\n",
                u8("Fname: %s\r\nSecurity: D:(A;;FA;;;%sWD)(A;;FR;;;%s)\r\n"
                   % (missing, WK, "\u03a9mega\u2603\U0001F600")),
                b"Fname: " + missing.encode() + b"\r\nSecurity: " + DENY.encode(),
            ])
        for label, tail in (("ends unended", b""), ("ends at 0x1A", b"\r\n\x1aFname: hidden\r\n")):
            with self.subTest(label):
                seen = self.compare({"record.txt": lambda w, tail=tail: rec(w) + tail},
                                    lambda w: ["record.txt", "-a"])
                self.assertIn(b"SetNamedSecurityInfo Error 2 for ", seen["stderr"])
                self.assertIn(b"SetNamedSecurityInfo Error 3 for ", seen["stderr"])
                self.assertNotIn(b"hidden", seen["stderr"])

    def test_legacy_list_entries_differ_by_design(self):
        # A list entry that is not UTF-8: natively the file system's exact
        # bytes; the Windows build reads it in the machine's ANSI code page
        # (Windows-1252 under Wine), as such record lines, so a tag of two
        # such characters ends two bytes later there.
        data = b"caf\xe9\n\xff\xfe\n:\xe9\xe9:x\n"
        seen = []
        for wine, binary in ((True, ACLFERRY), (False, NATIVE_ACLFERRY)):
            os.makedirs(self.work, exist_ok=True)
            with open(os.path.join(self.work, "list.txt"), "wb") as fh:
                fh.write(data)
            seen.append(run(binary, ["list.txt", "-c", "out.txt"], cwd=self.work, wine=wine))
            self.assertFalse(os.path.exists(os.path.join(self.work, "out.txt")))
        for wine, r in zip((True, False), seen):
            self.assertEqual((r.returncode, r.out, r.err),
                             (0, b"path: x, pz %d\n" % (5 if wine else 3), capture_ended(3, 0, 3)))

    def test_legacy_fname_lines_differ_by_design(self):
        # A Fname line that is not UTF-8: natively the path's exact bytes, in
        # the Windows build the line read as Windows-1252, valid UTF-8 in it
        # included.
        missing = os.path.join(self.base, "none")
        name = missing.encode() + b"/\xe2\x82\xacuro \xe9 \xff"
        data = b"Fname: " + name + b"\r\nSecurity: " + DENY.encode() + b"\r\n"
        seen = []
        for wine, binary in ((True, ACLFERRY), (False, NATIVE_ACLFERRY)):
            os.makedirs(self.work, exist_ok=True)
            with open(os.path.join(self.work, "record.txt"), "wb") as fh:
                fh.write(data)
            seen.append(run(binary, ["record.txt", "-a"], cwd=self.work, wine=wine))
        shown = {True: name.decode("cp1252").encode("utf-8"), False: name}
        for wine, r in zip((True, False), seen):
            self.assertEqual((r.returncode, r.out), (0, b""))
            self.assertEqual(r.err, b"Line: Fname: " + shown[wine] + b"\nLine: Security: "
                             + DENY.encode() + b"\nSetNamedSecurityInfo Error 3 for "
                             + shown[wine] + b"\n" + restore_ended(1, 0))


if __name__ == "__main__":
    unittest.main()
