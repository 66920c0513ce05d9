"""Who gets in after a restore, asked of the kernel: DACLs restored with the real
aclferry onto real files and folders, then every account of a stand-in machine
tries to read, write and execute each file, and to list, traverse and create
files and folders in each folder, as itself (setpriv with its uid and gids).
Each answer is held against dacl_oracle, which evaluates the DACL as Windows'
access check does for the account's token.

Two checks per case:

- SAFE, for every case, account and operation: the kernel grants only what the
  DACL grants that account, whatever the token holds of the SIDs whose
  presence the machine cannot know.
- EXACT, for the cases where POSIX ACLs can state the DACL's answer for every
  account (named entries included): the kernel grants exactly that.

Folders are followed by what is created in them afterwards: each account that
may create a file or a folder in a restored folder does, and so does root;
those new objects, and the ones created in the new folders, are probed the
same way against the DACL they inherit (see dacl_oracle). New files are made
with mode 0666 (so never executable: no EXACT check of execution on them),
new folders with 0777, under umask 022.

The table runs on a tmpfs and on an ext4 file system (4 KiB blocks) of its
own. Measured limits of a POSIX ACL (entries, the four unnamed entries
included) on Linux 6.x, and the error beyond them:

    file system          access ACL  default ACL  both (each)  error
    tmpfs                8191        8191         8191         E2BIG (the 64 KiB xattr limit)
    ext4, 4 KiB blocks   507         507          253          ENOSPC
      with a 200-byte security.NTACL value: 479, 479, 239
"""

import os
import re
import subprocess
import unittest

import dacl_oracle as oracle
from harness import TempDirTestCase, aclferry, ext4_folder, missing, require_native, require_root
from harness import aclferry_dacl, tmpfs_folder
from kernel_probe import Accounts, probe

WK = "Well-Known-Sid_"
# What restore says of a Unix id SID in a record: whom it names here.
UNIX_ID_NOTICE = re.compile(
    rb"Trustee \S+ for .* is [ug]id \d+, which names .* here; it is applied as that SID$")

# The stand-in machine. own owns the cases' files; fgrp is their group.
USERS = [
    ("own", "ownp", ["team"]),
    ("ann", "annp", ["team", "blocked"]),
    ("ben", "benp", ["team"]),
    ("cat", "catp", ["blocked", "misc"]),
    ("gus", "fgrp", []),  # the files' group is his primary group
    ("sam", "samp", ["fgrp"]),  # ... and one of sam's other groups
    ("nat", "natp", ["benp"]),  # ... and one of ben's groups
]
GROUPS = ["fgrp", "ownp", "annp", "benp", "catp", "samp", "natp", "team", "blocked", "misc"]

# The rights each probe stands for.
FILE_OPS = {"read": oracle.FILE_READ_DATA, "write": oracle.FILE_WRITE_DATA,
            "execute": oracle.FILE_EXECUTE}
FOLDER_OPS = {"list": oracle.FILE_READ_DATA, "traverse": oracle.FILE_EXECUTE,
              "create": oracle.FILE_WRITE_DATA | oracle.FILE_EXECUTE,
              "mkdir": oracle.FILE_APPEND_DATA | oracle.FILE_EXECUTE}


class Case:
    """One restored object. dacl is SDDL whose trustees are aliases, SID
    strings, @key for an account of the stand-in machine that the record
    names, or #key for one that the record gives by its SID. exact: POSIX ACLs
    can state the DACL's answer on the object itself; children: and on what is
    created in it afterwards."""

    def __init__(self, name, kind, mode, dacl, owner="own", group="fgrp", exact=True,
                 children=True, old_default=None, message=False):
        self.name, self.kind, self.mode, self.dacl = name, kind, mode, dacl
        self.owner, self.group = owner, group
        self.exact, self.children = exact, children
        self.old_default = old_default
        # Whether restore says that the file's POSIX side grants less than its
        # DACL (None: either may be right).
        self.message = None if message is None else message or not exact or not children


def F(*a, **k):
    return Case(a[0], "file", *a[1:], **k)


def D(*a, **k):
    return Case(a[0], "folder", *a[1:], **k)


CASES = [
    # Nobody that POSIX knows is in the DACL: nobody gets in.
    F("only SYSTEM and Administrators, 0644", 0o644, "D:P(A;;FA;;;SY)(A;;FA;;;BA)"),
    F("only SYSTEM and Administrators, 0666", 0o666, "D:P(A;;FA;;;SY)(A;;FA;;;BA)"),
    F("empty protected DACL", 0o666, "D:P"),
    F("empty DACL", 0o644, "D:"),
    D("folder with an old default ACL, only SYSTEM and Administrators", 0o777,
      "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", old_default="u::rwx,g::rwx,o::rwx,u:{nat}:rwx"),
    # Deny ACEs.
    F("deny a group whose members are in an allowed group", 0o644,
      "D:(D;;FA;;;@blocked)(A;;FR;;;@team)(A;;FA;;;@own)"),
    F("deny Authenticated Users", 0o644, "D:(D;;FW;;;AU)(A;;FA;;;WD)"),
    F("deny BUILTIN Users", 0o644, "D:(D;;FR;;;BU)(A;;FA;;;@team)"),
    F("deny a user, allow Everyone", 0o644, "D:(D;;FR;;;@nat)(A;;FR;;;WD)"),
    F("deny Everyone write, allow a user", 0o666, "D:(D;;FW;;;WD)(A;;FA;;;@ben)"),
    F("deny the owner", 0o644, "D:(D;;FA;;;@own)(A;;FA;;;WD)"),
    F("deny a group of the owner", 0o666, "D:(D;;FW;;;@team)(A;;FA;;;WD)"),
    F("deny the owner's primary group", 0o666, "D:(D;;FW;;;@ownp)(A;;FA;;;WD)"),
    F("deny the owning group, allow Everyone", 0o644, "D:(D;;FW;;;@fgrp)(A;;FA;;;WD)"),
    F("deny a primary group, allow a supplementary one", 0o644,
      "D:(D;;FW;;;@catp)(A;;FA;;;@blocked)"),
    F("allow before deny: the allow decides", 0o644, "D:(A;;FR;;;@team)(D;;FR;;;@ann)"),
    F("root's file, deny before allow", 0o644, "D:(D;;FR;;;@ann)(A;;FR;;;@team)",
      owner=None, group=None),
    # The owner's rights come from the DACL only.
    F("owner not named, in an allowed group", 0o644, "D:(A;;FR;;;@team)"),
    F("owner not named at all", 0o644, "D:(A;;FR;;;@ben)"),
    F("OWNER RIGHTS", 0o644, "D:(A;;FR;;;OW)(A;;FR;;;@ben)"),
    # Append is not write.
    F("append only", 0o666, "D:(A;;0x4;;;@ben)(A;;FR;;;WD)"),
    F("generic write without write data", 0o666, "D:(A;;0x120114;;;@ben)(A;;FR;;;WD)"),
    # SIDs that the machine cannot place in a token.
    F("deny INTERACTIVE", 0o644, "D:(D;;FR;;;IU)(A;;FR;;;WD)", message=True),
    F("allow NETWORK", 0o644, "D:(A;;FR;;;NU)(A;;FX;;;WD)", message=True),
    F("deny an unknown domain SID", 0o666, "D:(D;;FW;;;S-1-5-21-1-2-3-1001)(A;;FA;;;WD)",
      message=True),
    # Controls: what the DACL allows stays allowed.
    F("owner, a group and Everyone", 0o600, "D:(A;;FA;;;@own)(A;;0x1200a9;;;@team)(A;;FR;;;WD)"),
    F("Everyone full control", 0o600, "D:(A;;FA;;;WD)"),
    F("users and groups", 0o644, "D:(A;;FR;;;@nat)(A;;FW;;;@cat)(A;;FX;;;@misc)"),
    F("generic rights", 0o644, "D:(A;;GR;;;@team)(A;;GA;;;@own)(A;;GX;;;@fgrp)"),
    F("the owning group", 0o644, "D:(A;;FA;;;@fgrp)"),
    F("execute for one user", 0o755, "D:(A;;FX;;;@ben)(A;;FR;;;@team)"),
    F("an inherit-only ACE does not apply to the file", 0o644,
      "D:(A;OICIIO;FA;;;WD)(A;;FR;;;@ben)"),
    # A null DACL lets everyone in; the kernel may grant less.
    F("null DACL", 0o600, "D:NO_ACCESS_CONTROL", exact=False, message=None),
    # Folders, and what is created in them.
    D("files-only inheritable deny, also on the folder", 0o755,
      "D:P(D;OI;FW;;;@blocked)(A;OICI;FA;;;@team)(A;OICI;FA;;;@own)", children=False),
    D("files-only inheritable deny, inherit-only", 0o755,
      "D:P(D;OIIO;FW;;;@blocked)(A;OICI;FA;;;@team)", children=False),
    D("folders-only inheritable deny", 0o755, "D:(D;CI;FW;;;@blocked)(A;OICI;FA;;;WD)",
      children=False),
    D("CREATOR OWNER", 0o755, "D:P(A;OICIIO;FA;;;CO)(A;;0x1201bf;;;@team)(A;OICI;FA;;;@own)"),
    D("CREATOR OWNER and CREATOR GROUP", 0o755,
      "D:P(A;OICIIO;FA;;;CO)(A;OICIIO;FR;;;CG)(A;;0x1201bf;;;WD)"),
    D("CREATOR OWNER in a denied group", 0o755,
      "D:P(D;OICIIO;FW;;;@blocked)(A;OICIIO;FA;;;CO)(A;;0x1201bf;;;WD)", children=False),
    D("setgid folder with CREATOR GROUP", 0o2775,
      "D:P(A;OICIIO;FA;;;CO)(A;OICIIO;FR;;;CG)(A;OICI;0x1201bf;;;@team)", children=False),
    D("plain inheritable allows", 0o755,
      "D:P(A;OICI;FA;;;@own)(A;OICI;0x1200a9;;;@team)(A;OICI;0x1301bf;;;@fgrp)"),
    D("files-only inheritable allow", 0o755,
      "D:P(A;OICI;FR;;;@team)(A;OICI;FA;;;@own)(A;OI;FW;;;@ben)", children=False),
    D("allow that does not propagate", 0o755, "D:P(A;OICINP;0x1201bf;;;@ben)(A;OICI;FA;;;@own)",
      children=False),
    D("deny traverse", 0o755, "D:(D;;FX;;;@nat)(A;OICI;FA;;;WD)"),
    D("inheritable deny for Authenticated Users", 0o777, "D:(D;OICI;FW;;;AU)(A;OICI;FA;;;WD)"),
    D("deny a group of the owner on the folder only", 0o755, "D:(D;;FW;;;@team)(A;OICI;FA;;;WD)"),
    D("nothing inheritable", 0o755, "D:P(A;;FA;;;WD)"),
    D("nothing inheritable, old default ACL", 0o755, "D:P(A;;FA;;;@own)(A;;0x1201bf;;;@team)",
      old_default="u::rwx,g::rwx,o::rwx"),
    D("add a file but not a folder", 0o755, "D:P(A;;0x1200a3;;;@ben)(A;OICI;FA;;;@own)",
      exact=False),
]


class Object:
    """A probed object: its path, kind, owner uid, the DACL that applies to it,
    whether EXACT is checked on it, and the probed folder it was created in."""

    def __init__(self, label, path, kind, uid, dacl, exact, case, parent=None):
        self.label, self.path, self.kind, self.uid = label, path, kind, uid
        self.dacl, self.exact, self.case, self.parent = dacl, exact, case, parent


class AccessTable(TempDirTestCase):
    def setUp(self):
        require_native("the native build's POSIX side")
        require_root("restoring DACLs of other owners and probing as other users needs root")
        super().setUp()
        os.chmod(self.dir, 0o755)
        self.accounts = Accounts(self.path("etc"), USERS, GROUPS)

    # ---- arranging and restoring -------------------------------------------------

    def sid(self, key):
        a = self.accounts
        return a.user_sid(key) if key in a.uid else a.group_sid(key)

    @staticmethod
    def trustees(text, resolve):
        """text with each trustee t replaced by resolve(t)."""
        out, rest = [], text
        while "(" in rest:
            head, _, rest = rest.partition("(")
            body, _, rest = rest.partition(")")
            fields = body.split(";")
            fields[-1] = resolve(fields[-1])
            out.append(head + "(" + ";".join(fields) + ")")
        out.append(rest)
        return "".join(out)

    def sddl(self, dacl):
        """The SDDL of a case's DACL: @key and #key trustees as the accounts' SIDs."""
        return self.trustees(dacl, lambda t: self.sid(t[1:]) if t[0] in "@#" else t)

    def security_line(self, dacl):
        """The record's form of a case's DACL: @key accounts by name, #key
        accounts and other SIDs as Well-Known-Sid_ tokens."""
        def token(t):
            if t.startswith("@"):
                return self.accounts.name(t[1:])
            return WK + (self.sid(t[1:]) if t.startswith("#") else t)
        return self.trustees(dacl, token)

    def arrange(self, root, cases):
        """Each case's object, in a folder of its own (root's, 0755)."""
        a = self.accounts
        paths = []
        for i, case in enumerate(cases):
            folder = os.path.join(root, "c%02d" % i)
            os.mkdir(folder)
            os.chmod(folder, 0o755)
            path = os.path.join(folder, "obj")
            if case.kind == "file":
                with open(path, "wb") as f:
                    f.write(b"data\n")
            else:
                os.mkdir(path)
            os.chown(path, a.uid[case.owner] if case.owner else 0,
                     a.gid[case.group] if case.group else 0)
            os.chmod(path, case.mode)
            if case.old_default:
                entries = case.old_default.format(**a.uid)
                subprocess.run(["setfacl", "-d", "-m", entries, path], check=True)
            paths.append(path)
        return paths

    def restore(self, cases, paths):
        """Restores the cases' DACLs with aclferry, the accounts resolved by name
        through the stand-in machine's databases, and checks that each DACL is
        the one stored and whether restore said that the POSIX side grants less.
        Returns the probed objects."""
        lines = [b"Fname: %s\r\nSecurity: %s\r\n" % (p.encode(), self.security_line(c.dacl).encode())
                 for c, p in zip(cases, paths)]
        record = self.write("record.txt", b"".join(lines))
        r = aclferry(record, "-a", env=self.accounts.env())
        self.assertEqual(r.returncode, 0, r)
        # Besides the echo, restore says whom each Unix id SID of a record names
        # here (the big groups are given by SID); what is left is about the
        # POSIX side.
        said = [line for line in r.err.split(b"\n")
                if line and not line.startswith(b"Line: ") and not UNIX_ID_NOTICE.match(line)]
        objects = []
        for i, (case, path) in enumerate(zip(cases, paths)):
            want = oracle.parse(self.sddl(case.dacl))
            with self.subTest(case=case.name, check="restored"):
                got = aclferry_dacl("get", path)
                self.assertEqual(got.returncode, 0, got)
                got = oracle.parse(got.out.decode().strip())
                self.assertEqual((got.aces, got.protected), (want.aces, want.protected))
            if case.message is not None:
                with self.subTest(case=case.name, check="MESSAGE"):
                    about = [line for line in said if path.encode() in line]
                    self.assertEqual(len(about), 1 if case.message else 0, about)
            objects.append(Object("c%02d" % i, path, case.kind, os.stat(path).st_uid, want,
                                  case.exact, case))
        return objects

    # ---- probing ----------------------------------------------------------------

    def token(self, user, obj):
        a = self.accounts
        return oracle.Token(a.uid[user], a.gids(user), owner=a.uid[user] == obj.uid)

    def probe_all(self, objects, create, users=None):
        """{user: {label: {op: bool}}}. With create, each user tries to create
        f-<user> and d-<user> in each folder."""
        a = self.accounts
        answers = {}
        for user in users or a.users:
            jobs = []
            for obj in objects:
                job = {"id": obj.label, "kind": obj.kind, "path": obj.path}
                if create and obj.kind == "folder":
                    job.update(file="f-" + user, folder="d-" + user)
                jobs.append(job)
            answers[user] = probe(a.uid[user], a.gids(user), jobs)
        return answers

    def created_in(self, obj, answers):
        """The objects created in folder obj by root and by the accounts whose
        create and mkdir succeeded, with the DACLs they inherit."""
        a = self.accounts
        old = os.umask(0o022)
        try:
            os.close(os.open(os.path.join(obj.path, "f-root"),
                             os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o666))
            os.mkdir(os.path.join(obj.path, "d-root"), 0o777)
        finally:
            os.umask(old)
        creators = [(u, a.uid[u], a.gid[a.primary[u]]) for u in answers] + [("root", 0, 0)]
        made = []
        for user, uid, gid in creators:
            for kind, prefix, op in (("file", "f-", "create"), ("folder", "d-", "mkdir")):
                if user != "root" and not answers[user][obj.label].get(op):
                    continue
                path = os.path.join(obj.path, prefix + user)
                dacl = oracle.inherited(obj.dacl, kind == "folder", uid, gid)
                made.append(Object("%s/%s%s" % (obj.label, prefix, user), path, kind, uid, dacl,
                                   obj.exact and obj.case.children, obj.case, parent=obj))
        return made

    def reaches(self, user, obj):
        """Whether the DACLs of the folders that obj was created in let user
        traverse them all. Windows lets everyone pass through folders; POSIX
        asks for search permission on each, so only then is EXACT asked."""
        folder = obj.parent
        while folder is not None:
            if not oracle.allows(folder.dacl, self.token(user, folder), oracle.FILE_EXECUTE)[0]:
                return False
            folder = folder.parent
        return True

    def judge(self, objects, answers, safe, exact):
        for obj in objects:
            ops = FILE_OPS if obj.kind == "file" else FOLDER_OPS
            for user, got_all in answers.items():
                got = got_all[obj.label]
                token = self.token(user, obj)
                reaches = self.reaches(user, obj)
                for op, rights in ops.items():
                    if op not in got:
                        continue
                    lower, upper = oracle.allows(obj.dacl, token, rights)
                    line = "%s [%s] %s %s: kernel %s, DACL %s" % (
                        obj.case.name, obj.label, user, op, got[op],
                        lower if lower == upper else "%s for some tokens" % upper)
                    if got[op] and not lower:
                        safe.setdefault(obj.case.name, []).append(line)
                    # New files are made with mode 0666: never executable.
                    no_x = obj.parent is not None and obj.kind == "file" and op == "execute"
                    if obj.exact and reaches and lower == upper and got[op] != lower and not no_x:
                        exact.setdefault(obj.case.name, []).append(line)

    def check(self, cases, objects, depth, users=None):
        """Probes the objects and what is created in them down to depth levels
        below, and checks SAFE and EXACT for each case."""
        safe, exact = {}, {}
        level = objects
        for d in range(depth + 1):
            answers = self.probe_all(level, create=d < depth, users=users)
            self.judge(level, answers, safe, exact)
            if d < depth:
                level = [made for obj in level if obj.kind == "folder"
                         for made in self.created_in(obj, answers)]
        for case in cases:
            for name, found in (("SAFE", safe), ("EXACT", exact)):
                with self.subTest(case=case.name, check=name):
                    lines = found.get(case.name, [])
                    if lines:
                        self.fail("%d probes:\n  %s" % (len(lines), "\n  ".join(lines[:8])))

    # ---- the tests ----------------------------------------------------------------

    def run_table(self, root):
        os.chmod(root, 0o755)
        objects = self.restore(CASES, self.arrange(root, CASES))
        self.check(CASES, objects, depth=2)

    def test_tmpfs(self):
        self.run_table(tmpfs_folder(self))

    def test_ext4(self):
        self.run_table(ext4_folder(self, 64 << 20))

    def test_ext4_acl_over_the_limit(self):
        # A group of 1,200 accounts (its members' primary group), half of whom
        # are also in a denied group: POSIX can tell the halves apart only
        # with a named entry for each account of one half, more than an ext4
        # ACL holds (507 entries alone, 253 each for a folder's two ACLs).
        # The restore must still set the DACL, let nobody in that it keeps
        # out, and say so. (The record gives the two groups by SID: nss_wrapper
        # answers getgrnam_r with -1, not ERANGE, when a group's members do not
        # fit the buffer.)
        many = ["m%04d" % i for i in range(1200)]
        users = USERS + [(m, "crowd", ["blocked"] if i % 2 else []) for i, m in enumerate(many)]
        self.accounts = Accounts(self.path("etc-many"), users, GROUPS + ["crowd"])
        cases = [F("a group too large to tell apart in a file's ACL", 0o644,
                   "D:P(D;;FW;;;#blocked)(A;;FA;;;#crowd)(A;;FA;;;@own)", exact=False),
                 D("a group too large to tell apart in a folder's ACLs", 0o777,
                   "D:P(D;OICI;FW;;;#blocked)(A;OICI;FA;;;#crowd)(A;OICI;FA;;;@own)", exact=False)]
        root = ext4_folder(self, 64 << 20)
        os.chmod(root, 0o755)
        objects = self.restore(cases, self.arrange(root, cases))
        self.check(cases, objects, depth=1,
                   users=[u for u, _, _ in USERS] + ["m0000", "m0001", "m0600", "m1199"])

if __name__ == "__main__":
    unittest.main()
