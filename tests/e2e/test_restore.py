"""Restore from end to end: the real binary reads a record file, echoes each
record line on standard error and sets the recorded DACLs on real files.

Natively the result is read back with aclferry-dacl; under Wine, which keeps no
security descriptor and maps a DACL onto the mode bits, by the file's mode.
The records here use Well-Known-Sid_ tokens only, so they mean the same on
every machine; account names are the cross-machine suite's subject.
"""

import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

from harness import (IS_WINE, TempDirTestCase, aclferry, capture_ended, missing, require_root,
                     restore_ended)
from records import (SY_ONLY_LINE, WINE_USER_SID, WK, arrange_sy_only, b, echo, get_dacl,
                     need_native_dacls, record, set_dacl, split_dacl)

# Denies everyone everything (Wine: mode 000 whatever the mode was).
DENY_ALL = "D:P(D;;FA;;;{0}WD)(A;;FA;;;{0}WD)".format(WK)
DENY_ALL_NATIVE = (True, "(D;;FA;;;WD)(A;;FA;;;WD)")

# DACLs with the modes Wine 8.0 gives a file that the user running Wine owns,
# measured on Debian 12: (named security string, mode before, mode after).
WINE_MODES = [
    (DENY_ALL, 0o644, 0o000),
    ("D:(A;;FA;;;{0}WD)".format(WK), 0o000, 0o777),
    ("D:(D;;FW;;;{0}WD)(A;;FA;;;{0}WD)".format(WK), 0o000, 0o555),
    ("D:(D;;FA;;;{0}{1})(A;;FA;;;{0}WD)".format(WK, WINE_USER_SID), 0o777, 0o007),
    ("D:(D;;0x1301ff;;;{0}S-1-1-0)".format(WK), 0o777, 0o000),
]

# Named security strings and what the native build then reads back with aclferry-dacl:
# (protected, ACEs). Every trustee is a Well-Known-Sid_ token.
NATIVE_DACLS = [
    ("D:PAI(A;OICI;FA;;;{0}SY)(A;;FR;;;{0}WD)".format(WK), (True, "(A;OICI;FA;;;SY)(A;;FR;;;WD)")),
    ("D:(D;;FW;;;{0}S-1-1-0)(A;;0x1200a9;;;{0}S-1-5-32-545)".format(WK),
     (False, "(D;;FW;;;WD)(A;;0x1200a9;;;BU)")),
    ("D:(A;OICIIO;FX;;;{0}CO)(A;;FA;;;{0}S-1-5-1)".format(WK), (False, "(A;OICIIO;FX;;;CO)(A;;FA;;;S-1-5-1)")),
    # Text after the last ")" is not part of the DACL.
    ("D:(A;;FA;;;{0}WD)  S:junk".format(WK), (False, "(A;;FA;;;WD)")),
    # DACLs without ACEs are applied as they are stated.
    ("D:P", (True, "")),
    ("D:", (False, "")),
    ("D:AI", (False, "")),
    ("D:NO_ACCESS_CONTROL", (False, "NO_ACCESS_CONTROL")),
    (DENY_ALL, DENY_ALL_NATIVE),
]

ORIGINAL_NATIVE = "D:(A;;FA;;;SY)"


def ext4_folder(test):
    """A folder on a small ext4 file system of its own (4 KiB blocks), made in
    an image file and mounted through a loop device for the test (root)."""
    require_root("mounting a file system needs root")
    mkfs = shutil.which("mkfs.ext4") or "/sbin/mkfs.ext4"
    if not os.path.exists(mkfs):
        raise missing("mkfs.ext4 (e2fsprogs) is not installed")
    image = os.path.join(test.dir, "ext4.img")
    folder = tempfile.mkdtemp(prefix="aclferry-ext4-")
    test.addCleanup(os.rmdir, folder)
    with open(image, "wb") as f:
        f.truncate(8 << 20)
    subprocess.run([mkfs, "-q", "-F", "-b", "4096", image], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    r = subprocess.run(["mount", "-o", "loop", image, folder], capture_output=True)
    if r.returncode != 0:
        raise missing("cannot mount an ext4 image here: %s" % r.stderr.decode().strip())
    test.addCleanup(subprocess.run, ["umount", folder], check=False)
    return folder


class RestoreCase(TempDirTestCase):
    def target(self, name="f", mode=0o644, folder=None):
        """A file in a known state: DACL SYSTEM-only natively, the given mode under Wine."""
        p = os.path.join(folder or self.dir, name)
        with open(p, "wb") as fh:
            fh.write(b"x")
        if IS_WINE:
            os.chmod(p, mode)
        else:
            need_native_dacls()
            set_dacl(self, p, ORIGINAL_NATIVE)
        return p

    def state(self, path):
        if IS_WINE:
            return stat.S_IMODE(os.stat(path).st_mode)
        return get_dacl(self, path)

    def assertDenyAll(self, path):
        if IS_WINE:
            self.assertEqual(self.state(path), 0)
        else:
            self.assertEqual(split_dacl(self.state(path))[::2], DENY_ALL_NATIVE)

    def restore(self, data):
        rec = self.write("record.txt", data)
        return aclferry(rec, "-a")

    def assertRestored(self, r, err, read=1, dacls_set=1):
        """What the restore said, and the line that ends it: records read,
        DACLs set."""
        self.assertEqual((r.returncode, r.out), (0, b""))
        self.assertEqual(r.err, b(err) + restore_ended(read, dacls_set))

    def no_security_line(self, path):
        """The message for an Fname line that no Security line follows."""
        return b"No security line for %s; the file is left unchanged\n" % b(path)


class Lines(RestoreCase):
    def not_after_fname(self, number):
        """The message for a Security line without its Fname line directly before it."""
        return ("Security line %d of %s has no Fname line directly before it; it is not applied\n"
                % (number, self.path("record.txt")))

    def test_only_record_lines_are_echoed_and_acted_on(self):
        p = self.target()
        missing = self.path("missing")
        data = b"".join([
            b"Fname: " + b(missing) + b"\r\n",
            b"junk\r\n", b" Fname: " + b(p) + b"\r\n", b"fname: " + b(p) + b"\r\n",
            b"Fname:" + b(p) + b"\r\n", b"\r\n", b"Security:" + b(DENY_ALL) + b"\r\n",
            b"security: " + b(DENY_ALL) + b"\r\n", b"SECURITY: " + b(DENY_ALL) + b"\r\n",
            b"Security: " + b(DENY_ALL) + b"\r\n",
            b"Fname: " + b(missing) + b"\r\n", b"Security: " + b(DENY_ALL) + b"\r\n",
        ])
        before = self.state(p)
        r = self.restore(data)
        self.assertRestored(r, echo("Fname: " + missing) + self.no_security_line(missing)
                            + echo("Security: " + DENY_ALL) + b(self.not_after_fname(10))
                            + echo("Fname: " + missing, "Security: " + DENY_ALL)
                            + b"SetNamedSecurityInfo Error 2 for %s\n" % b(missing), 3, 0)
        self.assertEqual(self.state(p), before)

    def test_security_line_applies_to_the_fname_line_directly_before_it(self):
        a, b_, c, d = self.target("a"), self.target("b"), self.target("c"), self.target("d")
        before_b, before_d = self.state(b_), self.state(d)
        allow = "D:(A;;FA;;;%sWD)" % WK
        data = b"".join([
            # An Fname line without a Security line is replaced by the next one.
            b"Fname: " + b(b_) + b"\r\n",
            b"Fname: " + b(a) + b"\r\n",
            b"Security: " + b(DENY_ALL) + b"\r\n",
            # A second Security line after one Fname line is not applied.
            b"Fname: " + b(c) + b"\r\n",
            b"Security: " + b(allow) + b"\r\n",
            b"Security: " + b(DENY_ALL) + b"\r\n",
            # An Fname line that an editor's byte-order mark hides: the Security
            # line after it must not reach the file before it.
            b"\xef\xbb\xbfFname: " + b(d) + b"\r\n",
            b"Security: " + b(DENY_ALL) + b"\r\n",
        ])
        r = self.restore(data)
        self.assertRestored(r, echo("Fname: " + b_) + self.no_security_line(b_)
                            + echo("Fname: " + a, "Security: " + DENY_ALL,
                                   "Fname: " + c, "Security: " + allow, "Security: " + DENY_ALL)
                            + b(self.not_after_fname(6)) + echo("Security: " + DENY_ALL)
                            + b(self.not_after_fname(8)), 5, 2)
        self.assertDenyAll(a)
        self.assertEqual(self.state(b_), before_b)
        if IS_WINE:
            self.assertEqual(self.state(c), 0o777)
        else:
            self.assertEqual(split_dacl(self.state(c))[::2], (False, "(A;;FA;;;WD)"))
        self.assertEqual(self.state(d), before_d)

    def test_ctrl_z_ends_the_data_and_a_zero_byte_voids_a_line(self):
        a, b_ = self.target("a"), self.target("b")
        before_a, before_b = self.state(a), self.state(b_)
        data = (b"Fname: " + b(a) + b"\x00 junk after the zero byte\r\n"
                + b"Security: " + b(DENY_ALL) + b"\r\n\x1a"
                + b"Fname: " + b(b_) + b"\r\nSecurity: " + b(DENY_ALL) + b"\r\n")
        r = self.restore(data)
        self.assertRestored(
            r, echo("Fname: " + a)
            + b"Fname line for %s holds a zero byte; its record is not applied\n" % b(a)
            + echo("Security: " + DENY_ALL) + b(self.not_after_fname(2))
            + b"Text after a byte 0x1A in %s is not read (that byte ends a text file)\n"
            % b(self.path("record.txt")), 1, 0)
        self.assertEqual(self.state(a), before_a)
        self.assertEqual(self.state(b_), before_b)

    def test_lf_line_ends_and_an_unended_fname_line(self):
        a, b_ = self.target("a"), self.target("b")
        data = (b"Fname: " + b(a) + b"\nSecurity: " + b(DENY_ALL) + b"\n"
                + b"Fname: " + b(b_))
        r = self.restore(data)
        self.assertRestored(r, echo("Fname: " + a, "Security: " + DENY_ALL, "Fname: " + b_)
                            + self.no_security_line(b_), 2, 1)
        self.assertDenyAll(a)

    def test_path_prefixes(self):
        # The path follows the prefix, which runs through the first ":" at
        # position 2 or later, whatever the length of its tag.
        files = [self.target(n) for n in ("p5", "p2", "p0")]
        names = [":12345:" + files[0], ":ab:" + files[1], ":::" + files[2]]
        data = b"".join(b"Fname: " + b(n) + b"\r\nSecurity: " + b(DENY_ALL) + b"\r\n" for n in names)
        r = self.restore(data)
        self.assertRestored(r, b"".join(echo("Fname: " + n, "Security: " + DENY_ALL) for n in names),
                            3, 3)
        for p in files:
            self.assertDenyAll(p)

    def test_security_line_before_any_fname_line(self):
        p = self.target()
        before = self.state(p)
        r = self.restore(b"Security: " + b(DENY_ALL) + b"\r\nFname: " + b(p) + b"\r\n")
        self.assertRestored(r, echo("Security: " + DENY_ALL) + b(self.not_after_fname(1))
                            + echo("Fname: " + p) + self.no_security_line(p), 2, 0)
        self.assertEqual(self.state(p), before)


class LinesLeftUnapplied(RestoreCase):
    def test_file_left_unchanged(self):
        p = self.target()
        fname = b"Fname: " + b(p) + b"\r\n"
        cases = [
            ("torn last line", fname + b"Security: D:(A;;FA;;;" + b(WK) + b"WD)(A;;F",
             "Security: D:(A;;FA;;;%sWD)(A;;F" % WK,
             "Incomplete security line for %s; the file is left unchanged\n" % p),
            ("torn line, ended", fname + b"Security: D:P(D;;FA;;;" + b(WK) + b"WD)(A;;FA;;\r\n",
             "Security: D:P(D;;FA;;;%sWD)(A;;FA;;" % WK,
             "Incomplete security line for %s; the file is left unchanged\n" % p),
            ("torn in the first ACE", fname + b"Security: D:P(D;;FA;\r\n", "Security: D:P(D;;FA;",
             "Incomplete security line for %s; the file is left unchanged\n" % p),
            ("last line without its line end", fname + b"Security: " + b(DENY_ALL),
             "Security: " + DENY_ALL,
             "Incomplete security line for %s; the file is left unchanged\n" % p),
            ("empty", fname + b"Security: \r\n", "Security: ",
             "Empty security line for %s; the file is left unchanged\n" % p),
            ("unknown account", fname + b"Security: D:(A;;FA;;;" + b(WK) + b"WD)(A;;FR;;;no-such-account-e2e)\r\n",
             "Security: D:(A;;FA;;;%sWD)(A;;FR;;;no-such-account-e2e)" % WK,
             "LookupAccountNameW failed. GetLastError returned: 1332 for %s\n"
             "SID not found for user no-such-account-e2e for %s\n" % (p, p)),
            ("prefix in lower case", fname + b"Security: " + b(DENY_ALL.replace(WK, "well-known-sid_")) + b"\r\n",
             "Security: " + DENY_ALL.replace(WK, "well-known-sid_"),
             "LookupAccountNameW failed. GetLastError returned: 1332 for %s\n"
             "SID not found for user well-known-sid_WD for %s\n" % (p, p)),
            # Resolved text that names no DACL.
            ("bad rights", fname + b"Security: D:P(D;;BOGUS;;;" + b(WK) + b"WD)\r\n",
             "Security: D:P(D;;BOGUS;;;%sWD)" % WK, "Dacl creation failed 1336 for %s\n" % p),
            ("bad ACE flags", fname + b"Security: D:P(D;QQ;FA;;;" + b(WK) + b"WD)\r\n",
             "Security: D:P(D;QQ;FA;;;%sWD)" % WK, "Dacl creation failed 1336 for %s\n" % p),
            ("a field missing", fname + b"Security: D:P(D;;FA;;" + b(WK) + b"WD)\r\n",
             "Security: D:P(D;;FA;;%sWD)" % WK, "Dacl creation failed 1336 for %s\n" % p),
            # A SID token whose SID text names no SID: the file is skipped, and said so.
            ("bare prefix", fname + b"Security: D:P(D;;FA;;;" + b(WK) + b")\r\n",
             "Security: D:P(D;;FA;;;%s)" % WK,
             "Invalid SID in trustee %s for %s; the file is left unchanged\n" % (WK, p)),
            ("bad alias", fname + b"Security: D:P(D;;FA;;;" + b(WK) + b"QQ)\r\n",
             "Security: D:P(D;;FA;;;%sQQ)" % WK,
             "Invalid SID in trustee %sQQ for %s; the file is left unchanged\n" % (WK, p)),
        ]
        for label, data, line, message in cases:
            with self.subTest(label):
                before = self.state(p)
                r = self.restore(data)
                self.assertRestored(r, echo("Fname: " + p, line) + b(message), 1, 0)
                self.assertEqual(self.state(p), before)


    def test_failures_are_reported_each_time(self):
        # A token that did not resolve is tried again wherever it recurs; the
        # files around it are restored.
        a, b_, c = self.target("a"), self.target("b"), self.target("c")
        before = self.state(c)
        bad = "D:(A;;FA;;;%sSY)(A;;FR;;;no-such-account-e2e)" % WK
        data = b"".join(b"Fname: " + b(p) + b"\r\nSecurity: " + b(s) + b"\r\n"
                        for p, s in ((a, bad), (b_, DENY_ALL), (c, bad), (a, DENY_ALL)))
        r = self.restore(data)
        def miss(path):
            return (b"LookupAccountNameW failed. GetLastError returned: 1332 for %s\n"
                    b"SID not found for user no-such-account-e2e for %s\n" % (b(path), b(path)))
        self.assertRestored(r, echo("Fname: " + a, "Security: " + bad) + miss(a)
                            + echo("Fname: " + b_, "Security: " + DENY_ALL)
                            + echo("Fname: " + c, "Security: " + bad) + miss(c)
                            + echo("Fname: " + a, "Security: " + DENY_ALL), 4, 2)
        self.assertDenyAll(a)
        self.assertDenyAll(b_)
        self.assertEqual(self.state(c), before)


class Applied(RestoreCase):
    def test_native_dacls_read_back(self):
        if IS_WINE:
            self.skipTest("Wine keeps no DACL to read back; its modes are checked instead")
        p = self.target()
        for named, (protected, aces) in NATIVE_DACLS:
            with self.subTest(named):
                set_dacl(self, p, ORIGINAL_NATIVE)
                r = self.restore(b"Fname: " + b(p) + b"\r\nSecurity: " + b(named) + b"\r\n")
                self.assertRestored(r, echo("Fname: " + p, "Security: " + named))
                got = split_dacl(get_dacl(self, p))
                self.assertEqual((got[0], got[2]), (protected, aces))

    def test_protection_is_set_and_cleared(self):
        if IS_WINE:
            self.skipTest("Wine keeps no protected bit")
        p = self.target()
        rec = b"Fname: " + b(p) + b"\r\nSecurity: D:P(A;;FA;;;" + b(WK) + b"SY)\r\n"
        self.assertRestored(self.restore(rec), echo("Fname: " + p, "Security: D:P(A;;FA;;;%sSY)" % WK))
        self.assertTrue(split_dacl(get_dacl(self, p))[0])
        rec = b"Fname: " + b(p) + b"\r\nSecurity: D:(A;;FA;;;" + b(WK) + b"SY)\r\n"
        self.assertRestored(self.restore(rec), echo("Fname: " + p, "Security: D:(A;;FA;;;%sSY)" % WK))
        self.assertFalse(split_dacl(get_dacl(self, p))[0])

    def test_wine_modes(self):
        if not IS_WINE:
            self.skipTest("the mode bits that Wine makes of a DACL")
        p = self.target()
        for named, before, after in WINE_MODES:
            with self.subTest(named):
                os.chmod(p, before)
                r = self.restore(b"Fname: " + b(p) + b"\r\nSecurity: " + b(named) + b"\r\n")
                self.assertRestored(r, echo("Fname: " + p, "Security: " + named))
                self.assertEqual(oct(self.state(p)), oct(after))

    def test_null_dacl_only_when_the_record_says_so(self):
        p = self.target(mode=0o000)
        r = self.restore(b"Fname: " + b(p) + b"\r\nSecurity: D:NO_ACCESS_CONTROL\r\n")
        self.assertRestored(r, echo("Fname: " + p, "Security: D:NO_ACCESS_CONTROL"))
        if IS_WINE:
            # Wine opens the mode up for a null DACL (measured: 000 becomes 775).
            self.assertNotEqual(self.state(p), 0)
        else:
            self.assertEqual(split_dacl(get_dacl(self, p))[2], "NO_ACCESS_CONTROL")

    def test_line_longer_than_16383_units_applied_whole(self):
        folder = None
        if not IS_WINE:
            # ext4 holds attribute values up to one block; tmpfs holds this one.
            if not os.path.isdir("/dev/shm"):
                raise missing("needs a tmpfs at /dev/shm for a security.NTACL value of 14 KiB")
            folder = tempfile.mkdtemp(prefix="aclferry-e2e-", dir="/dev/shm")
            self.addCleanup(shutil.rmtree, folder, True)
        p = self.target(mode=0o777, folder=folder)
        named = "D:P" + "(A;;FA;;;%sSY)" % WK * 700 + DENY_ALL[3:]
        self.assertGreater(len(named), 16384)
        r = self.restore(b"Fname: " + b(p) + b"\r\nSecurity: " + b(named) + b"\r\n")
        self.assertRestored(r, echo("Fname: " + p, "Security: " + named))
        if IS_WINE:
            self.assertEqual(self.state(p), 0)
        else:
            got = split_dacl(get_dacl(self, p))
            self.assertEqual((got[0], got[2]), (True, "(A;;FA;;;SY)" * 700 + DENY_ALL_NATIVE[1]))

    def test_dacl_too_large_for_the_file_system(self):
        # ext4 keeps an attribute value within one block: a DACL of 14 KiB is
        # refused with the platform's disk-full error and the file keeps its
        # old DACL, never a part of the new one. (tmpfs keeps it: see the case
        # above.)
        if IS_WINE:
            self.skipTest("Wine keeps no descriptor; it maps the DACL onto the mode")
        p = self.target(folder=ext4_folder(self))
        before = self.state(p)
        named = "D:P" + "(A;;FA;;;%sSY)" % WK * 700 + DENY_ALL[3:]
        r = self.restore(b"Fname: " + b(p) + b"\r\nSecurity: " + b(named) + b"\r\n")
        self.assertRestored(r, echo("Fname: " + p, "Security: " + named)
                            + b"SetNamedSecurityInfo Error 112 for %s\n" % b(p), 1, 0)
        self.assertEqual(self.state(p), before)


class SymbolicLinks(RestoreCase):
    """A list entry and an Fname line that name a symbolic link: capture
    records, under the link's own path, the DACL of the file that the link
    points to, and restore sets the DACL of that file; the link stays a link.
    Both builds follow the link (natively the attribute is read and written
    through it; Wine changes the mode of the file it points to)."""

    OPEN = "D:(A;;FA;;;%sWD)" % WK  # Wine: mode 777

    def test_captured_and_restored_through_the_link(self):
        f = self.target()
        arrange_sy_only(self, f)
        link = self.path("link")
        os.symlink("f", link)
        flist = self.write("list.txt", link + "\r\n")
        r = aclferry(flist, "-c", self.path("captured.txt"))
        self.assertEqual((r.returncode, r.out, r.err), (0, b"", capture_ended(1, 1)))
        self.assertEqual(self.read("captured.txt"), record((link, SY_ONLY_LINE)))

        r = self.restore(record((link, self.OPEN)))
        self.assertRestored(r, echo("Fname: " + link, "Security: " + self.OPEN))
        if IS_WINE:
            self.assertEqual(oct(self.state(f)), oct(0o777))
        else:
            self.assertEqual(split_dacl(self.state(f))[::2], (False, "(A;;FA;;;WD)"))

        r = self.restore(record((link, DENY_ALL)))
        self.assertRestored(r, echo("Fname: " + link, "Security: " + DENY_ALL))
        self.assertDenyAll(f)
        self.assertTrue(os.path.islink(link))
        self.assertEqual(os.readlink(link), "f")
        if not IS_WINE:
            # The captured record gives the file back the DACL that capture
            # saw; the link itself holds none. (Wine keeps no DACL to give back.)
            r = aclferry(self.path("captured.txt"), "-a")
            self.assertRestored(r, echo("Fname: " + link, "Security: " + SY_ONLY_LINE))
            self.assertEqual(split_dacl(self.state(f))[::2], (False, "(A;;FA;;;SY)"))
            with self.assertRaises(OSError):
                os.getxattr(link, "security.NTACL", follow_symlinks=False)

        # A link that points nowhere names no file: nothing is recorded.
        os.symlink("nowhere", self.path("dangling"))
        flist = self.write("list.txt", self.path("dangling") + "\r\n")
        r = aclferry(flist, "-c", self.path("dangling.txt"))
        self.assertEqual((r.returncode, r.out, r.err), (0, b"", capture_ended(1, 0, 1)))
        self.assertFalse(os.path.exists(self.path("dangling.txt")))


if __name__ == "__main__":
    unittest.main()
