"""A move between two member file servers of one Active Directory domain
(samba_ad.py: a Samba DC and members M1 with the rid idmap backend and M2 with
autorid, so that every domain account has other uids on the two). On M1,
smbcacls sets DACLs naming domain users, nested domain groups, a deny and
names such as `jürgen` and `mary ann`, and a user creates a file over SMB in a
folder whose ACEs it inherits; aclferry captures on M1. The tree is copied to
M2 without extended attributes and restored there. smbcacls --numeric shows
the same SIDs on both members, smbclient as each user reads and writes exactly
what the DACLs grant, on both, and the POSIX side on M2 names M2's uids, with
the kernel giving each domain user the DACL's answer. A computer account
(ws1$) in a DACL travels as the others do, and the domain's or a member's own
name is no account. The same record, its domain part rewritten, restores on a
member of another domain (OTHER) with same-named accounts, after
`aclferry-dacl look` has shown where each name lands.

Names that mean two accounts (a member's own and the domain's), on either side
of the move, travel or are refused with a message, never land on the other
account; a member whose winbindd is stopped neither captures nor restores
through its Unix accounts; a file that a domain user owns without a stored
DACL, and the domain aliases DU and DA, name the domain's accounts.

The domains are provisioned once for the module and shared by its cases."""

import os
import re
import shutil
import subprocess
import sys
import time
import unittest

import samba_ad
from harness import ACLFERRY, ACLFERRY_DACL, before_ended, require_native

WG = "TRIAL"
# mover is also a local account of M1: M1 records it qualified.
USERS = ["alice", "bob", "carol", "dave", "jürgen", "mary ann", "mover"]
# Domain users of TRIAL only: clash is also a local account of M2, frank a
# Unix account of M2 (not in its SAM).
TRIAL_ONLY = ["clash", "frank"]
# Staff holds Sales, which holds jürgen: jürgen reaches Staff's rights only
# through the nesting.
GROUPS = [("Sales", ["alice", "jürgen"]), ("Staff", ["Sales"]), ("Readers", ["mary ann"])]

# (path, DACL for smbcacls --set); "proj/new.txt" is created over SMB by alice
# inside proj, and inherits.
DACLS = [
    ("report.txt", "ACL:{W}\\alice:ALLOWED/0x0/FULL,ACL:{W}\\bob:DENIED/0x0/READ,"
                   "ACL:{W}\\Staff:ALLOWED/0x0/CHANGE,ACL:Everyone:ALLOWED/0x0/READ"),
    ("jürgen.txt", "ACL:{W}\\jürgen:ALLOWED/0x0/FULL,ACL:{W}\\mary ann:ALLOWED/0x0/READ,"
                   "ACL:{W}\\Domain Admins:ALLOWED/0x0/FULL,ACL:{W}\\ws1$:ALLOWED/0x0/READ"),
    ("proj", "ACL:{W}\\alice:ALLOWED/0x3/FULL,ACL:{W}\\Readers:ALLOWED/0x3/READ,"
             "ACL:{W}\\bob:DENIED/0x3/CHANGE,ACL:CREATOR OWNER:ALLOWED/0xb/FULL,"
             "ACL:{W}\\Sales:ALLOWED/0x3/READ"),
    ("mover.txt", "ACL:{W}\\mover:ALLOWED/0x0/FULL,ACL:{W}\\carol:ALLOWED/0x0/READ"),
]
FILES = ["report.txt", "jürgen.txt", "proj", "proj/new.txt", "mover.txt"]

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
    ("mover.txt", "mover", True, True),
    ("mover.txt", "carol", True, False),
]


def acl_lines(text):
    return sorted(line for line in text.splitlines() if line.startswith("ACL:"))


def make_accounts(domain):
    """The same users, groups and computer account in a domain: returns
    {name: SID}."""
    ops = [["user", u] for u in USERS] + [["group", g] for g, _ in GROUPS] + [["computer", "ws1"]]
    names = USERS + [g for g, _ in GROUPS] + ["ws1$"]
    sids = dict(zip(names, domain.accounts(ops)))
    domain.accounts([["add", g, members] for g, members in GROUPS])
    return sids


LAB = None  # the module's samba_ad.Lab, with TRIAL, M1 and M2


def setUpModule():
    global LAB
    require_native("runs the native build on members of a Samba domain")
    started = time.time()
    LAB = samba_ad.Lab()
    try:
        LAB.trial = LAB.domain("TRIAL.TEST", WG, "127.0.0.10")
        LAB.sids = make_accounts(LAB.trial)
        LAB.sids.update(zip(TRIAL_ONLY, LAB.trial.accounts([["user", u] for u in TRIAL_ONLY])))
        LAB.m1 = LAB.trial.member("M1", "127.0.0.11", "rid")
        LAB.m2 = LAB.trial.member("M2", "127.0.0.12", "autorid")
        LAB.m1.add_local_user("mover", uid=5101)
        LAB.m2.add_local_user("clash", uid=5201)
        LAB.m2.add_local_user("frank", uid=5202, smb=False)
        capture_on_m1()
    except BaseException:
        LAB.close()
        raise
    sys.stderr.write("domain TRIAL with M1 and M2 up, captured on M1: %.1f s\n"
                     % (time.time() - started))


def tearDownModule():
    if LAB is not None:
        started = time.time()
        LAB.close()
        sys.stderr.write("domain lab closed: %.1f s\n" % (time.time() - started))


def capture_on_m1():
    """DACLs set through smbcacls on M1, a file that alice creates over SMB
    in proj, and aclferry's capture of them all on M1."""
    m1 = LAB.m1
    for name in ("report.txt", "jürgen.txt", "mover.txt"):
        with open(os.path.join(m1.share, name), "w") as f:
            f.write("text\n")
    os.mkdir(os.path.join(m1.share, "proj"))
    for path, acl in DACLS:
        r = m1.smbcacls(path, "--set", acl.format(W=WG))
        if r.returncode != 0:
            raise AssertionError("smbcacls --set %s: %r" % (path, r))
    if not m1.can_write(WG + "\\alice", "proj/new.txt"):
        raise AssertionError("alice could not create proj/new.txt on M1")
    LAB.record = os.path.join(LAB.base, "record.txt")
    listing = os.path.join(LAB.base, "list.txt")
    with open(listing, "w", encoding="utf-8") as f:
        f.write("\n".join(FILES) + "\n")
    LAB.capture = m1.aclferry(os.path.abspath(ACLFERRY), listing, "-c", LAB.record)


def copy_tree(source, target):
    """As cp -r copies: contents only, no extended attributes."""
    subprocess.run(["cp", "-r", source.share + "/.", target.share], check=True)


class DomainMembers(unittest.TestCase):
    """The carry from M1 to M2."""

    @classmethod
    def setUpClass(cls):
        cls.m1, cls.m2, cls.sids = LAB.m1, LAB.m2, LAB.sids
        cls.capture, cls.record = LAB.capture, LAB.record
        copy_tree(cls.m1, cls.m2)
        cls.restore = cls.m2.aclferry(os.path.abspath(ACLFERRY), cls.record, "-a")

    def test_capture_names_every_account(self):
        self.assertEqual(self.capture.returncode, 0, self.capture)
        self.assertEqual(before_ended(self.capture.err), b"")
        self.assertTrue(self.capture.err.endswith(b", naming no file: 0, not captured: 0\n"),
                        self.capture)
        with open(self.record, encoding="utf-8") as f:
            record = f.read()
        # Every domain account travels by name, none as the domain's SID or
        # as a Unix id. (winbindd may give a group's name in lower case once
        # NSS has asked for it; Windows names match in any case.)
        self.assertNotIn("S-1-5-21-", record)
        self.assertNotIn("S-1-22-", record)
        for name in ("alice", "bob", "jürgen", "mary ann", "Readers", "Sales", "ws1$"):
            self.assertIn(";;;%s)" % name.lower(), record.lower())
        # Domain Admins is the domain's DA, wherever the record goes.
        self.assertIn(";;;Well-Known-Sid_DA)", record)
        # M1 has an account mover of its own: the domain's travels qualified.
        self.assertIn(";;;trial\\mover)", record.lower())
        # So does Staff where the member has a Unix group staff (Debian's own),
        # once winbindd gives the group's name in lower case.
        self.assertRegex(record.lower(), r";;;(trial\\)?staff\)")

    def test_restore_is_clean(self):
        self.assertEqual(self.restore.returncode, 0, self.restore)
        self.assertNotIn(b"SID not found", self.restore.err)
        self.assertTrue(self.restore.err.endswith(b", left unchanged: 0\n"), self.restore)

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
        for path, user in (("report.txt", "alice"), ("jürgen.txt", "jürgen"),
                           ("jürgen.txt", "ws1$")):
            with self.subTest(path=path, user=user):
                acl = self.m2.sh(["getfacl", "-n", "--", os.path.join(self.m2.share, path)])
                users = set(int(u) for u in re.findall(r"^user:(\d+):", acl, re.M))
                self.assertIn(self.m2.uid(WG + "\\" + user), users)
                self.assertNotIn(self.m1.uid(WG + "\\" + user), users)
                self.assertFalse(users & set(uids1.values()), acl)

    def test_kernel_gives_the_dacls_answer(self):
        """As each domain user, locally on M2: the kernel reads and writes
        exactly what the DACL grants (POSIX ACLs can say all of these DACLs)."""
        for path, user, can_read, can_write in ACCESS:
            full = os.path.join(self.m2.share, path)
            with self.subTest(path=path, user=user):
                read = self.m2.run(["cat", "--", full], user=WG + "\\" + user).returncode == 0
                write = self.m2.run(["sh", "-c", 'echo x >> "$1"', "sh", full],
                                    user=WG + "\\" + user).returncode == 0
                self.assertEqual((read, write), (can_read, can_write))

    def test_domain_and_server_names_are_not_accounts(self):
        """The domain's name, its realm and a member's name, written where an
        account belongs: the file keeps its DACL, and the message names the
        trustee."""
        path = os.path.join(self.m2.share, "names.txt")
        with open(path, "w") as f:
            f.write("text\n")
        before = self.m2.sh([os.path.abspath(ACLFERRY_DACL), "get", path])
        for trustee in (WG, "M2", "M1", "TRIAL.TEST", WG + "\\", "M2\\", WG + "\\M2",
                        "BUILTIN\\", "BUILTIN", "trial.test\\", "M1\\alice", "OTHER\\alice"):
            with self.subTest(trustee=trustee):
                record = os.path.join(LAB.base, "names-record.txt")
                with open(record, "wb") as f:
                    f.write(("Fname: names.txt\r\nSecurity: D:(A;;FA;;;%s)"
                             "(A;;FR;;;Well-Known-Sid_WD)\r\n" % trustee).encode())
                r = self.m2.aclferry(os.path.abspath(ACLFERRY), record, "-a")
                said = b"\n".join(l for l in r.err.splitlines() if not l.startswith(b"Line: "))
                self.assertIn(trustee.encode(), said, r)
                self.assertEqual(self.m2.sh([os.path.abspath(ACLFERRY_DACL), "get", path]), before)

    def test_domain_sids_travel_as_sids(self):
        """A DACL that names a domain itself (the joined domain's SID, the
        member's own SAM's SID): no account has that name, so capture records
        the SID and says so, and restore puts back the same SID."""
        own = self.m1.sh(["net", "getlocalsid"]).split()[-1]
        domain = self.sids["alice"].rsplit("-", 1)[0]
        path = "domain-sids.txt"
        with open(os.path.join(self.m1.share, path), "w") as f:
            f.write("text\n")
        r = self.m1.smbcacls(path, "--set", "ACL:%s:ALLOWED/0x0/READ,ACL:%s:ALLOWED/0x0/READ,"
                             "ACL:%s\\alice:ALLOWED/0x0/FULL" % (domain, own, WG))
        self.assertEqual(r.returncode, 0, r)
        listing = os.path.join(LAB.base, "list-sids.txt")
        record = os.path.join(LAB.base, "record-sids.txt")
        with open(listing, "w") as f:
            f.write(path + "\n")
        c = self.m1.aclferry(os.path.abspath(ACLFERRY), listing, "-c", record)
        self.assertEqual(c.returncode, 0, c)
        with open(record, encoding="utf-8") as f:
            captured = f.read()
        for sid in (domain, own):
            with self.subTest(sid=sid):
                self.assertIn(";;;Well-Known-Sid_%s)" % sid, captured)
                self.assertIn(sid.encode(), c.err)
        shutil.copy(os.path.join(self.m1.share, path), os.path.join(self.m2.share, path))
        r = self.m2.aclferry(os.path.abspath(ACLFERRY), record, "-a")
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(acl_lines(samba_ad.text(self.m2.smbcacls(path, "--numeric").out)),
                         acl_lines(samba_ad.text(self.m1.smbcacls(path, "--numeric").out)))


def write_record(name, records):
    """A record file in the lab's folder: [(path, named security string)]."""
    path = os.path.join(LAB.base, name)
    with open(path, "wb") as f:
        for fname, security in records:
            f.write(("Fname: %s\r\nSecurity: %s\r\n" % (fname, security)).encode())
    return path


def messages(result):
    """Standard error without the echo of the record lines and the line that
    ends the run."""
    return b"\n".join(l for l in before_ended(result.err).splitlines()
                      if not l.startswith(b"Line: "))


def look(member, record):
    """aclferry-dacl look on a member: (exit status, {trustee: row fields})."""
    r = member.run([os.path.abspath(ACLFERRY_DACL), "look", record])
    rows = {}
    for line in samba_ad.text(r.out).splitlines()[1:-1]:
        fields = line.split("\t")
        rows[fields[0]] = fields[1:]
    return r.returncode, rows


def dacl_of(member, path):
    return member.sh([os.path.abspath(ACLFERRY_DACL), "get", os.path.join(member.share, path)])


class NameClashes(unittest.TestCase):
    """A name that means a member's own account and the domain's. M2 has a
    local account clash beside TRIAL\\clash: a record that says clash is
    refused there, naming both, and lands where a qualified name says. M1 has
    a local account mover beside TRIAL\\mover: its capture says which one it
    recorded, and M1's own account is no account on M2."""

    @classmethod
    def setUpClass(cls):
        cls.m1, cls.m2 = LAB.m1, LAB.m2
        for member in (cls.m1, cls.m2):
            with open(os.path.join(member.share, "clash.txt"), "w") as f:
                f.write("text\n")
        cls.m2.sh([os.path.abspath(ACLFERRY_DACL), "set",
                   os.path.join(cls.m2.share, "clash.txt"), "D:(A;;FA;;;SY)(A;;FR;;;WD)"])
        cls.before = dacl_of(cls.m2, "clash.txt")

    def test_bare_name_of_two_accounts_is_refused_and_a_qualified_one_lands(self):
        record = write_record("clash-record.txt",
                              [("clash.txt", "D:(A;;FA;;;clash)(A;;FR;;;Well-Known-Sid_WD)")])
        status, rows = look(self.m2, record)
        self.assertEqual(status, 1, rows)
        self.assertIn("NOT RESOLVED: means more than one account here (M2\\clash, TRIAL\\clash)",
                      rows["clash"][3])
        r = self.m2.aclferry(os.path.abspath(ACLFERRY), record, "-a")
        self.assertEqual(r.returncode, 0)
        # The member's own accounts come first in the search, as in the message.
        self.assertIn(b"Account name clash for clash.txt means more than one account here "
                      b"(M2\\clash, TRIAL\\clash); write the one it stands for in the record, "
                      b"with its domain; the file is left unchanged", r.err)
        self.assertEqual(dacl_of(self.m2, "clash.txt"), self.before)
        for user in ("TRIAL\\clash", "M2\\clash"):
            with self.subTest(user=user):
                self.assertFalse(self.m2.can_write(user, "clash.txt"))

        # The administrator writes the domain in: it lands on the domain's account.
        qualified = os.path.join(LAB.base, "clash-qualified.txt")
        with open(qualified, "wb") as f:
            subprocess.run(["sed", "-e", r"/^Security: /s/;;;clash)/;;;TRIAL\\clash)/", record],
                           stdout=f, check=True)
        status, rows = look(self.m2, qualified)
        self.assertEqual(status, 0, rows)
        self.assertEqual(rows["TRIAL\\clash"][1:3], ["TRIAL\\clash", LAB.sids["clash"]])
        r = self.m2.aclferry(os.path.abspath(ACLFERRY), qualified, "-a")
        self.assertEqual(messages(r), b"")
        self.assertTrue(self.m2.can_write("TRIAL\\clash", "clash.txt"))
        self.assertFalse(self.m2.can_write("M2\\clash", "clash.txt"))
        # And the kernel agrees for both.
        path = os.path.join(self.m2.share, "clash.txt")
        for user, allowed in (("TRIAL\\clash", True), ("clash", False)):
            with self.subTest(user=user):
                w = self.m2.run(["sh", "-c", 'echo x >> "$1"', "sh", path], user=user)
                self.assertEqual(w.returncode == 0, allowed)

    def test_source_members_own_account_is_no_account_elsewhere(self):
        # On M1, mover is both M1's own account and the domain's: the capture
        # names each with its domain, and M1's own is no account on M2.
        r = self.m1.smbcacls("clash.txt", "--set", "ACL:M1\\mover:ALLOWED/0x0/FULL,"
                             "ACL:Everyone:ALLOWED/0x0/READ")
        self.assertEqual(r.returncode, 0, r)
        listing = os.path.join(LAB.base, "list-clash.txt")
        record = os.path.join(LAB.base, "record-clash.txt")
        with open(listing, "w") as f:
            f.write("clash.txt\n")
        c = self.m1.aclferry(os.path.abspath(ACLFERRY), listing, "-c", record)
        self.assertEqual((c.returncode, before_ended(c.err)), (0, b""))
        with open(record, encoding="utf-8") as f:
            self.assertIn("(A;;FA;;;M1\\mover)", f.read())
        r = self.m2.aclferry(os.path.abspath(ACLFERRY), record, "-a")
        self.assertIn(b"No domain M1 is known here (account name M1\\mover for clash.txt)", r.err)
        self.assertFalse(self.m2.can_write("TRIAL\\mover", "clash.txt"))
        self.assertEqual(look(self.m2, record)[0], 1)


class DomainAliases(unittest.TestCase):
    """DU and DA name the domain's groups on a member, both ways; the
    member's own None is not DU. A file that a domain user owns without a
    stored DACL is recorded with the domain's accounts, as the server shows
    it."""

    def test_aliases_restore_to_the_domains_groups(self):
        m2 = LAB.m2
        with open(os.path.join(m2.share, "alias.txt"), "w") as f:
            f.write("text\n")
        record = write_record("alias-record.txt", [
            ("alias.txt", "D:(A;;0x1200a9;;;Well-Known-Sid_DU)(A;;FA;;;Well-Known-Sid_DA)")])
        r = m2.aclferry(os.path.abspath(ACLFERRY), record, "-a")
        self.assertEqual(messages(r), b"")
        numeric = samba_ad.text(m2.smbcacls("alias.txt", "--numeric").out)
        domain = LAB.sids["alice"].rsplit("-", 1)[0]
        self.assertIn("ACL:%s-513:0/0x0/0x001200a9" % domain, numeric)
        self.assertIn("ACL:%s-512:0/0x0/0x001f01ff" % domain, numeric)
        # Domain users read (the domain's Domain Users), and write nothing.
        self.assertTrue(m2.can_read(WG + "\\carol", "alias.txt"))
        self.assertFalse(m2.can_write(WG + "\\carol", "alias.txt"))
        read = m2.run(["cat", "--", os.path.join(m2.share, "alias.txt")], user=WG + "\\carol")
        self.assertEqual(read.returncode, 0)

    def test_capture_names_the_domains_groups_and_the_files_owner(self):
        m1 = LAB.m1
        domain = LAB.sids["alice"].rsplit("-", 1)[0]
        own = m1.sh(["net", "getlocalsid"]).split()[-1]
        with open(os.path.join(m1.share, "groups.txt"), "w") as f:
            f.write("text\n")
        r = m1.smbcacls("groups.txt", "--set", "ACL:%s-513:ALLOWED/0x0/READ,"
                        "ACL:%s-512:ALLOWED/0x0/FULL,ACL:%s-513:ALLOWED/0x0/READ"
                        % (domain, domain, own))
        self.assertEqual(r.returncode, 0, r)
        # Made by a domain user's local process: no stored DACL.
        owned = os.path.join(m1.share, "owned.txt")
        m1.sh(["sh", "-c", 'echo text > "$1"', "sh", owned], user=WG + "\\alice")
        shown = samba_ad.text(m1.smbcacls("owned.txt", "--numeric").out)
        self.assertIn(LAB.sids["alice"], shown)
        listing = os.path.join(LAB.base, "list-groups.txt")
        record = os.path.join(LAB.base, "record-groups.txt")
        with open(listing, "w") as f:
            f.write("groups.txt\nowned.txt\n")
        c = m1.aclferry(os.path.abspath(ACLFERRY), listing, "-c", record)
        self.assertEqual((c.returncode, before_ended(c.err)), (0, b""))
        with open(record, encoding="utf-8", newline="") as f:
            captured = f.read()
        line = re.search(r"Fname: groups.txt\r\nSecurity: (.*)\r\n", captured).group(1)
        self.assertEqual(line.count(";;;Well-Known-Sid_DU)"), 1, line)
        self.assertEqual(line.count(";;;Well-Known-Sid_DA)"), 1, line)
        # M1's own None is M1's, not the domain's.
        self.assertRegex(line, r";;;(M1\\)?None\)")
        self.assertNotIn("S-1-22-", captured)
        self.assertNotIn("Unix User", captured)
        self.assertRegex(captured, r"Fname: owned.txt\r\nSecurity: D:\(A;;0x1f019f;;;alice\)"
                                   r"\(A;;FR;;;Well-Known-Sid_DU\)")
        # On M2 the file has the same domain accounts as M1 showed.
        shutil.copy(owned, os.path.join(LAB.m2.share, "owned.txt"))
        r = LAB.m2.aclferry(os.path.abspath(ACLFERRY), record, "-a")
        self.assertNotIn(b"SID not found", r.err)
        on_m2 = samba_ad.text(LAB.m2.smbcacls("owned.txt", "--numeric").out)
        for sid in (LAB.sids["alice"], domain + "-513"):
            with self.subTest(sid=sid):
                self.assertIn(sid, shown)
                self.assertIn(sid, on_m2)
        self.assertNotIn("S-1-22-", "".join(acl_lines(on_m2)))


class WinbinddStopped(unittest.TestCase):
    """A member whose winbindd does not answer takes no account from NSS:
    restore leaves each file that names an account unchanged and capture
    writes no record for it, both saying that winbindd is not answering, and
    no S-1-22 SID appears anywhere. M2 has a Unix account frank beside
    TRIAL\\frank, which the restore must not fall back to."""

    def test_restore_with_winbindd_stopped(self):
        m2 = LAB.m2
        files = ["down-deny.txt", "down-du.txt", "down-everyone.txt", "down-bare.txt"]
        for name in files:
            with open(os.path.join(m2.share, name), "w") as f:
                f.write("text\n")
        for name in files[:3]:
            m2.sh([os.path.abspath(ACLFERRY_DACL), "set", os.path.join(m2.share, name),
                   "D:(A;;FA;;;SY)"])
        before = {name: dacl_of(m2, name) for name in files}
        record = write_record("down-record.txt", [
            ("down-deny.txt", "D:(D;;FA;;;frank)(A;;FR;;;Well-Known-Sid_WD)"),
            ("down-du.txt", "D:(A;;FR;;;Well-Known-Sid_DU)"),
            ("down-everyone.txt", "D:(A;;FR;;;Well-Known-Sid_WD)"),
            # No stored DACL: its owner's SID cannot be had.
            ("down-bare.txt", "D:(A;;FR;;;Well-Known-Sid_WD)"),
        ])
        m2.stop_winbindd()
        try:
            r = m2.aclferry(os.path.abspath(ACLFERRY), record, "-a")
            status, rows = look(m2, record)
        finally:
            m2.start_winbindd()
        said = messages(r)
        self.assertEqual(said.count(b"Accounts cannot be looked up on this machine now: winbindd "
                                    b"is not answering (error 1722)"), 1, said)
        self.assertIn(b"Account name frank for down-deny.txt cannot be looked up: winbindd is not "
                      b"answering; the file is left unchanged", said)
        self.assertIn(b"Trustee Well-Known-Sid_DU for down-du.txt cannot be looked up: winbindd "
                      b"is not answering; the file is left unchanged", said)
        self.assertIn(b"SetNamedSecurityInfo Error 1722", said)
        self.assertNotIn(b"SID not found", said)
        self.assertEqual(status, 1)
        self.assertIn("winbindd is not answering", rows["frank"][3])
        for name in ("down-deny.txt", "down-du.txt", "down-bare.txt"):
            with self.subTest(name=name):
                self.assertEqual(dacl_of(m2, name), before[name])
        self.assertEqual(dacl_of(m2, "down-everyone.txt").strip(), "D:AI(A;;FR;;;WD)")
        for name in files:
            with self.subTest(name=name):
                acl = m2.sh(["getfacl", "-n", "--", os.path.join(m2.share, name)])
                self.assertNotIn("user:5202:", acl)
                shown = acl_lines(samba_ad.text(m2.smbcacls(name, "--numeric").out))
                self.assertNotIn("S-1-22-1-5202", "".join(shown))
        # With winbindd back, the same record denies the domain's frank.
        r = m2.aclferry(os.path.abspath(ACLFERRY), record, "-a")
        self.assertIn(b"Account name frank for down-deny.txt means more than one account here "
                      b"(TRIAL\\frank, Unix User\\frank)", r.err)

    def test_capture_with_winbindd_killed(self):
        m1 = LAB.m1
        names = ["up-named.txt", "up-owned.txt", "up-everyone.txt"]
        for name in names:
            with open(os.path.join(m1.share, name), "w") as f:
                f.write("text\n")
        m1.sh(["chown", WG + "\\alice:" + WG + "\\domain users",
               os.path.join(m1.share, "up-owned.txt")])
        r = m1.smbcacls("up-named.txt", "--set", "ACL:%s\\alice:ALLOWED/0x0/FULL" % WG)
        self.assertEqual(r.returncode, 0, r)
        m1.sh([os.path.abspath(ACLFERRY_DACL), "set", os.path.join(m1.share, "up-everyone.txt"),
               "D:(A;;FR;;;WD)"])
        listing = os.path.join(LAB.base, "list-down.txt")
        record = os.path.join(LAB.base, "record-down.txt")
        with open(listing, "w") as f:
            f.write("\n".join(names) + "\n")
        # Killed as a crash would: its socket stays behind.
        m1.stop_winbindd(hard=True)
        try:
            self.assertTrue(m1.run(["test", "-S", "/run/samba/winbindd/pipe"]).returncode == 0)
            c = m1.aclferry(os.path.abspath(ACLFERRY), listing, "-c", record)
        finally:
            m1.start_winbindd()
        self.assertEqual(c.returncode, 0)
        with open(record, encoding="utf-8", newline="") as f:
            captured = f.read()
        self.assertEqual(captured, "Fname: up-everyone.txt\r\n"
                                   "Security: D:AI(A;;FR;;;Well-Known-Sid_WD)\r\n")
        self.assertEqual(c.err.count(b"winbindd is not answering (error 1722)"), 1, c.err)
        self.assertIn(b"No record is written for up-named.txt\n", c.err)
        self.assertIn(b"GetNamedSecurityInfo Error 1722 for up-owned.txt\n", c.err)


class AnotherDomain(unittest.TestCase):
    """M1's record restored on M3, a member of another domain whose accounts
    have the same names, after the record's domain part is rewritten as an
    administrator would (sed): each account of the other domain gets what its
    namesake had on M1."""

    @classmethod
    def setUpClass(cls):
        started = time.time()
        cls.other = LAB.domain("OTHER.TEST", "OTHER", "127.0.0.20")
        cls.sids = make_accounts(cls.other)
        cls.m3 = cls.other.member("M3", "127.0.0.21", "rid")
        sys.stderr.write("domain OTHER with M3 up: %.1f s\n" % (time.time() - started))
        cls.record = os.path.join(LAB.base, "record-other.txt")
        with open(cls.record, "wb") as f:
            subprocess.run(["sed", "-e", r"/^Security: /s/;;;TRIAL\\/;;;OTHER\\/g", LAB.record],
                           stdout=f, check=True)
        copy_tree(LAB.m1, cls.m3)
        cls.look_before = look(cls.m3, LAB.record)
        cls.look_after = look(cls.m3, cls.record)
        cls.restore = cls.m3.aclferry(os.path.abspath(ACLFERRY), cls.record, "-a")

    def test_the_look_before_the_move(self):
        """The record as M1 wrote it names TRIAL, which M3 does not know; the
        rewritten one resolves whole, to OTHER's accounts."""
        status, rows = self.look_before
        self.assertEqual(status, 1, rows)
        self.assertEqual(rows["TRIAL\\mover"][3], "NOT RESOLVED: no domain TRIAL is known here")
        status, rows = self.look_after
        self.assertEqual(status, 0, rows)
        self.assertEqual(rows["OTHER\\mover"][1:3], ["OTHER\\mover", self.sids["mover"]])
        self.assertEqual(rows["alice"][1:3], ["OTHER\\alice", self.sids["alice"]])

    def test_restore_is_clean(self):
        self.assertEqual(self.restore.returncode, 0, self.restore)
        self.assertNotIn(b"SID not found", self.restore.err)

    def test_names_are_the_other_domains(self):
        prefix = self.sids["alice"].rsplit("-", 1)[0]
        for path in FILES:
            with self.subTest(path=path):
                one = LAB.m1.smbcacls(path)
                three = self.m3.smbcacls(path)
                self.assertEqual(three.returncode, 0, three)
                self.assertEqual(
                    [l.lower() for l in acl_lines(samba_ad.text(three.out))],
                    [l.lower().replace("trial\\", "other\\")
                     for l in acl_lines(samba_ad.text(one.out))])
                numeric = samba_ad.text(self.m3.smbcacls(path, "--numeric").out)
                self.assertIn(prefix, numeric)

    def test_smb_access_as_on_m1(self):
        for path, user, can_read, can_write in ACCESS:
            with self.subTest(path=path, user=user):
                self.assertEqual(self.m3.can_read("OTHER\\" + user, path), can_read)
                self.assertEqual(self.m3.can_write("OTHER\\" + user, path), can_write)


if __name__ == "__main__":
    unittest.main()
