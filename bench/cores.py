#!/usr/bin/env python3
"""Capture and restore on one processor against every processor the process
may run on, on the share-like tree (sharetree.py), on a private tmpfs and on a
fresh ext4 image.

    python3 bench/cores.py --aclferry BUILD/aclferry --aclferry-dacl build/native/aclferry-dacl \\
        [--fs tmpfs,ext4] [--reps 3] [--cpu 0] [FILES]

FILES (default 100,000; 20,000 for a smoke check) is the number of files of
the share; with its folders that is about 1.12 times as many entries.
--aclferry is the build to measure (the share's DACLs are set with it too);
--aclferry-dacl reads DACLs back for the checks.

For each file system: the tree is built, its cache warmed, and then, --reps
times, pair by pair (the order within a pair alternating), one capture
pinned to one processor (`taskset -c CPU`) and one on every processor of this
process's affinity mask; then the same for restore (every ACL reset before
each run, so that every run really writes). Reported per command: the best
wall time and the best CPU time (user + system of the tool itself, from
wait4) of each side, their peak RSS, and the ratio wall(all)/wall(one) of
the best runs and pair by pair.

Every run is checked, so that no figure comes from a wrong run
(`cores: FAILED: ...`, exit status 1): a capture writes the same record
file, standard output and standard error as the first run on one processor
(and the record names every entry); a restore writes the same standard
output and standard error as the first restore on one processor (the echo
of every record line and its count line, nothing else), and leaves the tree
in the same state (every extended attribute, mode and owner of every entry).

Root (security.NTACL, chown and mounts): a private /etc and mounts in its
own mount namespace, as bench.py.
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402
from bench import BenchFailure, log  # noqa: E402


class Run:
    """One run of the tool: wall seconds, CPU seconds (user and system time),
    peak RSS in MiB, and the bytes of its two streams.

    The tool is started by /usr/bin/time, which reports its peak RSS: a
    process forked from this script would count this script's memory as its
    own peak. CPU time is what wait4 gives for that process and the tool it
    waited for (/usr/bin/time's own share is a few hundred microseconds)."""

    def __init__(self, cmd, workdir):
        out = os.path.join(workdir, "run-stdout")
        err = os.path.join(workdir, "run-stderr")
        rss = os.path.join(workdir, "run-rss")
        with open(out, "wb") as fo, open(err, "wb") as fe:
            start = time.perf_counter()
            p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss] + cmd,
                                 stdin=subprocess.DEVNULL, stdout=fo, stderr=fe)
            _, status, usage = os.wait4(p.pid, 0)
            self.wall = time.perf_counter() - start
        p.returncode = os.waitstatus_to_exitcode(status)
        self.cpu = usage.ru_utime + usage.ru_stime
        with open(rss) as f:
            self.rss = int(f.read().split()[-1]) / 1024.0
        with open(out, "rb") as f:
            self.out = f.read()
        with open(err, "rb") as f:
            self.err = f.read()
        if p.returncode != 0:
            raise BenchFailure("%r exited with %d: %r" % (cmd, p.returncode, self.err[-300:]))


def tree_state(root):
    """A digest of every entry's extended attributes (getfattr's hex dump),
    mode and owner: two trees in the same state give the same digest."""
    h = hashlib.sha256()
    dump = subprocess.run(["getfattr", "-R", "-P", "-d", "-m", "-", "-e", "hex",
                           "--absolute-names", root], capture_output=True, check=True).stdout
    h.update(dump)
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in [""] + sorted(files):
            p = os.path.join(folder, name) if name else folder
            st = os.lstat(p)
            h.update(b"%s %o %d %d\n" % (p.encode(), st.st_mode, st.st_uid, st.st_gid))
    return h.hexdigest(), dump.count(b"\nsecurity.NTACL=0x")


def best(runs):
    return (min(r.wall for r in runs), min(r.cpu for r in runs), max(r.rss for r in runs))


def measure(label, one_cmd, all_cmd, reps, workdir, reset, check):
    """reps pairs of runs, one processor and all of them, the order within a
    pair alternating; check(run) after each. Returns (one runs, all runs)."""
    ones, alls = [], []
    for i in range(reps):
        pair = [("one", one_cmd), ("all", all_cmd)]
        if i % 2:
            pair.reverse()
        for side, cmd in pair:
            reset()
            run = Run(cmd, workdir)
            check(run)
            (ones if side == "one" else alls).append(run)
            log("  %-8s %-4s %8.3f s  (cpu %.3f s, peak %.1f MiB)"
                % (label, side, run.wall, run.cpu, run.rss))
    return ones, alls


def case(files, kind, base, tools, opts):
    fs = bench.FileSystem(kind, base, files)
    try:
        workdir = tempfile.mkdtemp(prefix="cores-", dir=fs.dir)
        root = os.path.join(workdir, "tree")
        log("== share tree, %d files on %s%s: building the tree" % (files, kind, fs.note))
        paths, _ = bench.build_share_tree(root, files, tools, workdir)
        n = len(paths)
        listing = os.path.join(workdir, "list.txt")
        with open(listing, "wb") as f:
            f.write(b"".join(p.encode() + b"\r" for p in paths))
        record = os.path.join(workdir, "record.txt")
        aclferry = tools["aclferry"]
        pin = ["taskset", "-c", str(opts.cpu)]
        subprocess.run(["getfattr", "-R", "-d", "-m", "-", root], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

        # Capture: the first run on one processor is the reference.
        expected_names = sorted(p.encode() for p in paths)
        reference = {}

        def fresh_record():
            if os.path.exists(record):
                os.unlink(record)

        def check_capture(run):
            with open(record, "rb") as f:
                data = f.read()
            got = (data, run.out, run.err)
            if not reference:
                bench.check_captured(os.path.join(workdir, "run-stderr"), "aclferry -c", n)
                bench.check_record(record, expected_names)
                reference["capture"] = got
            elif got != reference["capture"]:
                which = [name for name, a, b in zip(("record file", "standard output",
                                                     "standard error"), got, reference["capture"])
                         if a != b]
                raise BenchFailure("a capture wrote another %s than the first one on one "
                                   "processor" % " and ".join(which))

        log("-- capture")
        fresh_record()
        cap = measure("capture", pin + [aclferry, listing, "-c", record],
                      [aclferry, listing, "-c", record], opts.reps, workdir, fresh_record,
                      check_capture)
        # The record of the last capture (the same bytes as every other) is
        # what the restores read.

        # Restore: every ACL reset before each run; the first run on one
        # processor is the reference for the streams and the end state.
        def reset():
            bench.remove_attr(paths, "security.NTACL")
            subprocess.run(["setfacl", "-R", "-b", "-k", root], check=True)

        def check_restore(run):
            state, stored = tree_state(root)
            if not reference.get("restore"):
                if run.out:
                    raise BenchFailure("restore wrote to standard output: %r" % run.out[:300])
                bench.check_restore_messages(os.path.join(workdir, "run-stderr"), record)
                if stored != n:
                    raise BenchFailure("after restore %d of %d entries hold security.NTACL"
                                       % (stored, n))
                reference["restore"] = (run.out, run.err, state)
            elif (run.out, run.err, state) != reference["restore"]:
                which = [name for name, a, b in zip(("standard output", "standard error",
                                                     "end state of the tree"),
                                                    (run.out, run.err, state),
                                                    reference["restore"]) if a != b]
                raise BenchFailure("a restore gave another %s than the first one on one "
                                   "processor" % " and ".join(which))

        log("-- restore (ACLs reset before every run)")
        res = measure("restore", pin + [aclferry, record, "-a"], [aclferry, record, "-a"],
                      opts.reps, workdir, reset, check_restore)
        shutil.rmtree(workdir)
        return n, fs.note, cap, res
    finally:
        fs.close()


def table(files, kind, note, n, rows, reps, cpus, cpu):
    lines = ["### share tree, %d files on %s%s (%d entries), best of %d, pair by pair"
             % (files, kind, note, n, reps), "",
             "One processor: `taskset -c %d`; all: the %d processors of the affinity mask (%s)."
             % (cpu, len(cpus), ",".join(str(c) for c in cpus)), "",
             "| command | wall, one (s) | wall, all (s) | CPU, one (s) | CPU, all (s) "
             "| peak RSS one / all (MiB) | wall all / one | pair by pair (min–max) | target |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for name, (ones, alls) in rows:
        w1, c1, r1 = best(ones)
        wa, ca, ra = best(alls)
        pairs = sorted(a.wall / o.wall for o, a in zip(ones, alls))
        lines.append("| %s | %.3f | %.3f | %.3f | %.3f | %.1f / %.1f | %.2f | %.2f–%.2f "
                     "| ≤ 0.6 |" % (name, w1, wa, c1, ca, r1, ra, wa / w1, pairs[0], pairs[-1]))
    lines.append("")
    lines.append("µs per entry (wall, one → all): " + ", ".join(
        "%s %.1f → %.1f" % (name, best(ones)[0] / n * 1e6, best(alls)[0] / n * 1e6)
        for name, (ones, alls) in rows))
    lines.append("")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("files", nargs="?", type=int, default=100000)
    ap.add_argument("--aclferry", required=True, help="the build to measure")
    ap.add_argument("--aclferry-dacl", required=True)
    ap.add_argument("--fs", default="tmpfs,ext4", help="comma-separated: tmpfs, ext4, disk")
    ap.add_argument("--reps", type=int, default=3, help="pairs of runs of each command")
    ap.add_argument("--cpu", type=int, default=None,
                    help="the processor of the pinned runs (default: the first of the mask)")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("cores: run as root (security.NTACL, chown, mounts and a private /etc need it)")
    for tool, package in (("taskset", "util-linux"), ("/usr/bin/time", "time"),
                          ("getfattr", "attr"), ("setfacl", "acl")):
        if shutil.which(tool) is None:
            sys.exit("cores: %s (%s) is needed" % (tool, package))
    cpus = sorted(os.sched_getaffinity(0))
    if args.cpu is None:
        args.cpu = cpus[0]
    bench.enter_private_etc()
    base = tempfile.mkdtemp(prefix="aclferry-cores-")
    try:
        bench.private_etc(base, "etc")
        tools = {"aclferry": os.path.abspath(args.aclferry),
                 "aclferry-dacl": os.path.abspath(args.aclferry_dacl)}
        print("machine: %d processors online, %d in this process's mask; kernel %s; %s"
              % (os.cpu_count(), len(cpus), os.uname().release, tools["aclferry"]), flush=True)
        print("", flush=True)
        for kind in [k for k in args.fs.split(",") if k]:
            n, note, cap, res = case(args.files, kind, base, tools, args)
            print(table(args.files, kind, note, n, (("capture", cap), ("restore", res)),
                        args.reps, cpus, args.cpu), flush=True)
    except BenchFailure as e:
        sys.exit("cores: FAILED: %s" % e)
    finally:
        subprocess.run(["umount", "/etc"], check=False)
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
