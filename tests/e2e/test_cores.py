"""Capture and restore on every core say and leave what a run on one core
does, byte for byte.

Natively capture and restore may read and set files' security on several
threads, as many as the processors the process may run on. Nothing of that
may show: each of capture and restore runs on identical copies of one tree,
once pinned to one processor (taskset -c) and once on every processor this
test may use, and the two runs must give the same standard output, the same
standard error, the same stream when both go to one pipe (the order in which
lines of the two meet), the same record file, and leave every file with the
same security.NTACL, POSIX ACLs (getfacl -p -n), mode and owner.

The tree has a few thousand entries, and the record and the list that the
runs read hold, among the ordinary entries, lines that make the tool say
something of its own: missing files, names that resolve to nothing here or
to two accounts, damaged lines, links planted by another user, the same
file named several times with different DACLs, two names of one file. Each
round scatters them at other places (the seed is in every failure), so a run
that lets a message, an echo or a later record overtake another one fails
sooner or later; ACLFERRY_CORES_ROUNDS runs more rounds than the default
(3), and ACLFERRY_CORES_SEED=<seed> runs a failed round again.

Before the runs are compared, the run on one core is checked to say what each
odd line makes it say, so that the comparison never holds between two runs
that both went wrong the same way (an account database that was not read, a
tree that was not arranged).

As root the tree lives on a tmpfs of its own and carries stored DACLs, owners
and planted links; otherwise it is a temporary folder of the user's own files
and the arrangements that need root are left out (restore then says error 5
for each file, which must still come in the same order).
"""

import collections
import os
import random
import re
import shutil
import stat
import subprocess
import unittest

from harness import (ACLFERRY, ACLFERRY_DACL, IS_ROOT, Machine, TempDirTestCase, missing,
                     require_native, tmpfs_folder)
from kernel_probe import free_id_base
from records import ntacl_v1, write_ntacl

ROUNDS = int(os.environ.get("ACLFERRY_CORES_ROUNDS", "3"))
# The seed of the first round (each round adds one), to run a failed round again.
SEED = os.environ.get("ACLFERRY_CORES_SEED")
FOLDERS, FILES = 24, 100  # about 2,500 entries
WK = b"Well-Known-Sid_"
FA, FR, FRX, FM = 0x1F01FF, 0x120089, 0x1200A9, 0x1301BF
LIMIT = 4 * 1024 * 1024  # the longest record line and list entry read
# Capture's lines on standard output: for ":tag:" entries (written as the
# list is read) and for names longer than a lookup's first buffer (written
# as files are captured), each about 60 bytes; more than 4 KiB of each.
PREFIXED, LONG_NAMES = 80, 150


def fs(path):
    return path if isinstance(path, bytes) else os.fsencode(path)


class Accounts:
    """The stand-in machine of the runs (nss_wrapper): ordinary users and
    groups, a name listed twice, a user and a group of one name, a name
    longer than the first buffer a lookup gets, a name that a record line
    cannot carry, a name outside ASCII; numbered from a free id base."""

    USERS, GROUPS = 24, 8

    def __init__(self, folder):
        base = free_id_base(400)
        self.base = base
        self.uid = {"root": 0}
        users = [("root", 0, 0)]
        for i in range(self.USERS):
            users.append(("cx-u%02d" % i, base + i, base + 200 + i % self.GROUPS))
        extra = [("cx-dup", 100), ("cx-dup", 101), ("cx-same", 102),
                 ("cx-" + "l" * 40, 103), ("cx-semi;colon", 104), ("cx-j\u00fcrgen", 105)]
        for name, k in extra:
            users.append((name, base + k, base + 200))
        for name, uid, _ in users:
            self.uid.setdefault(name, uid)
        self.second_dup = base + 101
        groups = [("root", 0, [])]
        groups += [("cx-g%02d" % i, base + 200 + i, ["cx-u%02d" % j for j in range(self.USERS)
                                                     if j % self.GROUPS == i])
                   for i in range(self.GROUPS)]
        groups.append(("cx-same", base + 102, []))
        self.gid = {name: gid for name, gid, _ in groups}
        # Ids that no account has, here or on the machine.
        self.no_account = base + 300
        self.planter = base + 301
        self.machine = Machine(folder, users, groups)

    def user(self, k):
        return "cx-u%02d" % (k % self.USERS)

    def group(self, k):
        return "cx-g%02d" % (k % self.GROUPS)


class Tree:
    """One round's tree under work/: folders of files, files with unusual
    names, dedicated files for the records that name one file several times,
    pairs of hard links, a link that root made to a folder, links that
    another user planted, and what those lead to outside the tree."""

    def __init__(self, base, accounts, rng):
        self.base = base
        self.work = os.path.join(base, b"work")
        self.tree = os.path.join(self.work, b"tree")
        self.outside = os.path.join(self.work, b"outside")
        self.acc = accounts
        self.rng = rng
        self.entries = []  # every folder and file of the tree proper, in order made
        self.files = []
        self.spare = []  # files no ordinary record names
        self.hardlinks = []  # (name, other name) of one file
        self.admin_pairs = []  # (path through root's link, the same file's own path)
        self.planted = []  # paths through links another user planted
        self.odd_names = []

    def p(self, *parts):
        return os.path.join(self.tree, *[fs(x) for x in parts])

    def build(self):
        rng, acc = self.rng, self.acc
        os.makedirs(self.tree)
        os.makedirs(os.path.join(self.outside, b"elsewhere"))
        for name in (b"secret", os.path.join(b"elsewhere", b"x.txt")):
            with open(os.path.join(self.outside, name), "wb") as f:
                f.write(b"root only\n")
            os.chmod(os.path.join(self.outside, name), 0o600)
        os.chmod(self.tree, 0o777)  # a share every user may write in
        self.entries.append(self.tree)
        for d in range(FOLDERS):
            folder = self.p("d%02d" % d)
            os.mkdir(folder)
            self.entries.append(folder)
            names = [b"f%03d.dat" % i for i in range(FILES)]
            if d % 8 == 3:
                names += [b"latin-\xe9t\xe9.dat", b"with spaces.dat", b"semi;colon(1).dat"]
            for name in names:
                path = os.path.join(folder, name)
                with open(path, "wb") as f:
                    f.write(b"x")
                os.chmod(path, rng.choice([0o644, 0o640, 0o600, 0o664]))
                self.entries.append(path)
                self.files.append(path)
                if not name.startswith(b"f"):
                    self.odd_names.append(path)
        rep = self.p("rep")
        os.mkdir(rep)
        for i in range(12):
            path = os.path.join(rep, b"r%02d" % i)
            with open(path, "wb") as f:
                f.write(b"x")
            self.spare.append(path)
        for i in range(4):
            a, b = os.path.join(rep, b"hl%d-a" % i), os.path.join(rep, b"hl%d-b" % i)
            with open(a, "wb") as f:
                f.write(b"x")
            os.link(a, b)
            self.hardlinks.append((a, b))
        sub = self.p("rep", "sub")
        os.mkdir(sub)
        for i in range(4):
            with open(os.path.join(sub, b"s%d" % i), "wb") as f:
                f.write(b"x")
        admin = self.p("admin-link")
        os.symlink(sub, admin)
        self.admin_pairs = [(os.path.join(admin, b"s%d" % i), os.path.join(sub, b"s%d" % i))
                            for i in range(4)]
        if IS_ROOT:
            links = self.p("links")
            os.mkdir(links, 0o777)
            for name, target in ((b"final.txt", os.path.join(self.outside, b"secret")),
                                 (b"folder", os.path.join(self.outside, b"elsewhere"))):
                link = os.path.join(links, name)
                os.symlink(target, link)
                os.lchown(link, acc.planter, acc.planter)
            self.planted = [os.path.join(links, b"final.txt"),
                            os.path.join(links, b"folder", b"x.txt")]
            # Owners and groups: root's folders, the users' files.
            for path in self.files + self.spare + [a for a, _ in self.hardlinks]:
                k = rng.randrange(acc.USERS)
                os.chown(path, acc.uid[acc.user(k)],
                         acc.gid[acc.group(rng.randrange(acc.GROUPS))])

    def all_paths(self):
        """Every object under work/, links not followed, in a fixed order."""
        out = []
        for folder, dirs, files in os.walk(self.work):
            dirs.sort()
            out.append(folder)
            out.extend(os.path.join(folder, n) for n in sorted(files))
            # A link to a folder is listed with the folders, and not walked.
            out.extend(os.path.join(folder, n) for n in dirs
                       if os.path.islink(os.path.join(folder, n)))
        return out


def state_of(tree):
    """What a restore may change, of every object under work/: (kind, mode,
    owner, group, links, security.NTACL or the link's target) by path, and
    getfacl -p -n of every object that is not a link, in one text."""
    paths = tree.all_paths()
    objects = {}
    for path in paths:
        st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode):
            extra = os.readlink(path)
        else:
            try:
                extra = os.getxattr(path, "security.NTACL", follow_symlinks=False)
            except OSError:
                extra = None
        objects[path] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid,
                         st.st_gid, st.st_nlink, extra)
    listing = b"".join(p + b"\n" for p in paths if not os.path.islink(p))
    r = subprocess.run(["getfacl", "-p", "-n", "-"], input=listing, capture_output=True)
    if r.returncode != 0:
        raise AssertionError("getfacl failed: %r" % r.stderr[-500:])
    return objects, r.stdout


def first_difference(one, many, what):
    """Where two outputs part: the first line that differs, with the two
    lines after it."""
    a, b = one.split(b"\n"), many.split(b"\n")
    i = 0
    while i < min(len(a), len(b)) and a[i] == b[i]:
        i += 1
    return ("%s differ from line %d on (%d and %d lines):\n  one core:  %r\n  all cores: %r"
            % (what, i + 1, len(a), len(b), a[i:i + 3], b[i:i + 3]))


def state_difference(one, many):
    """The first object whose state differs between two runs, or None."""
    objects_one, acl_one = one
    objects_many, acl_many = many
    for path in sorted(set(objects_one) | set(objects_many)):
        if objects_one.get(path) != objects_many.get(path):
            return ("end state of %r differs:\n  one core:  %r\n  all cores: %r"
                    % (path, objects_one.get(path), objects_many.get(path)))
    if acl_one != acl_many:
        a, b = acl_one.split(b"\n\n"), acl_many.split(b"\n\n")
        i = next((k for k, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
        return ("POSIX ACLs differ (getfacl -p -n):\n  one core:  %r\n  all cores: %r"
                % (a[i:i + 1], b[i:i + 1]))
    return None


class Odd:
    """The odd lines of one round: what the record or list holds, what the
    run on one core must say about them, and the DACL that some files must
    end with."""

    def __init__(self):
        self.expected = []  # (label, bytes the run's output must hold)
        self.finally_holds = []  # (label, path, DACL that aclferry-dacl get gives)

    def expect(self, label, text):
        self.expected.append((label, text))


# ---- restore: the odd records, a table ----
#
# Each row: (label, a function (tree, accounts, rng, odd, record path) ->
# record bytes). Without root there are no planted links, and what the rows
# expect is not looked for (no DACL is set: restore says error 5 instead).

def rec(path, security):
    return b"Fname: " + path + b"\r\nSecurity: " + security + b"\r\n"


def sid_token(sid):
    return WK + sid.encode()


def r_missing(t, acc, rng, odd, record):
    gone = t.p("gone-%d.dat" % rng.randrange(10 ** 6))
    lost = t.p("no-folder-%d" % rng.randrange(10 ** 6), "x.dat")
    odd.expect("missing file", b"SetNamedSecurityInfo Error 2 for " + gone + b"\n")
    odd.expect("missing folder", b"SetNamedSecurityInfo Error 3 for " + lost + b"\n")
    return (rec(gone, b"D:(A;;FA;;;" + WK + b"SY)") + rec(lost, b"D:(A;;FA;;;" + WK + b"SY)"))


def r_unknown_names(t, acc, rng, odd, record):
    a, b = rng.choice(t.files), rng.choice(t.files)
    odd.expect("unknown account", b"SID not found for user cx-nobody-here for " + a + b"\n")
    odd.expect("unknown domain", b"No domain Elsewhere is known here (account name "
               b"Elsewhere\\" + acc.user(3).encode() + b" for " + b + b")\n")
    return (rec(a, b"D:(A;;FA;;;" + WK + b"SY)(A;;FR;;;cx-nobody-here)")
            + rec(b, b"D:(A;;FR;;;Elsewhere\\" + acc.user(3).encode() + b")"))


def r_two_accounts(t, acc, rng, odd, record):
    # A name listed twice names its first account; a user and its group of
    # one name are the user bare, the group with its domain.
    a, b = t.spare.pop(), t.spare.pop()
    odd.finally_holds.append(("name listed twice", a, "D:AI(A;;FA;;;SY)(A;;0x1200a9;;;S-1-22-1-%d)"
                              % acc.uid["cx-dup"]))
    odd.finally_holds.append(("user and group of one name", b, "D:AI(A;;FR;;;S-1-22-1-%d)"
                              "(A;;FR;;;S-1-22-2-%d)" % (acc.uid["cx-same"], acc.gid["cx-same"])))
    return (rec(a, b"D:(A;;FA;;;" + WK + b"SY)(A;;0x1200a9;;;cx-dup)")
            + rec(b, b"D:(A;;FR;;;cx-same)(A;;FR;;;Unix Group\\cx-same)"))


def r_legacy_code_page(t, acc, rng, odd, record):
    # A Security line that is not UTF-8 has its names read as Windows-1252.
    a = t.spare.pop()
    odd.finally_holds.append(("Windows-1252 name", a, "D:AI(A;;FA;;;SY)(A;;FR;;;S-1-22-1-%d)"
                              % acc.uid["cx-j\u00fcrgen"]))
    return rec(a, b"D:(A;;FA;;;" + WK + b"SY)(A;;FR;;;cx-j\xfcrgen)")


def r_unix_ids(t, acc, rng, odd, record):
    a, b = rng.choice(t.files), rng.choice(t.files)
    named = "S-1-22-1-%d" % acc.uid[acc.user(5)]
    nobody = "S-1-22-1-%d" % acc.no_account
    odd.expect("uid with an account", b"Trustee " + sid_token(named) + b" for " + a + b" is uid %d,"
               b" which names " % acc.uid[acc.user(5)])
    odd.expect("uid without one", b"Trustee " + sid_token(nobody) + b" for " + b + b" is uid %d,"
               b" which names no account here" % acc.no_account)
    return (rec(a, b"D:(A;;FA;;;" + sid_token(named) + b")")
            + rec(b, b"D:(A;;FR;;;" + sid_token(nobody) + b")(A;;FA;;;" + WK + b"SY)"))


def r_bad_tokens(t, acc, rng, odd, record):
    a, b = rng.choice(t.files), rng.choice(t.files)
    odd.expect("token without a SID", b"Invalid SID in trustee Well-Known-Sid_QQ for " + a)
    odd.expect("bare token", b"Invalid SID in trustee Well-Known-Sid_ for " + b)
    return (rec(a, b"D:P(D;;FA;;;" + WK + b"QQ)")
            + rec(b, b"D:(A;;FA;;;" + WK + b"SY)(A;;FR;;;" + WK + b")"))


def r_cut_and_empty(t, acc, rng, odd, record):
    a, b, c, d = (rng.choice(t.files) for _ in range(4))
    odd.expect("cut line", b"Incomplete security line for " + a + b";")
    odd.expect("empty line", b"Empty security line for " + b + b";")
    odd.expect("no DACL", b"No DACL in the security line for " + c + b";")
    odd.expect("bad rights", b"Dacl creation failed 1336 for " + d + b"\n")
    return (rec(a, b"D:P(A;;FA;;;" + WK + b"SY)(A;;F") + rec(b, b"")
            + rec(c, b"O:SY") + rec(d, b"D:P(D;;BOGUS;;;" + WK + b"WD)"))


def r_lines_alone(t, acc, rng, odd, record):
    a = rng.choice(t.files)
    odd.expect("Security line alone", b"has no Fname line directly before it; it is not applied")
    odd.expect("Fname line alone", b"No security line for " + a + b";")
    # A Security line after a whole record; an Fname line that the next
    # record's Fname line follows; a line that is no record line.
    return (b"Security: D:(A;;FA;;;" + WK + b"WD)\r\n" + b"Fname: " + a + b"\r\n"
            + b"not a record line\r\n")


def r_zero_bytes(t, acc, rng, odd, record):
    a, b = rng.choice(t.files), rng.choice(t.files)
    odd.expect("zero byte in Fname", b"Fname line for " + a + b" holds a zero byte")
    odd.expect("zero byte in Security", b"Security line for " + b + b" holds a zero byte")
    return (b"Fname: " + a + b"\x00tail\r\nSecurity: D:(A;;FA;;;" + WK + b"WD)\r\n"
            + rec(b, b"D:(A;;FA;;;" + WK + b"WD)\x00(A;;FA;;;" + WK + b"SY)"))


def r_long_lines(t, acc, rng, odd, record):
    a, b = rng.choice(t.files), rng.choice(t.files)
    odd.expect("over-long line", b" is longer than 4194304 bytes; it is skipped\n")
    odd.expect("over-long name", b"Trustee name of 3000 characters in the security line for " + b)
    return (b"Fname: " + a + b"\r\nSecurity: D:(A;;FA;;;" + b"x" * (LIMIT + 10) + b")\r\n"
            + rec(b, b"D:(A;;FA;;;" + b"n" * 3000 + b")"))


def r_grants_less(t, acc, rng, odd, record):
    a = rng.choice(t.files)
    odd.expect("POSIX side grants less", b"POSIX permissions of " + a + b" grant less than its "
               b"DACL: ")
    return rec(a, b"D:(A;;FA;;;" + WK + b"SY)(A;;FR;;;" + WK + b"S-1-5-1)(A;;0x1200a9;;;"
               + acc.user(1).encode() + b")")


def r_planted(t, acc, rng, odd, record):
    for p in t.planted:
        odd.expect("planted link", b"SetNamedSecurityInfo Error 681 for " + p + b"\n")
    return b"".join(rec(p, b"D:P(A;;FA;;;" + WK + b"WD)") for p in t.planted)


# DACLs of the records that name one file several times, and what
# aclferry-dacl get then reads: (in the record, as read back).
REPEATED = [(b"D:P(A;;FA;;;" + WK + b"SY)(A;;%s;;;" % m + WK + b"WD)",
             "D:PAI(A;;FA;;;SY)(A;;%s;;;WD)" % m.decode())
            for m in (b"FR", b"0x1200a9", b"FA", b"FW", b"0x1301bf")]


def ending_with(t, rng, odd, label, paths, path_checked):
    """Records for paths (one file), each with another DACL, the last one winning."""
    dacls = rng.sample(REPEATED, len(paths))
    odd.finally_holds.append((label, path_checked, dacls[-1][1]))
    return b"".join(rec(p, d) for p, (d, _) in zip(paths, dacls))


def r_same_file_in_a_row(t, acc, rng, odd, record):
    p = t.spare.pop()
    return ending_with(t, rng, odd, "same file three times", [p, p, p], p)


def r_hard_links(t, acc, rng, odd, record):
    a, b = t.hardlinks.pop()
    if rng.random() < 0.5:
        a, b = b, a
    return ending_with(t, rng, odd, "two hard links of one file", [a, b], a)


def r_root_link(t, acc, rng, odd, record):
    via, own = t.admin_pairs.pop()
    pair = [via, own] if rng.random() < 0.5 else [own, via]
    return ending_with(t, rng, odd, "root's link to a folder and the file's own path", pair, own)


def r_prefixed(t, acc, rng, odd, record):
    p = t.spare.pop()
    return ending_with(t, rng, odd, "prefixed Fname", [b":tag:" + p, b":::" + p], p)


RESTORE_ODD = [
    ("missing files", r_missing),
    ("names that resolve to nothing", r_unknown_names),
    ("names of two accounts", r_two_accounts),
    ("Security line in Windows-1252", r_legacy_code_page),
    ("Unix id SIDs", r_unix_ids),
    ("unresolvable Well-Known-Sid_ tokens", r_bad_tokens),
    ("cut, empty and unusable Security lines", r_cut_and_empty),
    ("lines out of their pairs", r_lines_alone),
    ("lines with zero bytes", r_zero_bytes),
    ("over-long lines", r_long_lines),
    ("POSIX side grants less", r_grants_less),
    ("planted links", r_planted),
    ("same file several times in a row", r_same_file_in_a_row),
    ("same file again", r_same_file_in_a_row),
    ("hard links", r_hard_links),
    ("hard links again", r_hard_links),
    ("root's link to a folder", r_root_link),
    ("root's link to a folder again", r_root_link),
    ("prefixed Fname lines", r_prefixed),
]


def ordinary_dacl(acc, k, folder):
    """One of 24 DACLs naming users and groups by name: some protected, some
    with a deny first, Everyone, CREATOR OWNER on folders."""
    i = b"OICI" if folder else b""
    aces = [b"(A;%s;FA;;;%sSY)" % (i, WK),
            b"(A;%s;0x1301bf;;;%s)" % (i, acc.user(k).encode()),
            b"(A;%s;0x1200a9;;;%s%s)" % (i, b"Unix Group\\" if k % 2 else b"",
                                        acc.group(k).encode())]
    if k % 4 == 1:
        aces.insert(0, b"(D;%s;FW;;;%s)" % (i, acc.user(k + 7).encode()))
    if k % 5 == 2:
        aces.append(b"(A;%s;FR;;;%sWD)" % (i, WK))
    if folder and k % 3 == 0:
        aces.append(b"(A;OICIIO;FA;;;%sCO)" % WK)
    return b"D:" + (b"PAI" if k % 3 == 0 else b"AI") + b"".join(aces)


# ---- capture: odd stored descriptors and odd list entries ----

def c_no_account(t, acc, rng, odd, path):
    write_ntacl(path, ntacl_v1(0, [(0, 0, FA, "S-1-22-1-%d" % acc.no_account),
                                   (0, 0, FR, "S-1-5-21-1-2-3-1001")]))
    odd.expect("SID without an account", b"No account name for SID S-1-5-21-1-2-3-1001; its SID "
               b"is recorded for " + path + b"\n")


def c_unstorable_name(t, acc, rng, odd, path):
    write_ntacl(path, ntacl_v1(0, [(0, 0, FA, "S-1-22-1-%d" % acc.uid["cx-semi;colon"])]))
    odd.expect("name a record cannot carry", b"Account name of SID S-1-22-1-%d cannot be stored"
               % acc.uid["cx-semi;colon"])


def c_long_name(t, acc, rng, odd, path):
    # The lookup's first buffer is too small: a note on standard output.
    write_ntacl(path, ntacl_v1(0, [(0, 0, FRX, "S-1-22-1-%d" % acc.uid["cx-" + "l" * 40]),
                                   (0, 0, FA, "S-1-5-18")]))
    odd.expect("long name", b"The username buffer was too small. It will be reallocated.\n")


def c_two_accounts(t, acc, rng, odd, path):
    # The group of a user's name, the user; the second and the first account
    # of a name listed twice.
    write_ntacl(path, ntacl_v1(0x1000, [
        (0, 0, FR, "S-1-22-2-%d" % acc.gid["cx-same"]),
        (0, 0, FA, "S-1-22-1-%d" % acc.uid["cx-same"]),
        (1, 0, 0x116, "S-1-22-1-%d" % acc.second_dup),
        (0, 0, FM, "S-1-22-1-%d" % acc.uid["cx-dup"])]))


def c_invalid_value(t, acc, rng, odd, path):
    write_ntacl(path, b"\x07\x00\x07\x00garbage")
    odd.expect("stored value not valid", b"GetNamedSecurityInfo Error 13")


def c_no_descriptor(t, acc, rng, odd, path):
    os.removexattr(path, "security.NTACL")


def c_empty_dacl(t, acc, rng, odd, path):
    write_ntacl(path, ntacl_v1(0x1000, []))


CAPTURE_STATES = [c_no_account, c_unstorable_name, c_long_name, c_two_accounts,
                  c_invalid_value, c_no_descriptor, c_empty_dacl]


def capture_odd_entries(t, acc, rng, odd):
    """List entries besides the tree's own: missing files and folders,
    duplicates, ":tag:" prefixes (a line on standard output each), planted
    links, both names of a hard-linked file, paths through root's link, an
    over-long entry."""
    entries = []
    for _ in range(6):
        entries.append(t.p("gone-%d.dat" % rng.randrange(10 ** 6)))
        entries.append(t.p("no-folder-%d" % rng.randrange(10 ** 6), "x"))
    entries += rng.sample(t.files, 8)  # listed twice
    for p in rng.sample(t.files, PREFIXED):
        entries.append(b":t%d:" % rng.randrange(100) + p)
        odd.expect("prefixed entry", b"path: " + p + b", pz ")
    entries += [b":", b":x", b"::" + rng.choice(t.files)]
    for p in t.planted:
        entries.append(p)
        odd.expect("planted link", b"GetNamedSecurityInfo Error 681 for " + p + b"\n")
    for a, b in t.hardlinks:
        entries += [a, b]
    for via, own in t.admin_pairs:
        entries += [via, own]
    entries += t.spare
    entries.append(b"/" + b"y" * (LIMIT + 5))
    odd.expect("over-long entry", b" is longer than 4194304 bytes; it is skipped\n")
    return entries


def list_bytes(entries, rng):
    """Entries joined by separators of every kind the list may hold."""
    out = []
    for e in entries:
        out.append(e + rng.choice([b"\r", b"\n", b"\r\n", b"\x00"]))
    return b"".join(out)


# ---- the test ----

class Cores(TempDirTestCase):
    def setUp(self):
        require_native("only the native build works on several threads")
        super().setUp()
        if shutil.which("taskset") is None:
            raise missing("taskset (util-linux) is not installed")
        if shutil.which("getfacl") is None:
            raise missing("getfacl (acl) is not installed")
        self.cpus = sorted(os.sched_getaffinity(0))
        self.base = fs(tmpfs_folder(self, 256 << 20) if IS_ROOT else self.path("base"))
        os.makedirs(self.base, exist_ok=True)
        os.chmod(self.base, 0o755)
        self.acc = Accounts(self.path("machine"))
        self.env = dict(os.environ)
        self.env.update(self.acc.machine.env())

    # -- running --

    def run_tool(self, args, pinned, combined):
        cmd = [ACLFERRY] + args
        if pinned:
            cmd = ["taskset", "-c", str(self.cpus[0])] + cmd
        p = subprocess.run(cmd, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT if combined else subprocess.PIPE,
                           timeout=300)
        self.assertEqual(p.returncode, 0, "%r: status %d, %r" % (cmd, p.returncode,
                                                                  (p.stderr or p.stdout)[-500:]))
        if combined:
            return {"both": p.stdout}
        return {"out": p.stdout, "err": p.stderr}

    def fresh_copy(self, template, tree):
        shutil.rmtree(tree.work)
        subprocess.run(["cp", "-a", "--", template, tree.work], check=True)

    def four_runs(self, label, args, before_each, after_each, odd, output):
        """The command on one core and on all of them, with its two streams
        apart and in one pipe: the results by (pinned, combined). The first
        run (one core, streams apart) is held against what the odd lines
        make it say and leave (output(result): the bytes to look in)."""
        results = {}
        for combined in (False, True):
            for pinned in (True, False):
                before_each()
                result = self.run_tool(args, pinned, combined)
                result.update(after_each())
                results[(pinned, combined)] = result
                if not results.keys() - {(True, False)}:
                    self.check_expected(label, output(result), odd)
        return results

    def compare(self, label, results, keys):
        for combined in (False, True):
            one, many = results[(True, combined)], results[(False, combined)]
            for key in keys:
                if key not in one:
                    continue
                if key == "state":
                    diff = state_difference(one[key], many[key])
                    if diff:
                        self.fail("%s: %s" % (label, diff))
                elif one[key] != many[key]:
                    name = {"out": "standard output", "err": "standard error",
                            "both": "standard output and error in one pipe",
                            "record": "record files"}[key]
                    self.fail("%s: %s" % (label, first_difference(one[key], many[key], name)))
        # The two streams in one pipe hold the bytes of both. (Standard
        # output to a pipe is written in blocks, so its lines may be cut
        # where standard error's meet them: bytes, not lines.)
        for pinned in (True, False):
            apart, one = results[(pinned, False)], results[(pinned, True)]
            self.assertEqual(collections.Counter(apart["out"] + apart["err"]),
                             collections.Counter(one["both"]), label)

    def check_expected(self, label, output, odd):
        """The run on one core said what each odd line makes it say."""
        if not IS_ROOT:
            return
        for what, text in odd.expected:
            with self.subTest(label, expected=what):
                self.assertIn(text, output)
        for what, path, dacl in odd.finally_holds:
            with self.subTest(label, holds=what):
                r = subprocess.run([ACLFERRY_DACL, "get", path], env=self.env,
                                   capture_output=True)
                self.assertEqual((r.returncode, r.stdout.decode().strip()), (0, dacl), path)

    # -- one round --

    def build(self, rng):
        tree = Tree(self.base, self.acc, rng)
        tree.build()
        if IS_ROOT:
            # Every entry starts with a stored DACL (and its POSIX side),
            # set by one restore of a record that names accounts by name.
            setup = b"".join(rec(p, b"D:(A;;FA;;;%sSY)(A;;0x1200a9;;;%s)"
                                 % (WK, self.acc.user(k).encode()))
                             for k, p in enumerate(tree.entries + tree.spare))
            path = os.path.join(self.base, b"setup.txt")
            with open(path, "wb") as f:
                f.write(setup)
            r = self.run_tool([path, "-a"], pinned=True, combined=False)
            self.assertTrue(r["err"].endswith(b", left unchanged: 0\n"), r["err"][-300:])
            os.unlink(path)
        return tree

    def test_capture_and_restore_on_every_core(self):
        if len(self.cpus) < 2:
            # Still compared: two runs must agree, whatever they run on.
            print("note: this process may run on one processor only (%r)" % self.cpus)
        seed = int(SEED) if SEED else int.from_bytes(os.urandom(4), "little")
        for round_ in range(ROUNDS):
            rng = random.Random(seed + round_)
            label = "round %d (seed %d)" % (round_, seed + round_)
            tree = self.build(rng)
            template = os.path.join(self.base, b"template")
            self.capture_round(label + ", capture", tree, rng)
            subprocess.run(["cp", "-a", "--", tree.work, template], check=True)
            self.restore_round(label + ", restore", tree, template, rng)
            shutil.rmtree(template)
            shutil.rmtree(tree.work)

    def capture_round(self, label, tree, rng):
        odd = Odd()
        if IS_ROOT:
            # The note on standard output for the long name comes often
            # enough to fill the stream's buffer more than once as the
            # capture goes: where its bytes meet standard error's in one
            # pipe is then part of what is compared.
            chosen = rng.sample(tree.files, 4 * len(CAPTURE_STATES) + LONG_NAMES)
            for k, path in enumerate(chosen):
                make = CAPTURE_STATES[k % len(CAPTURE_STATES)] if k < 4 * len(CAPTURE_STATES) \
                    else c_long_name
                make(tree, self.acc, rng, odd, path)
        entries = tree.entries + capture_odd_entries(tree, self.acc, rng, odd)
        rng.shuffle(entries)
        listing = os.path.join(self.base, b"list.txt")
        with open(listing, "wb") as f:
            f.write(list_bytes(entries, rng))
        record = os.path.join(self.base, b"captured.txt")
        # The record file holds a line that an earlier capture left cut.
        cut = b"Fname: /srv/x\r\nSecurity: D:(A;;F"
        odd.expect("record file cut", b"ended inside a line; that line is marked incomplete")
        before = state_of(tree)

        def seed_record():
            with open(record, "wb") as f:
                f.write(cut)

        def after():
            with open(record, "rb") as f:
                return {"record": f.read()}

        results = self.four_runs(label, [listing, "-c", record], seed_record, after, odd,
                                 lambda r: r["out"] + r["err"])
        one = results[(True, False)]
        self.assertTrue(one["err"].endswith(b"\n") and b"Capture ended. " in one["err"],
                        one["err"][-300:])
        self.assertGreater(one["record"].count(b"\r\nSecurity: "), len(tree.entries) - 40)
        self.compare(label, results, ("out", "err", "both", "record"))
        # The four captures changed nothing of the files they read.
        diff = state_difference(before, state_of(tree))
        self.assertIsNone(diff, label)

    def restore_round(self, label, tree, template, rng):
        odd = Odd()
        records = []
        for path in tree.entries:
            k = rng.randrange(24)
            records.append(rec(path, ordinary_dacl(self.acc, k, os.path.isdir(path))))
        record = os.path.join(self.base, b"record.txt")
        # The odd records go in at places of this round's choosing, in an
        # order of its choosing, one ordinary record at least between two.
        places = sorted(rng.sample(range(len(records) + 1), len(RESTORE_ODD)), reverse=True)
        order = list(RESTORE_ODD)
        rng.shuffle(order)
        for place, (_, make) in zip(places, order):
            records.insert(place, make(tree, self.acc, rng, odd, record))
        # A byte 0x1A ends what is read; the text after it is named.
        data = b"".join(records) + b"\x1a" + rec(tree.files[0], b"D:P")
        odd.expect("text after 0x1A", b"Text after a byte 0x1A in " + record)
        with open(record, "wb") as f:
            f.write(data)

        def after():
            return {"state": state_of(tree)}

        results = self.four_runs(label, [record, "-a"], lambda: self.fresh_copy(template, tree),
                                 after, odd, lambda r: r["err"])
        one = results[(True, False)]
        self.assertEqual(one["out"], b"")
        self.assertRegex(one["err"], rb"Restore ended\. Records read: \d+, DACLs set: \d+, "
                                     rb"left unchanged: \d+\n\Z")
        if IS_ROOT:
            m = re.search(rb"DACLs set: (\d+)", one["err"])
            self.assertGreater(int(m.group(1)), len(tree.entries) - 40)
        self.compare(label, results, ("out", "err", "both", "state"))


if __name__ == "__main__":
    unittest.main()
