"""Names and paths outside ASCII. Natively, where the narrow text is UTF-8:
accounts named in any script travel by name and work with -p and -g; file names
are carried as their exact bytes, UTF-8 or not, and echoed as they are. Under
Wine, where the manifest makes the process code page UTF-8: files named in any
script are captured and restored, and account names are written in UTF-8. On
both, a record that an older Windows build wrote on a Windows-1252 machine
restores by name.

fixtures/record-windows-1252.txt was written by the Windows build (mingw
preset) under Wine 8.0 before its manifest asked for the UTF-8 code page, which names the user running it after $USER, with a
Wine prefix of its own:
    mkdir w; printf x > w/plain.txt; printf y > w/café.txt; chmod 600 w/*
    printf 'w/plain.txt\\n' > list.txt; printf 'w/caf\\xe9.txt\\n' > list2.txt
    USER=jürgen wine aclferry.exe list.txt -c record-windows-1252.txt
    USER=Søren wine aclferry.exe list2.txt -c record-windows-1252.txt
so its names (j\\xfcrgen, S\\xf8ren) and its second path (w/caf\\xe9.txt) are
Windows-1252 bytes."""

import os
import unittest

from harness import (ACLFERRY, ACLFERRY_DACL, IS_WINE, SOURCE_DIR, Machine, TempDirTestCase,
                     aclferry, capture_ended, missing, require_native, restore_ended)
from records import WK, as_set, echo, get_dacl, need_native_dacls, record, set_dacl, split_dacl
from test_admin import PrivateEtc, group_members, shadow_fields, unshare_problem

# Users, each with a group of its own name, and one more group; the ids of
# the machine that captures (a private /etc) and of the one that restores
# (nss_wrapper).
NAMES = ["j\u00fcrgen", "S\u00f8ren", "\u738b\u82b3", "smile\U0001F600"]
GREEK = "\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac"
A_FIRST, B_FIRST = 47501, 5501
A_GREEK, B_GREEK = 47610, 5610

FRESH = "D:(A;;FA;;;SY)"


def u8(text):
    return text.encode("utf-8")


def a_sid(kind, i):
    return "S-1-22-%d-%d" % (kind, A_FIRST + i)


# Relative path, DACL on the capturing machine, the named security string, and
# the ACEs expected where it is restored.
TREE = [
    ("t/one", "D:(A;;FA;;;%s)(A;;FR;;;%s)" % (a_sid(1, 0), a_sid(2, 1)),
     "D:(A;;FA;;;%s)(A;;FR;;;Unix Group\\%s)" % (NAMES[0], NAMES[1]),
     "(A;;FA;;;S-1-22-1-%d)(A;;FR;;;S-1-22-2-%d)" % (B_FIRST, B_FIRST + 1)),
    ("t/two", "D:P(D;;FW;;;%s)(A;;FA;;;%s)(A;;FR;;;S-1-22-2-%d)"
     % (a_sid(1, 2), a_sid(1, 3), A_GREEK),
     "D:P(D;;FW;;;%s)(A;;FA;;;%s)(A;;FR;;;Unix Group\\%s)" % (NAMES[2], NAMES[3], GREEK),
     "(D;;FW;;;S-1-22-1-%d)(A;;FA;;;S-1-22-1-%d)(A;;FR;;;S-1-22-2-%d)"
     % (B_FIRST + 2, B_FIRST + 3, B_GREEK)),
    ("t/three", "D:(A;;FA;;;%s)(A;;FX;;;%s)(A;;FR;;;WD)" % (a_sid(2, 2), a_sid(2, 3)),
     "D:(A;;FA;;;Unix Group\\%s)(A;;FX;;;Unix Group\\%s)(A;;FR;;;%sWD)"
     % (NAMES[2], NAMES[3], WK),
     "(A;;FA;;;S-1-22-2-%d)(A;;FX;;;S-1-22-2-%d)(A;;FR;;;WD)" % (B_FIRST + 2, B_FIRST + 3)),
]


class NonAsciiAccounts(TempDirTestCase):
    """Accounts in a private /etc on the machine that captures, nss_wrapper
    accounts with the same names and other ids on the machine that restores."""

    def setUp(self):
        super().setUp()
        require_native("makes accounts in a private /etc and stores DACLs natively")
        need_native_dacls()
        problem = unshare_problem()
        if problem:
            raise missing(problem)

    def test_captured_restored_elsewhere_and_maintained(self):
        setup = []
        for i, name in enumerate(NAMES):
            setup.append(["groupadd", "-g", str(A_FIRST + i), name])
            setup.append(["useradd", "-M", "-d", "/nonexistent", "-s", "/bin/false",
                          "-u", str(A_FIRST + i), "-g", str(A_FIRST + i), name])
        setup.append(["groupadd", "-g", str(A_GREEK), GREEK])
        for rel, *_ in TREE:
            self.write(rel, b"x")
        listing = self.write("list.txt", "\n".join(self.path(rel) for rel, *_ in TREE))
        rec = self.path("record.txt")
        steps = [[ACLFERRY_DACL, "set", self.path(rel), dacl] for rel, dacl, *_ in TREE]
        steps += [
            [ACLFERRY, listing, "-c", rec],
            [ACLFERRY, "-p", NAMES[2]],
            ["getent", "shadow", NAMES[2]],
            [ACLFERRY, NAMES[0], "-g", a_sid(2, 3)],
            [ACLFERRY, NAMES[3], "-g", "S-1-22-2-%d" % A_GREEK],
            ["getent", "group", NAMES[3], GREEK],
        ]
        results = PrivateEtc(self.dir).run(setup, steps)
        for step in results[:len(TREE)]:
            self.assertEqual((step.rc, step.err), (0, b""), step)
        capture, password, shadow, add1, add2, groups = results[len(TREE):]
        self.assertEqual((capture.rc, capture.out, capture.err),
                         (0, b"", capture_ended(len(TREE), len(TREE))))
        self.assertEqual(self.read("record.txt"),
                         record(*[(self.path(rel), u8(as_set(named)))
                                  for rel, _, named, _ in sorted(TREE)]))

        self.assertEqual((password.rc, password.out, password.err),
                         (0, b"", b"NetUserGetInfo OK\nNetUserSetInfo OK\n"))
        fields = shadow_fields(shadow.out)
        self.assertEqual((fields[0], fields[3], fields[4]), (u8(NAMES[2]), b"99999", b""))
        # Each -g says which group the SID named here, a Unix group with its
        # domain.
        for step, user, group in ((add1, NAMES[0], "Unix Group\\" + NAMES[3]),
                                  (add2, NAMES[3], "Unix Group\\" + GREEK)):
            self.assertEqual((step.rc, step.out, step.err),
                             (0, b"", u8("Added %s to the group %s\n" % (user, group))))
        smile, greek = groups.out.splitlines()
        self.assertEqual(group_members(smile), [u8(NAMES[0])])
        self.assertEqual(group_members(greek), [u8(NAMES[3])])

        # The other machine: the same names, other ids.
        b = Machine(self.path("machine-b"),
                    [(n, B_FIRST + i, B_FIRST + i) for i, n in enumerate(NAMES)],
                    [(n, B_FIRST + i, []) for i, n in enumerate(NAMES)] + [(GREEK, B_GREEK, [])])
        for rel, *_ in TREE:
            set_dacl(self, self.path(rel), FRESH)
        r = aclferry(rec, "-a", env=b.env())
        self.assertEqual((r.returncode, r.out), (0, b""))
        self.assertEqual(r.err, echo(*[line for rel, _, named, _ in sorted(TREE)
                                       for line in (b"Fname: " + u8(self.path(rel)),
                                                    b"Security: " + u8(as_set(named)))])
                         + restore_ended(len(TREE), len(TREE)))
        for rel, _, _, aces in TREE:
            with self.subTest(rel):
                self.assertEqual(split_dacl(get_dacl(self, self.path(rel)))[2], aces)


class NonAsciiPaths(TempDirTestCase):
    """File names of any bytes are captured and restored exactly."""

    NAMES = [
        u8("caf\u00e9.txt"),            # UTF-8 within Windows-1252's range
        u8("\u20acuro"),               # UTF-8 that 1252 holds in 0x80..0x9F
        u8("\u738b\u82b3 \u0395\u03bb"),  # beyond Windows-1252
        u8("\U0001F600"),              # beyond 16 bits
        b"caf\xe9.txt",                # Windows-1252 bytes: not UTF-8
        b"\xff\xfe\x80",               # bytes that start no sequence
        b"\xed\xa0\x80",               # an encoded surrogate
        b"\xe2\x82",                   # a sequence cut short
        b"mix\xc3\xa9\xe9\xf0\x9f\x98\x80\xc0\xaf",
    ]

    def setUp(self):
        super().setUp()
        require_native("Wine names Linux files in UTF-8: a name that is not UTF-8 names no file")
        need_native_dacls()

    def test_captured_restored_and_echoed_exactly(self):
        root = os.fsencode(self.path("files"))
        folder = os.path.join(root, b"dir\xe9\xc3\xa9")
        os.makedirs(folder)
        paths = [os.path.join(root, n) for n in self.NAMES] + [folder]
        paths += [os.path.join(folder, n) for n in self.NAMES[:5]]
        for p in paths:
            if p != folder:
                with open(p, "wb") as fh:
                    fh.write(b"x")
            set_dacl(self, p, "D:P(A;;FA;;;SY)(A;;FR;;;WD)")
        self.write("list.txt", b"\n".join(paths))
        r = aclferry(self.path("list.txt"), "-c", self.path("record.txt"))
        self.assertEqual((r.returncode, r.out, r.err), (0, b"", capture_ended(len(paths), len(paths))))
        line = as_set("D:P(A;;FA;;;%sSY)(A;;FR;;;%sWD)" % (WK, WK))
        self.assertEqual(self.read("record.txt"), record(*[(p, line) for p in sorted(paths)]))

        for p in paths:
            set_dacl(self, p, FRESH)
        r = aclferry(self.path("record.txt"), "-a")
        self.assertEqual((r.returncode, r.out), (0, b""))
        self.assertEqual(r.err, echo(*[text for p in sorted(paths)
                                       for text in (b"Fname: " + p, b"Security: " + line.encode())])
                         + restore_ended(len(paths), len(paths)))
        for p in paths:
            with self.subTest(p):
                self.assertEqual(split_dacl(get_dacl(self, p))[::2],
                                 (True, "(A;;FA;;;SY)(A;;FR;;;WD)"))


class LegacyRecord(TempDirTestCase):
    """A record the Windows build wrote on a Windows-1252 machine: its names
    are read as Windows-1252, its paths stay the bytes they are."""

    def test_windows_1252_names_restore_by_name(self):
        require_native("reads the Windows-1252 fixture with the native build's UTF-8 code page")
        need_native_dacls()
        fixture = os.path.join(SOURCE_DIR, "tests", "e2e", "fixtures", "record-windows-1252.txt")
        with open(fixture, "rb") as fh:
            data = fh.read()
        self.assertIn(b"j\xfcrgen", data)
        plain = self.write("w/plain.txt", b"x")
        legacy = os.path.join(os.fsencode(self.dir), b"w", b"caf\xe9.txt")
        with open(legacy, "wb") as fh:
            fh.write(b"y")
        # The fixture's two names, and three more whose first letters Windows-1252
        # keeps between 0x80 and 0x9F, where it differs from Latin-1 (\u0160 0x8A,
        # \u0152 0x8C, \u017d 0x8E): a record in that code page made here with
        # Python's own cp1252 codec.
        names = ["j\u00fcrgen", "S\u00f8ren", "\u0160\u00e1rka", "\u0152dipe", "\u017dofie"]
        machine = Machine(self.path("machine"),
                          [(n, 5801 + i, 5801 + i) for i, n in enumerate(names)], [])
        made = ("Fname: w/plain.txt\r\nSecurity: D:(A;;FA;;;%sSY)(A;;FA;;;%s)(D;;FW;;;%s)"
                "(A;;FR;;;%s)\r\n" % (WK, names[2], names[3], names[4])).encode("cp1252")
        self.assertIn(b"\x8a\xe1rka", made)
        # Each record, the files it names with the Security line shown in UTF-8
        # and the ACEs restored.
        cases = [
            ("the fixture", fixture, [
                (plain, b"w/plain.txt", "D:(A;;FA;;;%sSY)(A;;FA;;;%s)" % (WK, names[0]),
                 "(A;;FA;;;SY)(A;;FA;;;S-1-22-1-5801)"),
                (legacy, b"w/caf\xe9.txt", "D:(A;;FA;;;%sSY)(A;;FA;;;%s)" % (WK, names[1]),
                 "(A;;FA;;;SY)(A;;FA;;;S-1-22-1-5802)")]),
            ("names with letters from 0x80 to 0x9F", self.write("made.txt", made), [
                (plain, b"w/plain.txt", "D:(A;;FA;;;%sSY)(A;;FA;;;%s)(D;;FW;;;%s)(A;;FR;;;%s)"
                 % (WK, names[2], names[3], names[4]),
                 "(A;;FA;;;SY)(A;;FA;;;S-1-22-1-5803)(D;;FW;;;S-1-22-1-5804)"
                 "(A;;FR;;;S-1-22-1-5805)")]),
        ]
        for label, rec, files in cases:
            with self.subTest(label):
                for p in (plain, legacy):
                    set_dacl(self, p, "D:(A;;FR;;;WD)")
                r = aclferry(rec, "-a", cwd=self.dir, env=machine.env())
                self.assertEqual((r.returncode, r.out), (0, b""))
                self.assertEqual(r.err, echo(*[line for _, fname, security, _ in files
                                               for line in (b"Fname: " + fname,
                                                            u8("Security: " + security))])
                                 + restore_ended(len(files), len(files)))
                for p, _, _, aces in files:
                    self.assertEqual(split_dacl(get_dacl(self, p))[2], aces)


# The file names the Windows build is checked with: within Windows-1252's
# range, and beyond it (Greek, Chinese, a character beyond 16 bits).
WINE_FILES = ["caf\u00e9.txt", "\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac.txt",
              "\u738b\u82b3.txt", "smile\U0001F600.txt"]


def list_bytes(paths, encoding):
    """A file list of the given paths as a Windows tool saves it in encoding."""
    text = "\r\n".join(paths) + "\r\n"
    if encoding == "utf-8":
        return text.encode("utf-8")
    if encoding == "utf-8-sig":
        return b"\xef\xbb\xbf" + text.encode("utf-8")
    return {"utf-16-le": b"\xff\xfe", "utf-16-be": b"\xfe\xff"}[encoding] + text.encode(encoding)


class WindowsBuildNames(TempDirTestCase):
    """The Windows build under Wine reads and writes UTF-8: Unicode file names
    are captured from a list and restored, and the user's name (Wine names the
    user after $USER) is written in UTF-8."""

    USER = "j\u00fcrgen"
    LIST_ENCODINGS = ["utf-8", "utf-8-sig", "utf-16-le", "utf-16-be"]

    def setUp(self):
        super().setUp()
        if not IS_WINE:
            self.skipTest("the native build's names are checked by the classes above")

    def test_unicode_names_captured_from_lists_and_restored(self):
        paths = [self.write(os.path.join("w", n), b"x", mode=0o600) for n in WINE_FILES]
        env = {"USER": self.USER}
        line = u8("D:(A;;FA;;;%sSY)(A;;FA;;;%s)" % (WK, self.USER))
        expected = record(*[(u8(p), line) for p in sorted(paths)])
        for encoding in self.LIST_ENCODINGS:
            with self.subTest(encoding=encoding):
                self.write("list.txt", list_bytes(paths, encoding))
                out = self.path("record-%s.txt" % encoding)
                r = aclferry(self.path("list.txt"), "-c", out, env=env)
                self.assertEqual((r.returncode, r.out, r.err),
                                 (0, b"", capture_ended(len(paths), len(paths))))
                with open(out, "rb") as fh:
                    self.assertEqual(fh.read(), expected)

        for p in paths:
            os.chmod(p, 0)
        r = aclferry(self.path("record-utf-8.txt"), "-a", env=env)
        self.assertEqual((r.returncode, r.out), (0, b""))
        self.assertEqual(r.err, echo(*[text for p in sorted(paths)
                                       for text in (u8("Fname: " + p), b"Security: " + line)])
                         + restore_ended(len(paths), len(paths)))
        for p in paths:
            with self.subTest(p):
                # Wine keeps the DACL as the mode: the owner's ACE gives rwx.
                self.assertEqual(os.stat(p).st_mode & 0o700, 0o700)

    def test_windows_1252_record_restores_by_name(self):
        # The fixture's paths and names are Windows-1252 bytes, read in the
        # machine's ANSI code page (1252 under Wine); Wine knows one account
        # at a time, so each is restored in its own run.
        fixture = os.path.join(SOURCE_DIR, "tests", "e2e", "fixtures", "record-windows-1252.txt")
        plain = self.write("w/plain.txt", b"x", mode=0)
        legacy = self.write("w/caf\u00e9.txt", b"y", mode=0)
        lines = [b"Fname: w/plain.txt", u8("Security: D:(A;;FA;;;%sSY)(A;;FA;;;j\u00fcrgen)" % WK),
                 u8("Fname: w/caf\u00e9.txt"),
                 u8("Security: D:(A;;FA;;;%sSY)(A;;FA;;;S\u00f8ren)" % WK)]
        for user, done, left in (("j\u00fcrgen", plain, legacy), ("S\u00f8ren", legacy, plain)):
            with self.subTest(user=user):
                os.chmod(plain, 0)
                os.chmod(legacy, 0)
                r = aclferry(fixture, "-a", cwd=self.dir, env={"USER": user})
                self.assertEqual((r.returncode, r.out), (0, b""))
                other = "S\u00f8ren" if done == plain else "j\u00fcrgen"
                other_path = "w/caf\u00e9.txt" if done == plain else "w/plain.txt"
                self.assertEqual(r.err.replace(
                    u8("LookupAccountNameW failed. GetLastError returned: 1332 for %s\n"
                       "SID not found for user %s for %s\n" % (other_path, other, other_path)),
                    b""), echo(*lines) + restore_ended(2, 1))
                self.assertEqual(os.stat(done).st_mode & 0o700, 0o700)
                self.assertEqual(os.stat(left).st_mode & 0o777, 0)


if __name__ == "__main__":
    unittest.main()
