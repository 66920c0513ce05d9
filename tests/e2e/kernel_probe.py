"""Accounts that both the tool and the kernel know, and probes that ask the
kernel what each of them may do.

The tool meets the accounts by name, through nss_wrapper databases private to
the test; the kernel meets them by number, through setpriv, which needs no
names. Their ids are picked where the machine's own NSS knows no account.
"""

import grp
import json
import os
import pwd
import shutil
import subprocess

from harness import Machine, missing

SETPRIV = shutil.which("setpriv")
PYTHON = shutil.which("python3")


def free_id_base(span, start=2_100_000, step=100_000):
    """A number b such that the machine's NSS knows no uid and no gid from b
    to b + span."""
    for base in range(start, start + 40 * step, step):
        taken = False
        for i in range(span):
            try:
                pwd.getpwuid(base + i)
                taken = True
            except KeyError:
                pass
            try:
                grp.getgrgid(base + i)
                taken = True
            except KeyError:
                pass
            if taken:
                break
        if not taken:
            return base
    raise AssertionError("no free range of %d uids and gids found" % span)


class Accounts:
    """Users (name, primary group, supplementary groups) and groups of a
    stand-in machine, named with a prefix and numbered from a free base."""

    def __init__(self, folder, users, groups, prefix="acx-"):
        """users: [(key, primary group key, [supplementary group keys])];
        groups: [key]. Keys are short names; accounts get prefix + key."""
        self.prefix = prefix
        span = len(users) + len(groups) + 2
        base = free_id_base(span)
        self.uid = {key: base + 1 + i for i, (key, _, _) in enumerate(users)}
        self.gid = {key: base + 1 + len(users) + i for i, key in enumerate(groups)}
        self.primary = {key: primary for key, primary, _ in users}
        self.supplementary = {key: list(supp) for key, _, supp in users}
        self.users = [key for key, _, _ in users]
        members = {g: [] for g in groups}
        for key, _, supp in users:
            for g in supp:
                members[g].append(prefix + key)
        passwd = [(prefix + k, self.uid[k], self.gid[self.primary[k]]) for k in self.users]
        self.machine = Machine(folder, passwd, [(prefix + g, self.gid[g], members[g]) for g in groups])

    def name(self, key):
        return self.prefix + key

    def gids(self, user):
        """The user's gids, primary first, as a login gives them."""
        return [self.gid[self.primary[user]]] + [self.gid[g] for g in self.supplementary[user]]

    def user_sid(self, key):
        return "S-1-22-1-%d" % self.uid[key]

    def group_sid(self, key):
        return "S-1-22-2-%d" % self.gid[key]

    def env(self):
        return self.machine.env()


def as_user(uid, gids, argv):
    """argv run with the given uid, gids (primary first, all of them
    supplementary too, as a login gives them) and no capabilities."""
    if SETPRIV is None:
        raise missing("setpriv (util-linux) is not installed")
    groups = ["--groups=" + ",".join(str(g) for g in gids)] if gids else ["--clear-groups"]
    return [SETPRIV, "--reuid=%d" % uid, "--regid=%d" % (gids[0] if gids else uid)] + groups + [
        "--inh-caps=-all"] + argv


# Run as the probed user: reads jobs as JSON on standard input and writes, for
# each, whether each operation succeeded. A file is opened for reading, opened
# for writing without truncating, and checked for execution (access X_OK); a
# folder is listed, traversed (a missing name in it looked up: not found means
# the search was allowed), and, when the job names them, a file and a folder
# are created in it.
PROBE = r"""
import json, os, sys
os.umask(0o022)
def attempt(f):
    try:
        f()
        return True
    except OSError:
        return False
def traverse(p):
    try:
        os.stat(os.path.join(p, ".no-such-entry"))
    except FileNotFoundError:
        return
def execute(p):
    if not os.access(p, os.X_OK):
        raise PermissionError(p)
out = {}
for job in json.load(sys.stdin):
    p = job["path"]
    if job["kind"] == "file":
        r = {"read": attempt(lambda: os.close(os.open(p, os.O_RDONLY))),
             "write": attempt(lambda: os.close(os.open(p, os.O_WRONLY))),
             "execute": attempt(lambda: execute(p))}
    else:
        r = {"list": attempt(lambda: os.listdir(p)), "traverse": attempt(lambda: traverse(p))}
        if job.get("file"):
            r["create"] = attempt(lambda: os.close(os.open(os.path.join(p, job["file"]),
                                                           os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o666)))
        if job.get("folder"):
            r["mkdir"] = attempt(lambda: os.mkdir(os.path.join(p, job["folder"]), 0o777))
    out[job["id"]] = r
json.dump(out, sys.stdout)
"""


def probe(uid, gids, jobs):
    """What the kernel lets the account do: jobs are dicts with id, kind
    ("file" or "folder"), path and, for a folder, optional names of a file and
    a folder to create in it. Returns {id: {operation: bool}}."""
    argv = as_user(uid, gids, [PYTHON, "-I", "-S", "-c", PROBE])
    p = subprocess.run(argv, input=json.dumps(jobs).encode(), stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=300)
    if p.returncode != 0:
        raise AssertionError("probe as uid %d failed: %r" % (uid, p.stderr[-2000:]))
    return json.loads(p.stdout)
