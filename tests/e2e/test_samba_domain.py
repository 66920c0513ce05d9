"""A move between two member file servers of one Active Directory domain
(samba_ad.py: a Samba DC and members M1 with the rid idmap backend and M2 with
autorid, so that every domain account has other uids on the two). On M1,
smbcacls sets DACLs naming domain users, nested domain groups, a deny and
names such as `jürgen` and `mary ann`, and a user creates a file over SMB in a
folder whose ACEs it inherits; aclferry captures on M1. The tree is copied to
M2 without extended attributes and restored there. smbcacls --numeric shows
the same SIDs on both members, smbclient as each user reads and writes exactly
what the DACLs grant, on both, and the POSIX side on M2 names M2's uids, with
the kernel granting no domain user more than the DACL does.

The domain is provisioned once for the module and shared by its cases."""

import os
import re
import subprocess
import unittest

import samba_ad
from harness import ACLFERRY, require_native

WG = "TRIAL"
USERS = ["alice", "bob", "carol", "dave", "jürgen", "mary ann"]
# Staff holds Sales, which holds jürgen: jürgen reaches Staff's rights only
# through the nesting.
GROUPS = [("Sales", ["alice", "jürgen"]), ("Staff", ["Sales"]), ("Readers", ["mary ann"])]

# (path, DACL for smbcacls --set); "proj/new.txt" is created over SMB by alice
# inside proj, and inherits.
DACLS = [
    ("report.txt", "ACL:{W}\\alice:ALLOWED/0x0/FULL,ACL:{W}\\bob:DENIED/0x0/READ,"
                   "ACL:{W}\\Staff:ALLOWED/0x0/CHANGE,ACL:Everyone:ALLOWED/0x0/READ"),
    ("jürgen.txt", "ACL:{W}\\jürgen:ALLOWED/0x0/FULL,ACL:{W}\\mary ann:ALLOWED/0x0/READ,"
                   "ACL:{W}\\Domain Admins:ALLOWED/0x0/FULL"),
    ("proj", "ACL:{W}\\alice:ALLOWED/0x3/FULL,ACL:{W}\\Readers:ALLOWED/0x3/READ,"
             "ACL:{W}\\bob:DENIED/0x3/CHANGE,ACL:CREATOR OWNER:ALLOWED/0xb/FULL,"
             "ACL:{W}\\Sales:ALLOWED/0x3/READ"),
]
FILES = ["report.txt", "jürgen.txt", "proj", "proj/new.txt"]

# (file, user, read allowed, write allowed): what the DACLs grant.
ACCESS = [
    ("report.txt", "alice", True, True),
    ("report.txt", "bob", False, False),      # the deny comes first
    ("report.txt", "carol", True, False),     # Everyone reads
    ("report.txt", "jürgen", True, True),     # Staff through Sales
    ("report.txt", "mary ann", True, False),
    ("jürgen.txt", "jürgen", True, True),
    ("jürgen.txt", "mary ann", True, False),
    ("jürgen.txt", "alice", False, False),
    ("jürgen.txt", "dave", False, False),
    ("proj/new.txt", "alice", True, True),    # inherited FULL and CREATOR OWNER
    ("proj/new.txt", "mary ann", True, False),  # through Readers
    ("proj/new.txt", "jürgen", True, False),  # through Sales
    ("proj/new.txt", "bob", False, False),
    ("proj/new.txt", "dave", False, False),
]


def acl_lines(text):
    return sorted(line for line in text.splitlines() if line.startswith("ACL:"))


class DomainMembers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_native("runs the native build on members of a Samba domain")
        cls.aclferry = os.path.abspath(ACLFERRY)
        cls.lab = samba_ad.Lab()
        try:
            cls.trial = cls.lab.domain("TRIAL.TEST", WG, "127.0.0.10")
            ops = [["user", u] for u in USERS] + [["group", g] for g, _ in GROUPS]
            ops += [["add", g, members] for g, members in GROUPS]
            cls.sids = dict(zip(USERS + [g for g, _ in GROUPS], cls.trial.accounts(ops)))
            cls.m1 = cls.trial.member("M1", "127.0.0.11", "rid")
            cls.m2 = cls.trial.member("M2", "127.0.0.12", "autorid")
            cls.carry()
        except BaseException:
            cls.lab.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    @classmethod
    def carry(cls):
        """DACLs set on M1, captured there, the tree copied to M2 and restored."""
        m1, m2 = cls.m1, cls.m2
        for name in ("report.txt", "jürgen.txt"):
            with open(os.path.join(m1.share, name), "w") as f:
                f.write("text\n")
        os.mkdir(os.path.join(m1.share, "proj"))
        for path, acl in DACLS:
            m1.sh(["smbcacls", "//%s/share" % m1.address, path, "-U",
                   "%s\\Administrator%%%s" % (WG, samba_ad.PASSWORD), "--set", acl.format(W=WG)])
        if not m1.can_write(WG + "\\alice", "proj/new.txt"):
            raise AssertionError("alice could not create proj/new.txt on M1")
        cls.record = os.path.join(cls.lab.base, "record.txt")
        listing = os.path.join(cls.lab.base, "list.txt")
        with open(listing, "w", encoding="utf-8") as f:
            f.write("\n".join(FILES) + "\n")
        cls.capture = m1.aclferry(cls.aclferry, listing, "-c", cls.record)
        subprocess.run(["cp", "-r", m1.share + "/.", m2.share], check=True)
        cls.restore = m2.aclferry(cls.aclferry, cls.record, "-a")

    def test_capture_names_every_account(self):
        self.assertEqual(self.capture.returncode, 0, self.capture)
        self.assertEqual(self.capture.err, b"")
        with open(self.record, encoding="utf-8") as f:
            record = f.read()
        # Every domain account travels by name, none as the domain's SID or
        # as a Unix id. (winbindd may give a group's name in lower case once
        # NSS has asked for it; Windows names match in any case.)
        self.assertNotIn("S-1-5-21-", record)
        self.assertNotIn("S-1-22-", record)
        for name in ("alice", "bob", "Staff", "jürgen", "mary ann", "Readers", "Sales",
                     "Domain Admins"):
            self.assertIn(";;;%s)" % name.lower(), record.lower())

    def test_restore_is_clean(self):
        self.assertEqual(self.restore.returncode, 0, self.restore)
        self.assertNotIn(b"SID not found", self.restore.err)

    def test_same_sids_on_both_members(self):
        for path in FILES:
            with self.subTest(path=path):
                one = self.m1.smbcacls(path, "--numeric")
                two = self.m2.smbcacls(path, "--numeric")
                self.assertEqual(one.returncode, 0, one)
                self.assertEqual(two.returncode, 0, two)
                self.assertEqual(acl_lines(samba_ad.text(two.out)),
                                 acl_lines(samba_ad.text(one.out)))
                # The domain's accounts, not either member's own.
                self.assertIn(self.sids["alice"].rsplit("-", 1)[0],
                              samba_ad.text(two.out))

    def test_smb_access_equal_on_both_members(self):
        for path, user, can_read, can_write in ACCESS:
            for member in (self.m1, self.m2):
                with self.subTest(member=member.name, path=path, user=user):
                    self.assertEqual(member.can_read(WG + "\\" + user, path), can_read)
                    self.assertEqual(member.can_write(WG + "\\" + user, path), can_write)

    def test_posix_side_names_the_target_members_uids(self):
        uids1 = {u: self.m1.uid(WG + "\\" + u) for u in USERS}
        uids2 = {u: self.m2.uid(WG + "\\" + u) for u in USERS}
        self.assertNotEqual(uids1["alice"], uids2["alice"])
        acl = self.m2.sh(["getfacl", "-n", "--", os.path.join(self.m2.share, "report.txt")])
        users = set(int(u) for u in re.findall(r"^user:(\d+):", acl, re.M))
        self.assertIn(uids2["alice"], users)
        self.assertFalse(users & set(uids1.values()), acl)

    def test_kernel_grants_no_more_than_the_dacl(self):
        """As each domain user, locally on M2: never more than the DACL
        grants."""
        for path, user, can_read, can_write in ACCESS:
            full = os.path.join(self.m2.share, path)
            with self.subTest(path=path, user=user):
                read = self.m2.run(["cat", "--", full], user=WG + "\\" + user).returncode == 0
                write = self.m2.run(["sh", "-c", 'echo x >> "$1"', "sh", full],
                                    user=WG + "\\" + user).returncode == 0
                self.assertLessEqual(read, can_read)
                self.assertLessEqual(write, can_write)


if __name__ == "__main__":
    unittest.main()
