"""Account lookups through aclferry-dacl's name and sidname commands: the users and
groups of a stand-in machine (nss_wrapper) and of the real machine both ways,
a user and a group that share one name, names outside ASCII, and the
well-known accounts on both builds.

aclferry-dacl prints "S-1-... <use>" for a name and "DOMAIN\\name <use>" for a SID,
where name is what the lookup puts in its name buffer: for a group that shares
its name with a user that is already the qualified "Unix Group\\name", the text
that leads back to the group."""

import os
import unittest

from harness import (Machine, TempDirTestCase, aclferry, aclferry_dacl, capture_ended,
                     require_native, require_root, restore_ended)

USER, GROUP, ALIAS, WELL_KNOWN = 1, 2, 4, 5


def env_of(machine):
    return machine.env()


LONG = "n" * 40


class StandInMachine(TempDirTestCase):
    def setUp(self):
        super().setUp()
        require_native("nss_wrapper stands in for accounts only in the native build")
        users = [("alice", 1000, 1000), ("bob", 1001, 50), ("jos\u00e9", 1002, 50), (LONG, 1040, 50)]
        groups = [("alice", 1000, []), ("staff", 50, ["bob"])]
        self.machine = Machine(self.path("machine"), users, groups)

    def aclferry_dacl(self, *args):
        return aclferry_dacl(*args, env=env_of(self.machine))

    def test_names_resolve_to_sids(self):
        cases = [
            ("alice", "S-1-22-1-1000", USER),
            ("Unix User\\alice", "S-1-22-1-1000", USER),
            ("Unix Group\\alice", "S-1-22-2-1000", GROUP),
            ("unix group\\ALICE", None, None),
            ("UNIX GROUP\\alice", "S-1-22-2-1000", GROUP),
            ("staff", "S-1-22-2-50", GROUP),
            ("Unix User\\staff", None, None),
            # The command line is in the narrow code page, UTF-8, as NSS is;
            # the same name in Windows-1252 is another name.
            ("jos\u00e9".encode("utf-8"), "S-1-22-1-1002", USER),
            (b"jos\xe9", None, None),
            (LONG, "S-1-22-1-1040", USER),
            ("nobody", None, None),
            # A domain this machine does not know (1355), not a name it lacks.
            ("Elsewhere\\alice", None, 1355),
        ]
        for name, sid, use in cases:
            with self.subTest(name=name):
                r = self.aclferry_dacl("name", name)
                if sid is None:
                    self.assertEqual((1, b"", b"error %d\n" % (use or 1332)),
                                     (r.returncode, r.out, r.err))
                else:
                    self.assertEqual((0, ("%s %d\n" % (sid, use)).encode(), b""),
                                     (r.returncode, r.out, r.err))

    def test_sids_resolve_to_names_that_lead_back(self):
        cases = [
            ("S-1-22-1-1000", b"Unix User\\alice", USER, b"alice"),
            # A group travels with its domain, whether a user shares its name
            # here or not: a user may on the machine where it is restored.
            ("S-1-22-2-1000", b"Unix Group\\alice", GROUP, b"Unix Group\\alice"),
            ("S-1-22-2-50", b"Unix Group\\staff", GROUP, b"Unix Group\\staff"),
            ("S-1-22-1-1002", b"Unix User\\jos\xc3\xa9", USER, b"jos\xc3\xa9"),
            ("S-1-22-1-1040", b"Unix User\\" + LONG.encode(), USER, LONG.encode()),
        ]
        for sid, shown, use, name in cases:
            with self.subTest(sid=sid):
                r = self.aclferry_dacl("sidname", sid)
                self.assertEqual((0, shown + b" %d\n" % use, b""), (r.returncode, r.out, r.err))
                back = self.aclferry_dacl("name", name)
                self.assertEqual(b"%s %d\n" % (sid.encode(), use), back.out)

    def test_unknown_sids_map_to_nothing(self):
        for sid in ("S-1-22-1-4242", "S-1-22-2-4242", "S-1-22-3-1000", "S-1-5-21-1-2-3-1000"):
            with self.subTest(sid=sid):
                r = self.aclferry_dacl("sidname", sid)
                self.assertEqual((1, b"", b"error 1332\n"), (r.returncode, r.out, r.err))

    def test_another_machine_gives_its_own_sids(self):
        other = Machine(self.path("other"), [("alice", 2000, 2000)], [("staff", 70, [])])
        for name, expected in (("alice", b"S-1-22-1-2000 1\n"), ("staff", b"S-1-22-2-70 2\n")):
            with self.subTest(name=name):
                self.assertEqual(expected, aclferry_dacl("name", name, env=env_of(other)).out)
        self.assertEqual(b"Unix Group\\staff 2\n",
                         aclferry_dacl("sidname", "S-1-22-2-70", env=env_of(other)).out)


class NamesThroughCaptureAndRestore(TempDirTestCase):
    """What the name lookups give capture, and what restore makes of it on
    another machine: a long name grows the name buffer once, and a group that
    shares its name with a user comes back as the group."""

    GROWS = b"The username buffer was too small. It will be reallocated.\n"

    def setUp(self):
        super().setUp()
        require_native("nss_wrapper stands in for accounts only in the native build")
        require_root("storing a DACL in security.NTACL needs root")

    def test_capture_on_one_machine_restore_on_another(self):
        a = Machine(self.path("a"), [(LONG, 1040, 50), ("alice", 1000, 1000)],
                    [("alice", 1000, []), ("staff", 50, [])])
        b = Machine(self.path("b"), [(LONG, 2040, 70), ("alice", 2000, 2000)],
                    [("alice", 3000, []), ("staff", 70, [])])
        f = self.write("data/file.txt", "x")
        dacl = "D:(A;;FA;;;S-1-22-1-1040)(A;;FR;;;S-1-22-2-1000)(A;;FR;;;S-1-22-2-50)"
        r = aclferry_dacl("set", f, dacl, env=env_of(a))
        self.assertEqual((0, b""), (r.returncode, r.err))
        flist = self.write("list.txt", f + "\r")
        r = aclferry(flist, "-c", self.path("record.txt"), env=env_of(a))
        self.assertEqual((0, self.GROWS, capture_ended(1, 1)), (r.returncode, r.out, r.err))
        record = self.read("record.txt")
        aces = (b"(A;;FA;;;" + LONG.encode() +
                b")(A;;FR;;;Unix Group\\alice)(A;;FR;;;Unix Group\\staff)")
        self.assertIn(aces + b"\r\n", record)

        r = aclferry_dacl("set", f, "D:(A;;FA;;;WD)", env=env_of(b))
        self.assertEqual(0, r.returncode, r.err)
        r = aclferry(self.path("record.txt"), "-a", env=env_of(b))
        self.assertEqual(0, r.returncode)
        self.assertNotIn(b"SID not found", r.err)
        self.assertTrue(r.err.endswith(restore_ended(1, 1)), r.err)
        got = aclferry_dacl("get", f, env=env_of(b))
        self.assertEqual(0, got.returncode, got.err)
        self.assertIn(b"(A;;FA;;;S-1-22-1-2040)(A;;FR;;;S-1-22-2-3000)(A;;FR;;;S-1-22-2-70)", got.out)


class RealMachine(unittest.TestCase):
    def setUp(self):
        require_native("the machine's own accounts are Unix accounts only in the native build")

    def test_root_both_ways(self):
        r = aclferry_dacl("name", "root")
        self.assertEqual((0, b"S-1-22-1-0 1\n"), (r.returncode, r.out))
        self.assertEqual(b"Unix User\\root 1\n", aclferry_dacl("sidname", "S-1-22-1-0").out)
        # A group is named with its domain (and group root shares its name
        # with user root).
        self.assertEqual(b"Unix Group\\root 2\n",
                         aclferry_dacl("sidname", "S-1-22-2-0").out)
        self.assertEqual(b"S-1-22-2-0 2\n", aclferry_dacl("name", "Unix Group\\root").out)


class WellKnownAccounts(unittest.TestCase):
    """The table of well-known and builtin accounts, the same on both builds."""

    CASES = [
        ("Everyone", "S-1-1-0", b"\\Everyone", WELL_KNOWN),
        ("CREATOR OWNER", "S-1-3-0", b"\\CREATOR OWNER", WELL_KNOWN),
        ("SYSTEM", "S-1-5-18", b"NT AUTHORITY\\SYSTEM", WELL_KNOWN),
        ("Authenticated Users", "S-1-5-11", b"NT AUTHORITY\\Authenticated Users", WELL_KNOWN),
        ("Administrators", "S-1-5-32-544", b"BUILTIN\\Administrators", ALIAS),
        ("BUILTIN\\Users", "S-1-5-32-545", b"BUILTIN\\Users", ALIAS),
        ("NULL SID", "S-1-0-0", b"\\NULL SID", WELL_KNOWN),
        ("CREATOR GROUP", "S-1-3-1", b"\\CREATOR GROUP", WELL_KNOWN),
        ("NETWORK", "S-1-5-2", b"NT AUTHORITY\\NETWORK", WELL_KNOWN),
        ("ANONYMOUS LOGON", "S-1-5-7", b"NT AUTHORITY\\ANONYMOUS LOGON", WELL_KNOWN),
        ("NT AUTHORITY\\LOCAL SERVICE", "S-1-5-19", b"NT AUTHORITY\\LOCAL SERVICE", WELL_KNOWN),
        ("NETWORK SERVICE", "S-1-5-20", b"NT AUTHORITY\\NETWORK SERVICE", WELL_KNOWN),
        ("Guests", "S-1-5-32-546", b"BUILTIN\\Guests", ALIAS),
        ("Backup Operators", "S-1-5-32-551", b"BUILTIN\\Backup Operators", ALIAS),
        ("Remote Desktop Users", "S-1-5-32-555", b"BUILTIN\\Remote Desktop Users", ALIAS),
        ("ALL APPLICATION PACKAGES", "S-1-15-2-1",
         b"APPLICATION PACKAGE AUTHORITY\\ALL APPLICATION PACKAGES", WELL_KNOWN),
    ]

    def test_names_and_sids_both_ways(self):
        for name, sid, shown, use in self.CASES:
            with self.subTest(name=name):
                r = aclferry_dacl("name", name)
                self.assertEqual((0, b"%s %d\n" % (sid.encode(), use)), (r.returncode, r.out))
                r = aclferry_dacl("sidname", sid)
                self.assertEqual((0, shown + b" %d\n" % use), (r.returncode, r.out))


if __name__ == "__main__":
    unittest.main()
