#!/usr/bin/env python3
"""Capture and restore of large trees, side by side with getfacl/setfacl and
with the cost of merely reading and writing one extended attribute per entry.

Run through bench/run.sh (root: security.NTACL and chown need it). For each
tree size it builds a tree (about ten files per directory; about 10% of the
files with an explicit DACL, stored both as security.NTACL and as the matching
POSIX ACL, naming users and groups from a few dozen accounts; the rest with the
mode-bit DACL), then times, warm cache, the minimum of a few repetitions:

  capture   aclferry <list> -c <record>  |  getfacl -R -p  |  getfattr -R -d -m -
  restore   aclferry <record> -a         |  setfacl --restore  |  setfattr --restore

and, once each, peak memory (/usr/bin/time -v) and system calls (strace -c -f).
The accounts are added to a private copy of /etc, bind-mounted over /etc in a
private mount namespace, so the machine's own account files are never changed.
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

USERS = 40
GROUPS = 20
DISTINCT_DACLS = 30
FIRST_ID = 61000


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def enter_private_etc(workdir):
    """Re-runs this script in a private mount namespace with a copy of /etc
    (with the benchmark's accounts added) mounted over /etc."""
    if os.environ.get("ACLFERRY_BENCH_NS") == "1":
        return
    os.environ["ACLFERRY_BENCH_NS"] = "1"
    os.execvp("unshare", ["unshare", "-m", "--propagation", "private",
                          sys.executable] + sys.argv)


def add_accounts(workdir):
    etc = os.path.join(workdir, "etc")
    shutil.copytree("/etc", etc, symlinks=True, ignore_dangling_symlinks=True)
    with open(os.path.join(etc, "passwd"), "a") as f:
        for i in range(USERS):
            f.write("benchu%02d:x:%d:%d::/nonexistent:/usr/sbin/nologin\n"
                    % (i, FIRST_ID + i, FIRST_ID + i % GROUPS))
    with open(os.path.join(etc, "group"), "a") as f:
        for i in range(GROUPS):
            f.write("benchg%02d:x:%d:\n" % (i, FIRST_ID + i))
    subprocess.run(["mount", "--bind", etc, "/etc"], check=True)


def build_tree(root, files, tools):
    """Files in directories of about ten; returns (entries, list of paths)."""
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

    # A few dozen distinct DACLs, each made once on a template file with
    # aclferry-dacl (security.NTACL) and setfacl (the POSIX ACL of the same
    # meaning), then copied attribute by attribute onto about 10% of the files.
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
    return paths


class BenchFailure(Exception):
    """The tool's output was wrong: the figures of that run mean nothing."""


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


def check_restore_messages(errfile, record):
    """Restore echoes each record line and says nothing else."""
    with open(errfile, "rb") as f:
        err = f.read().split(b"\n")
    if err and err[-1] == b"":
        err.pop()
    echoes = [b"Line: " + l for l in record_lines(record)]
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


def shell(cmd_text):
    return ["sh", "-c", cmd_text]


class Measure:
    def __init__(self, reps, workdir, entries):
        self.reps = reps
        self.workdir = workdir
        self.entries = entries
        self.rows = []

    def run(self, label, cmd, reset=None, check=None):
        """Minimum wall time of reps runs (reset before each), then memory and
        calls. With check, each timed run's standard error goes to a file and
        check(path of that file) is called after the run: it raises
        BenchFailure when the output is wrong."""
        times = []
        cpus = []
        errfile = os.path.join(self.workdir, "stderr.txt")
        for _ in range(self.reps):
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
        if reset:
            reset()
        rss = peak_rss_mib(cmd, self.workdir)
        if reset:
            reset()
        total, per_call = syscalls(cmd, self.workdir)
        row = {"label": label, "seconds": min(times), "cpu": min(cpus), "rss": rss, "calls": total,
               "per_call": per_call}
        self.rows.append(row)
        log("  %-34s %8.3f s  (cpu %.3f s)" % (label, row["seconds"], row["cpu"]))
        return row


def remove_attr(paths, name):
    for p in paths:
        try:
            os.removexattr(p, name)
        except OSError:
            pass


def bench_size(files, tools, reps, base, fs):
    workdir = tempfile.mkdtemp(prefix="tree-%d-" % files, dir=base)
    root = os.path.join(workdir, "tree")
    log("== %d files on %s: building the tree" % (files, fs))
    paths = build_tree(root, files, tools)
    entries = len(paths)
    m = Measure(reps, workdir, entries)
    flist = os.path.join(workdir, "list.txt")
    with open(flist, "wb") as f:
        f.write(b"".join(p.encode() + b"\r" for p in paths))
    record = os.path.join(workdir, "record.txt")
    dump = os.path.join(workdir, "getfacl.txt")
    attrs = os.path.join(workdir, "ntacl.txt")
    aclferry = tools["aclferry"]

    # Warm the cache: one pass of each reader over the tree.
    subprocess.run(["getfattr", "-R", "-d", "-m", "-", root], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)

    def fresh_record():
        if os.path.exists(record):
            os.unlink(record)

    # What a correct capture writes: one record per entry, in ascending byte
    # order, every Security line naming the file's DACL.
    expected_names = sorted(p.encode() for p in paths)
    sample = random.Random(files + 1).sample(paths, min(200, len(paths)))
    before = {p: read_dacl(tools, p) for p in sample}

    def check_capture(errfile):
        check_quiet(errfile, "aclferry -c")
        check_record(record, expected_names)

    log("-- capture")
    cap = m.run("aclferry -c", [aclferry, flist, "-c", record], reset=fresh_record,
                check=check_capture)
    get = m.run("getfacl -R -p", shell("getfacl -R -p %s >%s" % (root, dump)))
    rfloor = m.run("getfattr -R -d -m - (read floor)",
                   shell("getfattr -R -d -m - %s >/dev/null" % root))
    with open(record, "rb") as f:
        data = f.read()
    recorded = data.count(b"\r\nSecurity: ")
    log("   record: %d bytes, %d records for %d entries" % (len(data), recorded, entries))

    log("-- restore (ACLs reset before every run, so every tool writes)")
    # The write floor: the attributes that restore writes (security.NTACL and
    # the POSIX ACLs that the kernel keeps), as they stand after a restore,
    # written back with setfattr.
    subprocess.run([aclferry, record, "-a"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    subprocess.run(shell("getfattr -R -d --absolute-names -e hex "
                         "-m '^(security\\.NTACL|system\\.posix_acl_(access|default))$' "
                         "%s >%s 2>/dev/null" % (root, attrs)), check=False)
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
    setf = m.run("setfacl --restore", ["setfacl", "--restore=" + dump], reset=reset_posix)
    wfloor = m.run("setfattr --restore (write floor)", ["setfattr", "--restore=" + attrs],
                   reset=reset_ntacl)
    shutil.rmtree(workdir)

    def us(row):
        return row["seconds"] / entries * 1e6

    lines = []
    lines.append("### %d files on %s (%d entries: files and directories), min of %d runs"
                 % (files, fs, entries, reps))
    lines.append("")
    lines.append("| command | time (s) | µs/entry | entries/s | CPU µs/entry | peak RSS (MiB) "
                 "| syscalls/entry |")
    lines.append("|---|---:|---:|---:|---:|---:|---:|")
    for row in m.rows:
        lines.append("| %s | %.3f | %.1f | %.0f | %.1f | %.1f | %.1f |" % (
            row["label"], row["seconds"], us(row), entries / row["seconds"],
            row["cpu"] / entries * 1e6, row["rss"], row["calls"] / entries))
    lines.append("")
    lines.append("| ratio | wall time | CPU time | target |")
    lines.append("|---|---:|---:|---:|")
    for name, a, b, target in (("capture / getfacl -R -p", cap, get, "≤ 0.60"),
                               ("capture / read floor", cap, rfloor, "≤ 3.0"),
                               ("restore / setfacl --restore", res, setf, "≤ 0.50"),
                               ("restore / write floor", res, wfloor, "≤ 2.0")):
        lines.append("| %s | %.2f | %.2f | %s |" % (name, a["seconds"] / b["seconds"],
                                                   a["cpu"] / b["cpu"], target))
    lines.append("")
    for row in (cap, res):
        top = sorted(row["per_call"].items(), key=lambda kv: -kv[1])[:10]
        lines.append("%s, system calls per entry: %s" % (row["label"], ", ".join(
            "%s %.2f" % (name, n / entries) for name, n in top)))
    lines.append("")
    return "\n".join(lines)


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
        check_quiet(errfile, "aclferry -c (long list)")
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
    ap.add_argument("--list", default=os.environ.get("BENCH_LIST", "1000000,2500000,5000000"),
                    help="comma-separated lengths of the long-list capture; 0 for none")
    ap.add_argument("--fs", default=os.environ.get("BENCH_FS", "disk,tmpfs"),
                    help="comma-separated: disk (a folder in /tmp), tmpfs (a private tmpfs)")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench: run as root (security.NTACL, chown and a private /etc need it)")
    enter_private_etc(None)
    base = tempfile.mkdtemp(prefix="aclferry-bench-")
    try:
        add_accounts(base)
        tools = {"aclferry": os.path.abspath(args.aclferry),
                 "aclferry-dacl": os.path.abspath(args.aclferry_dacl)}
        print("machine: %s CPUs, kernel %s, /tmp on %s" % (
            os.cpu_count(), os.uname().release,
            subprocess.run(["sh", "-c", "df -T %s | tail -1 | awk '{print $2}'" % base],
                           capture_output=True, text=True).stdout.strip()), flush=True)
        print("", flush=True)
        for fs in [k for k in args.fs.split(",") if k]:
            where = base
            if fs == "tmpfs":
                where = os.path.join(base, "tmpfs")
                os.mkdir(where)
                subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4g", "tmpfs", where],
                               check=True)
            elif fs != "disk":
                sys.exit("bench: unknown file system kind %s" % fs)
            for n in args.sizes:
                print(bench_size(n, tools, args.reps, where, fs), flush=True)
            if fs == "tmpfs":
                subprocess.run(["umount", where], check=True)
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
