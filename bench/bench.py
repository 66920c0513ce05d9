#!/usr/bin/env python3
"""Capture and restore of large trees, side by side with getfacl/setfacl and
with the cost of merely reading and writing the same extended attributes.

Run through bench/run.sh (root: security.NTACL, chown and mounts need it). For
each tree, file system and size it builds a tree, then times, warm cache, the
minimum of a few repetitions:

  capture   aclferry <list> -c <record>  |  getfacl -R -p  |  minread (one getxattr
            of security.NTACL per listed path)  |  getfattr -R -d -m -
  restore   aclferry <record> -a         |  setfacl --restore  |  setfattr --restore

and, once each, peak memory (/usr/bin/time -v) and system calls (strace -c -f).

Trees: "share" (sharetree.py: every entry with a DACL, folders with
inheritable ACEs, varied owners and groups) and "old" (ten files per folder,
10% of the files with one of 30 DACLs, the rest with none). File systems: a
private tmpfs, a fresh ext4 image made and loop-mounted for each tree, or a
folder in /tmp ("disk"). The accounts are added to a private copy of /etc,
bind-mounted over /etc in a private mount namespace, so the machine's own
account files are never changed.
"""

import argparse
import os
import random
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import sharetree
from sharetree import FIRST_ID, GROUPS, USERS

DISTINCT_DACLS = 30


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def enter_private_etc():
    """Re-runs this script in a private mount namespace, where the copies of
    /etc that it mounts over /etc are seen by nothing else."""
    if os.environ.get("ACLFERRY_BENCH_NS") == "1":
        return
    os.environ["ACLFERRY_BENCH_NS"] = "1"
    os.execvp("unshare", ["unshare", "-m", "--propagation", "private",
                          sys.executable] + sys.argv)


def private_etc(workdir, name, extra_users=0):
    """A copy of /etc mounted over /etc: without extra_users, with the
    benchmark's accounts added; with them, with that many more users
    acctuNNNN (uid 70000 + NNNN, group acctg 70000) added to what /etc holds
    (the benchmark's accounts are already there)."""
    etc = os.path.join(workdir, name)
    shutil.copytree("/etc", etc, symlinks=True, ignore_dangling_symlinks=True)
    with open(os.path.join(etc, "passwd"), "a") as f:
        for i in range(0 if extra_users else USERS):
            f.write("%s:x:%d:%d::/nonexistent:/usr/sbin/nologin\n"
                    % (sharetree.user_name(i), FIRST_ID + i, FIRST_ID + sharetree.primary_group(i)))
        for i in range(extra_users):
            f.write("acctu%04d:x:%d:70000::/nonexistent:/usr/sbin/nologin\n" % (i, 70000 + i))
    with open(os.path.join(etc, "group"), "a") as f:
        for i in range(0 if extra_users else GROUPS):
            f.write("%s:x:%d:\n" % (sharetree.group_name(i), FIRST_ID + i))
        if extra_users:
            f.write("acctg:x:70000:\n")
    subprocess.run(["mount", "--bind", etc, "/etc"], check=True)


class BenchFailure(Exception):
    """The tool's output was wrong: the figures of that run mean nothing."""


# ---- trees ----

def build_old_tree(root, files, tools):
    """Files in directories of about ten; about 10% of the files with one of
    30 DACLs (security.NTACL written by aclferry-dacl, and the POSIX ACL of the same
    meaning by setfacl, then copied), the rest with none. Returns the paths."""
    rng = random.Random(files)
    os.makedirs(root)
    paths = [root]
    dirs = max(1, files // 10)
    for d in range(dirs):
        dpath = os.path.join(root, "d%05d" % d)
        os.mkdir(dpath)
        paths.append(dpath)
    for i in range(files):
        p = os.path.join(root, "d%05d" % (i % dirs), "file-%06d.dat" % i)
        with open(p, "wb"):
            pass
        os.chown(p, FIRST_ID + rng.randrange(USERS), FIRST_ID + rng.randrange(GROUPS))
        os.chmod(p, rng.choice([0o644, 0o640, 0o600, 0o664]))
        paths.append(p)

    templates = []
    tdir = os.path.join(os.path.dirname(root), "templates")
    os.makedirs(tdir, exist_ok=True)
    for k in range(DISTINCT_DACLS):
        t = os.path.join(tdir, "t%02d" % k)
        with open(t, "wb"):
            pass
        u1, u2 = FIRST_ID + rng.randrange(USERS), FIRST_ID + rng.randrange(USERS)
        g1 = FIRST_ID + rng.randrange(GROUPS)
        sddl = ("D:PAI(A;;FA;;;SY)(A;;FA;;;S-1-22-1-%d)(A;;0x1301bf;;;S-1-22-1-%d)"
                "(A;;0x1200a9;;;S-1-22-2-%d)(A;;0x1200a9;;;WD)" % (u1, u2, g1))
        subprocess.run([tools["aclferry-dacl"], "set", t, sddl], check=True)
        subprocess.run(["setfacl", "-m", "u:%d:rwx,u:%d:rw-,g:%d:r-x" % (u1, u2, g1), t],
                       check=True)
        templates.append({n: os.getxattr(t, n) for n in os.listxattr(t)})
    file_paths = [p for p in paths if os.path.isfile(p)]
    for p in rng.sample(file_paths, len(file_paths) // 10):
        for name, value in rng.choice(templates).items():
            os.setxattr(p, name, value)
    shutil.rmtree(tdir)
    return paths, None


def build_share_tree(root, files, tools, workdir):
    """The share of sharetree.py: folders and files made with their owners,
    groups and modes, then every DACL set by one restore of a record that
    names SIDs (no name lookups). Returns (paths, {path: DACL in SDDL})."""
    entries = sharetree.share_entries(files)
    paths = []
    intended = {}
    setup = os.path.join(workdir, "setup-record.txt")
    with open(setup, "wb") as rec:
        for rel, is_dir, uid, gid, mode, dacl in entries:
            p = os.path.join(root, rel) if rel else root
            if is_dir:
                os.mkdir(p)
            else:
                with open(p, "wb"):
                    pass
            os.chown(p, uid, gid)
            os.chmod(p, mode)
            paths.append(p)
            intended[p] = dacl
            rec.write(("Fname: %s\r\nSecurity: %s\r\n"
                       % (p, sharetree.record_trustees(dacl))).encode())
    err = os.path.join(workdir, "setup-stderr.txt")
    with open(err, "wb") as f:
        r = subprocess.run([tools["aclferry"], setup, "-a"], stdout=subprocess.DEVNULL, stderr=f)
    if r.returncode != 0:
        with open(err, "rb") as f:
            tail = [l for l in f.read().split(b"\n") if not l.startswith(b"Line: ")][:5]
        raise BenchFailure("setting the share's DACLs failed (%d): %r" % (r.returncode, tail))
    os.unlink(setup)
    os.unlink(err)
    return paths, intended


# ---- running and checking ----

def run_timed(cmd, stdout=subprocess.DEVNULL, stdin=None, stderr=subprocess.DEVNULL):
    """Wall time and CPU time (user + system, the command and its children)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(cmd, stdout=stdout, stderr=stderr, stdin=stdin, check=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def peak_rss_mib(cmd, workdir):
    out = os.path.join(workdir, "time.txt")
    subprocess.run(["/usr/bin/time", "-v", "-o", out] + cmd, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    with open(out, "rb") as f:
        m = re.search(rb"Maximum resident set size \(kbytes\): (\d+)", f.read())
    return int(m.group(1)) / 1024.0


def syscalls(cmd, workdir):
    out = os.path.join(workdir, "strace.txt")
    subprocess.run(["strace", "-c", "-f", "-o", out] + cmd, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    per_call = {}
    total = 0
    with open(out) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[-1] == "total":
                total = int(parts[3])
            elif len(parts) >= 5 and re.match(r"^[\d.]+$", parts[0]):
                per_call[parts[-1]] = int(parts[3])
    return total, per_call


def read_dacl(tools, path):
    r = subprocess.run([tools["aclferry-dacl"], "get", path], capture_output=True, check=True)
    return r.stdout.strip()


def check_quiet(errfile, label):
    with open(errfile, "rb") as f:
        err = f.read()
    if err:
        raise BenchFailure("%s wrote to standard error: %r" % (label, err[:500]))


CAPTURE_ENDED = re.compile(rb"\ACapture ended\. Entries listed: \d+, records written: (\d+), "
                           rb"naming no file: \d+, not captured: 0\n\Z")


def check_captured(errfile, label, written):
    """Capture says nothing but its count line: every entry that names a file
    captured, written records in all."""
    with open(errfile, "rb") as f:
        err = f.read()
    m = CAPTURE_ENDED.match(err)
    if not m or int(m.group(1)) != written:
        raise BenchFailure("%s wrote to standard error: %r" % (label, err[:500]))


def record_lines(record):
    with open(record, "rb") as f:
        data = f.read()
    if not data.endswith(b"\r\n"):
        raise BenchFailure("the record file does not end with a line end")
    return data[:-2].split(b"\r\n")


def check_record(record, expected_names):
    """Every entry recorded once, in ascending byte order, each Fname line
    followed by a Security line with a DACL."""
    lines = record_lines(record)
    names = lines[0::2]
    if len(lines) % 2 or not all(l.startswith(b"Fname: ") for l in names):
        raise BenchFailure("the record file is not Fname/Security pairs")
    if not all(l.startswith(b"Security: D:") for l in lines[1::2]):
        raise BenchFailure("a Security line holds no DACL")
    got = [l[len(b"Fname: "):] for l in names]
    if got != expected_names:
        missing = sorted(set(expected_names) - set(got))[:5]
        raise BenchFailure("capture recorded %d entries for %d (not recorded: %r)"
                           % (len(got), len(expected_names), missing))


def check_record_dacls(record, intended):
    """Every Security line means the DACL the share was given: the same ACEs
    (trustee names read back as SIDs) and the same protected bit; every DACL
    set is marked auto-inherited."""
    names = sharetree.record_names()
    lines = record_lines(record)
    for fname, security in zip(lines[0::2], lines[1::2]):
        path = fname[len(b"Fname: "):].decode()
        text = security[len(b"Security: "):].decode()
        try:
            got = sharetree.canonical(text, names)
        except ValueError as e:
            raise BenchFailure("%s: recorded %r: %s" % (path, text, e))
        if got != sharetree.canonical(intended[path]) or "AI" not in text.split("(")[0]:
            raise BenchFailure("%s: recorded %r for %r" % (path, text, intended[path]))


def check_restore_messages(errfile, record):
    """Restore echoes each record line and says nothing else but its count:
    every record set."""
    with open(errfile, "rb") as f:
        err = f.read().split(b"\n")
    if err and err[-1] == b"":
        err.pop()
    lines = record_lines(record)
    records = len(lines) // 2
    echoes = [b"Line: " + l for l in lines]
    echoes.append(b"Restore ended. Records read: %d, DACLs set: %d, left unchanged: 0"
                  % (records, records))
    if err != echoes:
        bad = [l for l in err if not l.startswith(b"Line: ")][:5]
        raise BenchFailure("restore wrote %d lines for %d record lines; not echoes: %r"
                           % (len(err), len(echoes), bad))


def check_dacls(tools, before):
    """A sample of files read back with the DACL they had when captured."""
    for path, dacl in before.items():
        after = read_dacl(tools, path)
        # Every DACL set is marked auto-inherited (AI), as Windows marks it.
        if dacl.startswith(b"D:") and not re.match(rb"D:P?AI", dacl):
            dacl = re.sub(rb"^D:(P?)", rb"D:\1AI", dacl)
        if after != dacl:
            raise BenchFailure("%s: DACL %r after restore, %r when captured" % (path, after, dacl))


def auto_inherited(record_bytes):
    """The record with every DACL marked auto-inherited, as a restore sets it."""
    return re.sub(rb"\r\nSecurity: D:(P?)(?!P?AI)", rb"\r\nSecurity: D:\1AI", record_bytes)


def check_minread(outfile, paths, every_value):
    """One line per listed path, in the list's order; with every_value, each
    with a value."""
    with open(outfile, "rb") as f:
        lines = f.read().split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    if len(lines) != len(paths):
        raise BenchFailure("minread wrote %d lines for %d paths" % (len(lines), len(paths)))
    for line, p in zip(lines, paths):
        name, _, value = line.partition(b"\t")
        if name != p.encode() or (every_value and not re.match(rb"^0[1-4]00", value)):
            raise BenchFailure("minread wrote %r for %s" % (line[:200], p))


def shell(cmd_text):
    return ["sh", "-c", cmd_text]


class Measure:
    def __init__(self, reps, workdir, entries):
        self.reps = reps
        self.workdir = workdir
        self.entries = entries
        self.rows = []

    def run(self, label, cmd, reset=None, check=None, extras=True, reps=None):
        """Minimum wall time and minimum CPU time of reps runs (reset before
        each), then (with extras) memory and calls. With check, each timed
        run's standard error goes to a file and check(path of that file) is
        called after the run: it raises BenchFailure when the output is
        wrong."""
        times = []
        cpus = []
        errfile = os.path.join(self.workdir, "stderr.txt")
        for _ in range(reps or self.reps):
            if reset:
                reset()
            if check:
                with open(errfile, "wb") as err:
                    wall, cpu = run_timed(cmd, stderr=err)
                check(errfile)
            else:
                wall, cpu = run_timed(cmd)
            times.append(wall)
            cpus.append(cpu)
        rss, total, per_call = None, None, {}
        if extras:
            if reset:
                reset()
            rss = peak_rss_mib(cmd, self.workdir)
            if reset:
                reset()
            total, per_call = syscalls(cmd, self.workdir)
        row = {"label": label, "seconds": min(times), "cpu": min(cpus), "rss": rss,
               "calls": total, "per_call": per_call}
        self.rows.append(row)
        log("  %-40s %8.3f s  (cpu %.3f s)" % (label, row["seconds"], row["cpu"]))
        return row


def remove_attr(paths, name):
    for p in paths:
        try:
            os.removexattr(p, name)
        except OSError:
            pass


# ---- file systems ----

class FileSystem:
    """Where a case's tree is built: a folder under base ("disk"), a private
    tmpfs, or a fresh ext4 image (made with mkfs.ext4's defaults, inode tables
    written at once, loop-mounted with the default options)."""

    def __init__(self, kind, base, files):
        self.kind = kind
        self.dir = os.path.join(base, "fs-%s" % kind)
        self.image = None
        self.note = ""
        os.mkdir(self.dir)
        if kind == "tmpfs":
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8g", "tmpfs", self.dir],
                           check=True)
        elif kind == "ext4":
            self.image = os.path.join(base, "ext4.img")
            size = max(4 << 30, files * (40 << 10))
            with open(self.image, "wb") as f:
                f.truncate(size)
            subprocess.run(["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0",
                            self.image], check=True)
            subprocess.run(["mount", "-t", "ext4", "-o", "loop", self.image, self.dir], check=True)
            info = subprocess.run(["dumpe2fs", "-h", self.image], capture_output=True,
                                  text=True).stdout
            inode = re.search(r"Inode size:\s*(\d+)", info)
            block = re.search(r"Block size:\s*(\d+)", info)
            self.note = " (fresh image of %d GiB: %s-byte blocks, %s-byte inodes)" % (
                size >> 30, block.group(1) if block else "?", inode.group(1) if inode else "?")
        elif kind != "disk":
            raise SystemExit("bench: unknown file system kind %s" % kind)

    def close(self):
        if self.kind in ("tmpfs", "ext4"):
            subprocess.run(["umount", self.dir], check=False)
        shutil.rmtree(self.dir, ignore_errors=True)
        if self.image:
            os.unlink(self.image)


# ---- one case: a tree on a file system ----

def bench_case(tree, files, tools, opts, where, fs_label):
    workdir = tempfile.mkdtemp(prefix="tree-%d-" % files, dir=where)
    root = os.path.join(workdir, "tree")
    log("== %s tree, %d files on %s: building the tree" % (tree, files, fs_label))
    if tree == "share":
        paths, intended = build_share_tree(root, files, tools, workdir)
    else:
        paths, intended = build_old_tree(root, files, tools)
    entries = len(paths)
    m = Measure(opts.reps, workdir, entries)
    flist = os.path.join(workdir, "list.txt")
    with open(flist, "wb") as f:
        f.write(b"".join(p.encode() + b"\r" for p in paths))
    record = os.path.join(workdir, "record.txt")
    reference = os.path.join(workdir, "reference.txt")
    dump = os.path.join(workdir, "getfacl.txt")
    attrs = os.path.join(workdir, "ntacl.txt")
    minout = os.path.join(workdir, "minread.txt")
    aclferry = tools["aclferry"]
    one_core = ["taskset", "-c", "0"]

    # Warm the cache: one pass of each reader over the tree.
    subprocess.run(["getfattr", "-R", "-d", "-m", "-", root], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)

    def fresh_record():
        if os.path.exists(record):
            os.unlink(record)

    # What a correct capture writes: one record per entry, in ascending byte
    # order, every Security line naming the file's DACL; and the same bytes
    # on every run.
    expected_names = sorted(p.encode() for p in paths)
    sample = random.Random(files + 1).sample(paths, min(200, len(paths)))
    before = {p: read_dacl(tools, p) for p in sample}
    subprocess.run([aclferry, flist, "-c", reference], check=True)
    check_record(reference, expected_names)
    if intended is not None:
        check_record_dacls(reference, intended)
    with open(reference, "rb") as f:
        reference_bytes = f.read()
    distinct = len(set(record_lines(reference)[1::2]))

    def check_capture(errfile):
        check_captured(errfile, "aclferry -c", len(expected_names))
        with open(record, "rb") as f:
            if f.read() != reference_bytes:
                check_record(record, expected_names)
                raise BenchFailure("capture wrote other bytes than the first capture")

    def check_minread_run(errfile):
        check_quiet(errfile, "minread")
        check_minread(minout, paths, intended is not None)

    log("-- capture")
    cap = m.run("aclferry -c", [aclferry, flist, "-c", record], reset=fresh_record,
                check=check_capture)
    cap1 = None
    if opts.one_core:
        cap1 = m.run("aclferry -c, one core", one_core + [aclferry, flist, "-c", record],
                     reset=fresh_record, check=check_capture, extras=False)
    get = m.run("getfacl -R -p", shell("getfacl -R -p '%s' >'%s'" % (root, dump)))
    mread = m.run("minread (minimal reader)", [tools["minread"], flist, minout],
                  check=check_minread_run)
    rfloor = m.run("getfattr -R -d -m - (read floor)",
                   shell("getfattr -R -d -m - '%s' >/dev/null" % root))
    log("   record: %d bytes, %d records for %d entries, %d distinct Security lines"
        % (len(reference_bytes), reference_bytes.count(b"\r\nSecurity: "), entries, distinct))

    log("-- restore (ACLs reset before every run, so every tool writes)")
    # The write floor: the attributes that restore writes (security.NTACL and
    # the POSIX ACLs that the kernel keeps), as they stand after a restore,
    # written back with setfattr.
    subprocess.run([aclferry, record, "-a"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    subprocess.run(shell("getfattr -R -d --absolute-names -e hex "
                         "-m '^(security\\.NTACL|system\\.posix_acl_(access|default))$' "
                         "'%s' >'%s' 2>/dev/null" % (root, attrs)), check=False)
    # The floor must write values, not only names (setfattr takes a name
    # without a value as an empty one): every entry has its descriptor.
    with open(attrs, "rb") as f:
        stored = f.read().count(b"\nsecurity.NTACL=0x")
    if stored != entries:
        raise BenchFailure("the write floor's dump holds %d security.NTACL values for %d entries"
                           % (stored, entries))

    def reset_ntacl():
        remove_attr(paths, "security.NTACL")
        subprocess.run(["setfacl", "-R", "-b", "-k", root], check=True)

    def reset_posix():
        subprocess.run(["setfacl", "-R", "-b", root], check=True)

    def check_restore(errfile):
        check_restore_messages(errfile, record)
        check_dacls(tools, before)

    res = m.run("aclferry -a", [aclferry, record, "-a"], reset=reset_ntacl, check=check_restore)
    res1 = None
    if opts.one_core:
        res1 = m.run("aclferry -a, one core", one_core + [aclferry, record, "-a"],
                     reset=reset_ntacl, check=check_restore, extras=False)
    setf = m.run("setfacl --restore", ["setfacl", "--restore=" + dump], reset=reset_posix)
    wfloor = m.run("setfattr --restore (write floor)", ["setfattr", "--restore=" + attrs],
                   reset=reset_ntacl)

    aged = None
    if opts.aged and fs_label.startswith("ext4"):
        log("-- restore after %d earlier runs on the same file system" % opts.aged)
        for _ in range(opts.aged):
            reset_ntacl()
            subprocess.run([aclferry, record, "-a"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=True)
        aged = m.run("aclferry -a after %d earlier runs" % opts.aged, [aclferry, record, "-a"],
                     reset=reset_ntacl, check=check_restore, extras=False)

    profile = ""
    if opts.perf:
        reset_ntacl()
        profile = perf_profile([aclferry, record, "-a"], workdir)

    # The tree as restored captures as it did before (every DACL set is
    # marked auto-inherited: a DACL from mode bits was not).
    fresh_record()
    subprocess.run([aclferry, flist, "-c", record], check=True)
    with open(record, "rb") as f:
        if f.read() != auto_inherited(reference_bytes):
            raise BenchFailure("after the restores the tree captures to other bytes")
    shutil.rmtree(workdir)

    def us(row):
        return row["seconds"] / entries * 1e6

    lines = []
    lines.append("### %s tree, %d files on %s (%d entries: files and folders; %d distinct "
                 "DACLs), min of %d runs" % (tree, files, fs_label, entries, distinct, opts.reps))
    lines.append("")
    lines.append("| command | time (s) | µs/entry | entries/s | CPU µs/entry | peak RSS (MiB) "
                 "| syscalls/entry |")
    lines.append("|---|---:|---:|---:|---:|---:|---:|")
    for row in m.rows:
        lines.append("| %s | %.3f | %.1f | %.0f | %.1f | %s | %s |" % (
            row["label"], row["seconds"], us(row), entries / row["seconds"],
            row["cpu"] / entries * 1e6, "%.1f" % row["rss"] if row["rss"] is not None else "",
            "%.1f" % (row["calls"] / entries) if row["calls"] is not None else ""))
    lines.append("")
    lines.append("| ratio (CPU time) | CPU | wall | target |")
    lines.append("|---|---:|---:|---:|")
    ratios = [("capture / getfacl -R -p", cap, get, "≤ 0.2"),
              ("capture / minimal reader", cap, mread, "≤ 2"),
              ("capture / getfattr read floor", cap, rfloor, ""),
              ("restore / setfacl --restore", res, setf, "≤ 0.2"),
              ("restore / setfattr write floor", res, wfloor, "≤ 1.2")]
    for name, a, b, target in ratios:
        lines.append("| %s | %.2f | %.2f | %s |" % (name, a["cpu"] / b["cpu"],
                                                   a["seconds"] / b["seconds"], target))
    for name, a, b in (("capture, all cores / one core", cap, cap1),
                       ("restore, all cores / one core", res, res1)):
        if b is not None:
            lines.append("| %s (wall) | | %.2f | ≤ 0.6 |" % (name, a["seconds"] / b["seconds"]))
    if aged is not None:
        lines.append("| restore after %d runs / first restore (CPU) | %.2f | %.2f | |"
                     % (opts.aged, aged["cpu"] / res["cpu"], aged["seconds"] / res["seconds"]))
    lines.append("")
    for row in (cap, mread, res, wfloor):
        top = sorted(row["per_call"].items(), key=lambda kv: -kv[1])[:10]
        lines.append("%s, system calls per entry: %s" % (row["label"], ", ".join(
            "%s %.2f" % (name, n / entries) for name, n in top)))
    lines.append("")
    if profile:
        lines.append("aclferry -a, `perf record -g`: " + profile)
        lines.append("")
    result = {"restore_us": res["cpu"] / entries * 1e6,
              "aged_us": aged["cpu"] / entries * 1e6 if aged else None}
    return "\n".join(lines), result


def perf_profile(cmd, workdir):
    """Where one run of cmd spends its time: the symbols with the most samples
    of their own, and the share of samples under ext4's attribute-block
    write (its callees included)."""
    data = os.path.join(workdir, "perf.data")
    r = subprocess.run(["perf", "record", "-q", "-g", "-o", data, "--"] + cmd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if r.returncode != 0:
        return "(perf record failed: %d)" % r.returncode

    def report(*args):
        out = subprocess.run(["perf", "report", "-i", data, "--stdio", "--sort", "symbol"]
                             + list(args), capture_output=True, text=True).stdout
        rows = []
        for line in out.splitlines():
            m = re.match(r"^\s+([\d.]+)%\s+(?:([\d.]+)%\s+)?\[[.k]\]\s+(.+?)\s*$", line)
            if m:
                name = re.split(r"\s{2,}", m.group(3).strip())[0]
                rows.append((float(m.group(1)), name if len(name) <= 40 else name[:39] + "…"))
        return rows

    own = report("--no-children", "-g", "none")[:8]
    under = {name: pct for pct, name in report("--children", "-g", "none")}
    os.unlink(data)
    text = "self: " + ", ".join("%s %.1f%%" % (name, pct) for pct, name in own)
    if "ext4_xattr_block_set" in under:
        text += "; under ext4_xattr_block_set: %.1f%%" % under["ext4_xattr_block_set"]
    return text


# ---- cost per distinct account ----

def bench_accounts(count, tools, opts, base):
    """Capture and restore of `count` files on a tmpfs, with 5,000 more users
    in /etc/passwd: once with DACLs that name `count` distinct accounts (one
    each), once with DACLs that name 20; the difference in CPU time divided by
    the difference in accounts is the cost of one distinct account."""
    workdir = os.path.join(base, "accounts")
    os.mkdir(workdir)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1g", "tmpfs", workdir], check=True)
    private_etc(base, "etc-5000", extra_users=5000)
    try:
        few = 20
        root = os.path.join(workdir, "tree")
        os.mkdir(root)
        paths = []
        for i in range(count):
            p = os.path.join(root, "f%05d" % i)
            with open(p, "wb"):
                pass
            paths.append(p)
        flist = os.path.join(workdir, "list.txt")
        with open(flist, "wb") as f:
            f.write(b"".join(p.encode() + b"\r" for p in paths))
        expected_names = sorted(p.encode() for p in paths)
        m = Measure(opts.reps, workdir, count)
        rows = {}
        for label, users in (("%d accounts" % count, lambda i: i * 5000 // count),
                             ("%d accounts" % few, lambda i: (i % few) * 5000 // few)):
            setup = os.path.join(workdir, "setup.txt")
            with open(setup, "wb") as f:
                for i, p in enumerate(paths):
                    f.write(("Fname: %s\r\nSecurity: D:(A;;FA;;;Well-Known-Sid_SY)"
                             "(A;;0x1200a9;;;Well-Known-Sid_S-1-22-1-%d)\r\n"
                             % (p, 70000 + users(i))).encode())
            subprocess.run([tools["aclferry"], setup, "-a"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=True)
            record = os.path.join(workdir, "record.txt")

            def fresh_record():
                if os.path.exists(record):
                    os.unlink(record)

            def check_capture(errfile, users=users):
                check_captured(errfile, "aclferry -c", len(expected_names))
                check_record(record, expected_names)
                secs = record_lines(record)[1::2]
                for i in (0, count // 2, count - 1):
                    if b"acctu%04d" % users(i) not in secs[i]:
                        raise BenchFailure("%s: recorded %r" % (paths[i], secs[i]))

            def reset():
                remove_attr(paths, "security.NTACL")

            cap = m.run("aclferry -c, " + label, [tools["aclferry"], flist, "-c", record],
                        reset=fresh_record, check=check_capture)
            sample = [paths[0], paths[count // 2], paths[-1]]
            before = {p: read_dacl(tools, p) for p in sample}

            def check_restore(errfile):
                check_restore_messages(errfile, record)
                check_dacls(tools, before)

            res = m.run("aclferry -a, " + label, [tools["aclferry"], record, "-a"], reset=reset,
                        check=check_restore)
            rows[label] = (cap, res)
            os.unlink(setup)
        many, less = rows["%d accounts" % count], rows["%d accounts" % few]
        lines = ["### Cost per distinct account (%d files on tmpfs, 5,000 more users in "
                 "/etc/passwd), min of %d runs" % (count, opts.reps), "",
                 "| command | CPU (s) | wall (s) | openat | read |", "|---|---:|---:|---:|---:|"]
        for row in m.rows:
            lines.append("| %s | %.3f | %.3f | %d | %d |" % (
                row["label"], row["cpu"], row["seconds"], row["per_call"].get("openat", 0),
                row["per_call"].get("read", 0)))
        lines.append("")
        extra = count - few
        lines.append("| per distinct account | CPU µs | target |")
        lines.append("|---|---:|---:|")
        lines.append("| capture | %.1f | ≤ 20 |" % ((many[0]["cpu"] - less[0]["cpu"]) / extra * 1e6))
        lines.append("| restore | %.1f | ≤ 20 |" % ((many[1]["cpu"] - less[1]["cpu"]) / extra * 1e6))
        lines.append("")
        return "\n".join(lines)
    finally:
        subprocess.run(["umount", "/etc"], check=False)
        subprocess.run(["umount", workdir], check=False)


# ---- long lists ----

def time_v(cmd, workdir, stderr):
    """Runs cmd once under /usr/bin/time -v: wall seconds, CPU seconds, peak RSS in MiB."""
    out = os.path.join(workdir, "time.txt")
    subprocess.run(["/usr/bin/time", "-v", "-o", out] + cmd, stdout=subprocess.DEVNULL,
                   stderr=stderr, check=True)
    with open(out) as f:
        text = f.read()
    wall = text.split("Elapsed (wall clock) time (h:mm:ss or m:ss): ")[1].split()[0]
    seconds = 0.0
    for part in wall.split(":"):
        seconds = seconds * 60 + float(part)
    cpu = (float(re.search(r"User time \(seconds\): ([\d.]+)", text).group(1))
           + float(re.search(r"System time \(seconds\): ([\d.]+)", text).group(1)))
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1)) / 1024.0
    return seconds, cpu, rss


def bench_list(sizes, tools, base):
    """Capture of very long lists: entries that name no file, with 1,000 real
    files listed twice each among them. The record must be byte for byte the
    record of the 1,000 files alone (a list that is sorted in memory)."""
    workdir = tempfile.mkdtemp(prefix="list-", dir=base)
    aclferry = tools["aclferry"]
    real_dir = os.path.join(workdir, "real")
    os.makedirs(real_dir)
    real = []
    for i in range(1000):
        p = os.path.join(real_dir, "r%04d" % i)
        with open(p, "wb"):
            pass
        os.chown(p, FIRST_ID + i % USERS, FIRST_ID + i % GROUPS)
        real.append(p.encode())
    small = os.path.join(workdir, "small.txt")
    with open(small, "wb") as f:
        f.write(b"\r".join(reversed(real)) + b"\r")
    expected_record = os.path.join(workdir, "expected.txt")
    subprocess.run([aclferry, small, "-c", expected_record], check=True)
    with open(expected_record, "rb") as f:
        expected = f.read()
    if expected.count(b"\r\nSecurity: ") != len(real):
        raise BenchFailure("the 1,000 files were not all captured")

    lines = ["### Capture of long lists (entries that name no file; 1,000 real files "
             "listed twice each among them), one run each", "",
             "| entries | list (MiB) | time (s) | µs/entry | CPU (s) | peak RSS (MiB) |",
             "|---:|---:|---:|---:|---:|---:|"]
    for n in sizes:
        out_dir = os.path.join(workdir, "out")
        os.makedirs(out_dir)
        flist = os.path.join(workdir, "list.txt")
        step = max(1, n // (2 * len(real)))
        # A scattered order: i -> i * a prime (coprime to n) mod n.
        with open(flist, "wb") as f:
            batch = []
            k = 0
            for i in range(n):
                j = (i * 2654435761) % n
                if i % step == 0 and k < 2 * len(real):
                    batch.append(real[(k * 7919) % len(real)])
                    k += 1
                else:
                    batch.append(b"/srv/none/d%06d/file-%08d.dat" % (j // 10, j))
                if len(batch) >= 100000:
                    f.write(b"\r".join(batch) + b"\r")
                    batch = []
            if batch:
                f.write(b"\r".join(batch) + b"\r")
        size_mib = os.path.getsize(flist) / 1048576.0
        record = os.path.join(out_dir, "record.txt")
        log("== list of %d entries (%.0f MiB)" % (n, size_mib))
        errfile = os.path.join(workdir, "stderr.txt")
        with open(errfile, "wb") as err:
            wall, cpu, rss = time_v([aclferry, flist, "-c", record], workdir, err)
        check_captured(errfile, "aclferry -c (long list)", len(real))
        with open(record, "rb") as f:
            if f.read() != expected:
                raise BenchFailure("the record of the %d-entry list differs from the record "
                                   "of its files sorted in memory" % n)
        if os.listdir(out_dir) != ["record.txt"]:
            raise BenchFailure("files left next to the record: %r" % os.listdir(out_dir))
        log("  %8.3f s  (cpu %.3f s), peak %.1f MiB" % (wall, cpu, rss))
        lines.append("| %d | %.0f | %.2f | %.2f | %.2f | %.1f |"
                     % (n, size_mib, wall, wall / n * 1e6, cpu, rss))
        shutil.rmtree(out_dir)
        os.unlink(flist)
    shutil.rmtree(workdir)
    lines.append("")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("sizes", nargs="*", type=int, default=[10000, 100000])
    ap.add_argument("--reps", type=int, default=int(os.environ.get("BENCH_REPS", "3")))
    ap.add_argument("--aclferry", required=True)
    ap.add_argument("--aclferry-dacl", required=True)
    ap.add_argument("--minread", required=True)
    ap.add_argument("--tree", default=os.environ.get("BENCH_TREE", "share,old"),
                    help="comma-separated: share (like a department share), old (10%% with DACLs)")
    ap.add_argument("--fs", default=os.environ.get("BENCH_FS", "tmpfs,ext4"),
                    help="comma-separated: tmpfs (private), ext4 (a fresh image for each tree), "
                         "disk (a folder in /tmp)")
    ap.add_argument("--aged", type=int, default=int(os.environ.get("BENCH_AGED", "10")),
                    help="on ext4, restore again after this many earlier restores (0: not)")
    ap.add_argument("--accounts", type=int, default=int(os.environ.get("BENCH_ACCOUNTS", "4000")),
                    help="files (and distinct accounts) of the per-account case (0: none)")
    ap.add_argument("--one-core", type=int, default=int(os.environ.get("BENCH_ONE_CORE", "1")),
                    help="1: also time the tool pinned to one core")
    ap.add_argument("--perf", type=int, default=int(os.environ.get("BENCH_PERF", "0")),
                    help="1: profile one restore of each case with perf record -g")
    ap.add_argument("--list", default=os.environ.get("BENCH_LIST", "1000000,2500000,5000000"),
                    help="comma-separated lengths of the long-list capture; 0 for none")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench: run as root (security.NTACL, chown, mounts and a private /etc need it)")
    enter_private_etc()
    base = tempfile.mkdtemp(prefix="aclferry-bench-")
    summary = []
    try:
        private_etc(base, "etc")
        tools = {"aclferry": os.path.abspath(args.aclferry),
                 "aclferry-dacl": os.path.abspath(args.aclferry_dacl),
                 "minread": os.path.abspath(args.minread)}
        print("machine: %s CPUs, kernel %s, /tmp on %s; %s; %s" % (
            os.cpu_count(), os.uname().release,
            subprocess.run(["sh", "-c", "df -T %s | tail -1 | awk '{print $2}'" % base],
                           capture_output=True, text=True).stdout.strip(),
            subprocess.run(["getfacl", "--version"], capture_output=True,
                           text=True).stdout.strip(),
            subprocess.run(["getfattr", "--version"], capture_output=True,
                           text=True).stdout.strip()), flush=True)
        print("", flush=True)
        for tree in [t for t in args.tree.split(",") if t]:
            if tree not in ("share", "old"):
                sys.exit("bench: unknown tree %s" % tree)
            for n in args.sizes:
                for kind in [k for k in args.fs.split(",") if k]:
                    fs = FileSystem(kind, base, n)
                    try:
                        text, result = bench_case(tree, n, tools, args, fs.dir, kind + fs.note)
                    finally:
                        fs.close()
                    print(text, flush=True)
                    summary.append((tree, n, kind, result))
        per_entry = {}
        for tree, n, kind, result in summary:
            per_entry[(tree, n, kind)] = result
        rows = []
        for (tree, n, kind), result in per_entry.items():
            if kind != "ext4" or (tree, n, "tmpfs") not in per_entry:
                continue
            tmpfs_us = per_entry[(tree, n, "tmpfs")]["restore_us"]
            aged = result["aged_us"]
            rows.append("| %s, %d files | %.1f | %.1f | %.2f | %s | %s | ≤ 2 |" % (
                tree, n, tmpfs_us, result["restore_us"], result["restore_us"] / tmpfs_us,
                "%.1f" % aged if aged is not None else "",
                "%.2f" % (aged / tmpfs_us) if aged is not None else ""))
        if rows:
            print("### Restore on ext4 against tmpfs (CPU µs per entry)\n", flush=True)
            print("| case | tmpfs | ext4, fresh | ratio | ext4, after %d runs | ratio | target |"
                  % args.aged, flush=True)
            print("|---|---:|---:|---:|---:|---:|---:|", flush=True)
            print("\n".join(rows) + "\n", flush=True)
        if args.accounts > 0:
            print(bench_accounts(args.accounts, tools, args, base), flush=True)
        list_sizes = [int(n) for n in args.list.split(",") if n and int(n) > 0]
        if list_sizes:
            print(bench_list(list_sizes, tools, base), flush=True)
    except BenchFailure as e:
        sys.exit("bench: FAILED: %s" % e)
    finally:
        subprocess.run(["umount", "/etc"], check=False)
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
