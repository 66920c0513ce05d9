"""Capture on one machine, restore on another: account names travel and come
back as the SIDs that the accounts have where the restore runs.

Natively each machine's users and groups come from its own nss_wrapper files,
with the same names under different uids and gids and one account missing on
the second machine. Under Wine the accounts are Wine's own: the well-known
ones and the user running Wine.
"""

import os
import pwd
import stat
import subprocess
import unittest

from harness import (IS_WINE, Machine, TempDirTestCase, aclferry, before_ended, capture_ended,
                     require_native, restore_ended)
from records import (WINE_USER_SID, WK, as_set, b, echo, get_dacl, need_native_dacls, record, set_dacl,
                     split_dacl)

# (name, uid, gid) and (name, gid, members) of the two machines. carol exists
# on A only; alice is both a user and a group on each.
A_USERS = [("alice", 2001, 2001), ("bob", 2002, 2002), ("carol", 2003, 2003),
           ("svc(old)", 2004, 2004), ("j\u00fcrgen", 2005, 2005)]
A_GROUPS = [("alice", 2001, []), ("staff", 3001, ["alice", "bob"]), ("ops", 3003, ["bob"])]
B_USERS = [("bob", 5002, 5002), ("alice", 5001, 5001), ("j\u00fcrgen", 5005, 5005),
           ("svc(old)", 5004, 5004)]
B_GROUPS = [("ops", 6003, []), ("alice", 5001, []), ("staff", 6001, ["alice"])]

# Relative path, kind, DACL on A (SID strings of A's accounts), the named
# security string captured, and the DACL expected on B: (protected, ACEs).
TREE = [
    ("tree", "dir",
     "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-22-1-2001)(A;OICI;0x1200a9;;;S-1-22-2-3001)",
     "D:P(A;OICI;FA;;;{WK}SY)(A;OICI;FA;;;alice)(A;OICI;0x1200a9;;;Unix Group\\staff)",
     (True, "(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-22-1-5001)(A;OICI;0x1200a9;;;S-1-22-2-6001)")),
    ("tree/b.txt", "file",
     "D:(A;;FA;;;S-1-22-1-2002)(A;;FR;;;S-1-22-2-3003)",
     "D:(A;;FA;;;bob)(A;;FR;;;Unix Group\\ops)",
     (False, "(A;;FA;;;S-1-22-1-5002)(A;;FR;;;S-1-22-2-6003)")),
    ("tree/c.txt", "file",
     "D:(A;;FR;;;S-1-22-1-2001)(A;;FA;;;S-1-22-1-2003)",
     "D:(A;;FR;;;alice)(A;;FA;;;carol)",
     None),  # carol is missing on B: the file keeps its DACL
    ("tree/docs", "dir",
     # The group alice, not the user alice.
     "D:(A;OICI;FR;;;S-1-22-2-2001)(A;OICI;FA;;;S-1-22-1-2001)",
     "D:(A;OICI;FR;;;Unix Group\\alice)(A;OICI;FA;;;alice)",
     (False, "(A;OICI;FR;;;S-1-22-2-5001)(A;OICI;FA;;;S-1-22-1-5001)")),
    ("tree/docs/a.txt", "file",
     "D:P(D;;FW;;;S-1-22-1-2002)(A;;FA;;;S-1-22-1-2001)(A;;FR;;;WD)(A;;FX;;;S-1-22-1-2001)",
     "D:P(D;;FW;;;bob)(A;;FA;;;alice)(A;;FR;;;{WK}WD)(A;;FX;;;alice)",
     (True, "(D;;FW;;;S-1-22-1-5002)(A;;FA;;;S-1-22-1-5001)(A;;FR;;;WD)(A;;FX;;;S-1-22-1-5001)")),
    # A name ending in ")" and a name with U+00FC (UTF-8 in the record).
    ("tree/e.txt", "file",
     "D:(A;;FA;;;S-1-22-1-2004)(A;;FR;;;S-1-22-1-2005)",
     "D:(A;;FA;;;svc(old))(A;;FR;;;j\u00fcrgen)",
     (False, "(A;;FA;;;S-1-22-1-5004)(A;;FR;;;S-1-22-1-5005)")),
]

FRESH = "D:(A;;FA;;;SY)"


def make_tree(root):
    for rel, kind, *_ in TREE:
        p = os.path.join(root, rel)
        if kind == "dir":
            os.makedirs(p, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as fh:
                fh.write(rel.encode())


class NativeTwoMachines(TempDirTestCase):
    def setUp(self):
        super().setUp()
        require_native("uses nss_wrapper accounts and DACLs stored by the native build")
        need_native_dacls()
        self.a = Machine(self.path("machine-a"), A_USERS, A_GROUPS)
        self.b = Machine(self.path("machine-b"), B_USERS, B_GROUPS)

    def test_tree_captured_on_a_restored_on_b(self):
        a_root, b_root = self.path("on-a"), self.path("on-b")
        make_tree(a_root)
        make_tree(b_root)
        for rel, _, a_dacl, _, _ in TREE:
            set_dacl(self, os.path.join(a_root, rel), a_dacl)
            set_dacl(self, os.path.join(b_root, rel), FRESH)

        # Relative paths in the list: the record applies wherever it is restored.
        listing = "\r\n".join(rel for rel, *_ in reversed(TREE)).encode()
        self.write("list.txt", listing)
        rec = self.path("record.txt")
        r = aclferry(self.path("list.txt"), "-c", rec, cwd=a_root, env=self.a.env())
        self.assertEqual((r.returncode, r.out, r.err), (0, b"", capture_ended(len(TREE), len(TREE))))
        expected = record(*[(rel, as_set(named.format(WK=WK)).encode("utf-8"))
                            for rel, _, _, named, _ in TREE])
        self.assertEqual(self.read("record.txt"), expected)

        r = aclferry(rec, "-a", cwd=b_root, env=self.b.env())
        self.assertEqual((r.returncode, r.out), (0, b""))
        err = b""
        for rel, _, _, named, _ in TREE:
            err += echo("Fname: " + rel,
                        ("Security: " + as_set(named.format(WK=WK))).encode("utf-8"))
            if rel == "tree/c.txt":
                # The file as the record names it: relative, as listed.
                err += (b"LookupAccountNameW failed. GetLastError returned: 1332 for tree/c.txt\n"
                        b"SID not found for user carol for tree/c.txt\n")
        self.assertEqual(r.err, err + restore_ended(len(TREE), len(TREE) - 1))

        for rel, _, _, _, on_b in TREE:
            with self.subTest(rel):
                got = get_dacl(self, os.path.join(b_root, rel))
                if on_b is None:
                    self.assertEqual(got, as_set(FRESH))
                else:
                    self.assertEqual(split_dacl(got)[::2], on_b)
        # Machine A's files are untouched by all this.
        for rel, _, a_dacl, _, _ in TREE:
            self.assertEqual(split_dacl(get_dacl(self, os.path.join(a_root, rel)))[::2],
                             split_dacl(a_dacl)[::2])

    def test_names_resolved_on_the_machine_that_restores(self):
        # The same record gives each machine its own SIDs.
        p = self.write("f", b"x")
        rec = self.write("record.txt", record((p, "D:(A;;FA;;;alice)(A;;FR;;;staff)")))
        for machine, ace_sids in ((self.a, ("S-1-22-1-2001", "S-1-22-2-3001")),
                                  (self.b, ("S-1-22-1-5001", "S-1-22-2-6001"))):
            set_dacl(self, p, FRESH)
            r = aclferry(rec, "-a", env=machine.env())
            self.assertEqual(r.err, echo("Fname: " + p, "Security: D:(A;;FA;;;alice)(A;;FR;;;staff)")
                             + restore_ended(1, 1))
            self.assertEqual(split_dacl(get_dacl(self, p))[2],
                             "(A;;FA;;;%s)(A;;FR;;;%s)" % ace_sids)


def can_read(path, uid, gid, groups=()):
    """Whether the kernel lets uid (primary group gid, supplementary groups)
    read path."""
    argv = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid]
    argv += ["--groups=" + ",".join(str(g) for g in groups)] if groups else ["--clear-groups"]
    return subprocess.run(argv + ["cat", "--", path], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


class UnixNamesThatMeetOthers(TempDirTestCase):
    """Where the target's accounts differ from the source's in kind, not only
    in ids: a group meets a user of its name, and a uid without an account
    meets the account that has it there."""

    def setUp(self):
        super().setUp()
        require_native("uses nss_wrapper accounts and DACLs stored by the native build")
        need_native_dacls()
        os.chmod(self.dir, 0o755)  # for the probes as other uids

    def test_group_meets_a_same_named_user(self):
        # A has the group tashared only; B also has a user tashared, who is
        # not in the group. The group's member alice must keep access there.
        a = Machine(self.path("a"), [("alice", 2001, 2001)], [("tashared", 3010, ["alice"])])
        b = Machine(self.path("b"), [("alice", 5001, 5001), ("tashared", 5010, 5010)],
                    [("alice", 5001, []), ("tashared", 6010, ["alice"])])
        p = self.write("shared.txt", b"x", mode=0o600)
        set_dacl(self, p, "D:P(A;;FA;;;S-1-22-2-3010)", env=a.env())
        rec = self.path("record.txt")
        r = aclferry(self.write("list.txt", p + "\n"), "-c", rec, env=a.env())
        self.assertEqual((r.returncode, before_ended(r.err)), (0, b""))
        self.assertIn(b";;;Unix Group\\tashared)", self.read("record.txt"))

        set_dacl(self, p, FRESH, env=b.env())
        r = aclferry(rec, "-a", env=b.env())
        self.assertEqual((r.returncode, r.err),
                         (0, echo("Fname: " + p, "Security: D:PAI(A;;FA;;;Unix Group\\tashared)") +
                          restore_ended(1, 1)))
        self.assertEqual(split_dacl(get_dacl(self, p, env=b.env()))[2], "(A;;FA;;;S-1-22-2-6010)")
        # The kernel: the group's member reads, the same-named user does not.
        self.assertTrue(can_read(p, 5001, 5001, [5001, 6010]))
        self.assertFalse(can_read(p, 5010, 5010, [5010]))

        # A record of an older capture names the group bare: on B that name
        # is the user first, as it always was on a machine with NSS alone.
        old = self.write("old.txt", record((p, "D:P(A;;FA;;;tashared)")))
        r = aclferry(old, "-a", env=b.env())
        self.assertEqual(r.returncode, 0)
        self.assertEqual(split_dacl(get_dacl(self, p, env=b.env()))[2], "(A;;FA;;;S-1-22-1-5010)")

    def test_uid_without_an_account_meets_the_account_that_has_it(self):
        # On A nobody has uid 7001 any more (a deleted user); on B zed has it.
        a = Machine(self.path("a"), [("alice", 2001, 2001)], [("alice", 2001, [])])
        b = Machine(self.path("b"), [("alice", 5001, 5001), ("zed", 7001, 7001)],
                    [("alice", 5001, []), ("zed", 7001, [])])
        p = self.write("left.txt", b"x", mode=0o640)
        os.chown(p, 7001, 2001)  # no stored DACL: the owner's uid names it
        rec = self.path("record.txt")
        r = aclferry(self.write("list.txt", p + "\n"), "-c", rec, env=a.env())
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"No account name for SID S-1-22-1-7001; its SID is recorded for " +
                      p.encode() + b"\n", r.err)
        self.assertIn(b";;;Well-Known-Sid_S-1-22-1-7001)", self.read("record.txt"))

        set_dacl(self, p, FRESH, env=b.env())
        r = aclferry(rec, "-a", env=b.env())
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"Trustee Well-Known-Sid_S-1-22-1-7001 for " + p.encode() +
                      b" is uid 7001, which names Unix User\\zed here; it is applied as that "
                      b"SID\n", r.err)
        self.assertIn("S-1-22-1-7001", get_dacl(self, p, env=b.env()))
        self.assertTrue(can_read(p, 7001, 7001))


class WellKnownNames(TempDirTestCase):
    """Records written by name for well-known accounts, as another tool or an
    older capture might: the English names resolve on both builds."""

    def test_english_names_of_well_known_accounts(self):
        p = self.write("f", b"x")
        named = "D:(D;;FW;;;Everyone)(A;;FA;;;Everyone)"
        if IS_WINE:
            os.chmod(p, 0)
        else:
            need_native_dacls()
            set_dacl(self, p, FRESH)
        rec = self.write("record.txt", record((p, named)))
        r = aclferry(rec, "-a")
        self.assertEqual((r.returncode, r.out), (0, b""))
        self.assertEqual(r.err, echo("Fname: " + p, "Security: " + named) + restore_ended(1, 1))
        if IS_WINE:
            self.assertEqual(oct(stat.S_IMODE(os.stat(p).st_mode)), oct(0o555))
        else:
            self.assertEqual(split_dacl(get_dacl(self, p))[2], "(D;;FW;;;WD)(A;;FA;;;WD)")


    def test_names_of_builtin_and_nt_authority_accounts(self):
        p = self.write("f", b"x", mode=0o640)
        named = ("D:(A;;FA;;;SYSTEM)(A;;FR;;;Administrators)(A;;FX;;;Authenticated Users)"
                 "(A;;FW;;;Users)")
        if not IS_WINE:
            need_native_dacls()
            set_dacl(self, p, FRESH)
        rec = self.write("record.txt", record((p, named)))
        r = aclferry(rec, "-a")
        self.assertEqual((r.returncode, r.out), (0, b""))
        self.assertEqual(r.err, echo("Fname: " + p, "Security: " + named) + restore_ended(1, 1))
        if not IS_WINE:
            # Wine shows none of these in the mode bits; natively they read back as aliases.
            self.assertEqual(split_dacl(get_dacl(self, p))[2],
                             "(A;;FA;;;SY)(A;;FR;;;BA)(A;;FX;;;AU)(A;;FW;;;BU)")


class WineUser(TempDirTestCase):
    """Under Wine the user running it (S-1-5-21-0-0-0-1000, named after the Unix
    user) is the one ordinary account: captured by name, restored by name."""

    def setUp(self):
        super().setUp()
        if not IS_WINE:
            self.skipTest("Wine's own account database; the native build's accounts are "
                          "covered by NativeTwoMachines")
        self.user = pwd.getpwuid(os.getuid()).pw_name

    def test_owner_captured_by_name_and_restored_to_its_sid(self):
        src = self.write("src", b"x", mode=0o600)
        self.write("list.txt", src.encode())
        r = aclferry(self.path("list.txt"), "-c", self.path("record.txt"))
        self.assertEqual((r.returncode, r.out, r.err), (0, b"", capture_ended(1, 1)))
        self.assertEqual(self.read("record.txt"), record(
            (src, "D:(A;;FA;;;%sSY)(A;;FA;;;%s)" % (WK, self.user))))

        # The name comes back as the user's SID: a deny ACE for it closes the
        # owner's bits, an allow ACE for Everyone opens the others'.
        dst = self.write("dst", b"x", mode=0o777)
        named = "D:(D;;FA;;;%s)(A;;FA;;;%sWD)" % (self.user, WK)
        rec = self.write("restore.txt", record((dst, named)))
        r = aclferry(rec, "-a")
        self.assertEqual((r.returncode, r.out), (0, b""))
        self.assertEqual(r.err, echo("Fname: " + dst, "Security: " + named) + restore_ended(1, 1))
        self.assertEqual(oct(stat.S_IMODE(os.stat(dst).st_mode)), oct(0o007))
        # The same as the SID token gives.
        os.chmod(dst, 0o777)
        named = "D:(D;;FA;;;%s%s)(A;;FA;;;%sWD)" % (WK, WINE_USER_SID, WK)
        rec = self.write("restore.txt", record((dst, named)))
        r = aclferry(rec, "-a")
        self.assertEqual(r.err, echo("Fname: " + dst, "Security: " + named) + restore_ended(1, 1))
        self.assertEqual(oct(stat.S_IMODE(os.stat(dst).st_mode)), oct(0o007))

    def test_unknown_name(self):
        dst = self.write("dst", b"x", mode=0o640)
        named = "D:(D;;FA;;;%sWD)(A;;FA;;;carol-not-on-this-machine)" % WK
        rec = self.write("restore.txt", record((dst, named)))
        r = aclferry(rec, "-a")
        self.assertEqual(r.err, echo("Fname: " + dst, "Security: " + named)
                         + b"LookupAccountNameW failed. GetLastError returned: 1332 for %s\n"
                         b"SID not found for user carol-not-on-this-machine for %s\n"
                         % (dst.encode(), dst.encode()) + restore_ended(1, 0))
        self.assertEqual(oct(stat.S_IMODE(os.stat(dst).st_mode)), oct(0o640))


if __name__ == "__main__":
    unittest.main()
