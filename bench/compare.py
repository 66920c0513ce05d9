#!/usr/bin/env python3
"""Restore and capture with two builds of the tool, side by side, on the
bench's trees: one tree per file system, one record captured once, then for
each build the system calls of one restore and one capture (strace -c -f),
timed restores in turn (before, after, before, ...) with the ACLs reset
before each, as bench.py resets them, and timed captures in turn. Prints CPU
microseconds per entry and the ratio after/before pair by pair. With
--one-core both builds run pinned to one processor (taskset -c 0).

    python3 bench/compare.py --before OLD/aclferry --after build/native/aclferry \\
        --aclferry-dacl build/native/aclferry-dacl [--tree share] [--fs tmpfs,ext4] [--reps 7] \\
        [--one-core] 10000

Root (like bench.py: private /etc and mounts in its own mount namespace).
"""

import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402


def cpu_of(cmd, reset):
    reset()
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(cmd, stderr=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def calls_text(total, per, n):
    top = sorted(per.items(), key=lambda kv: -kv[1])[:8]
    return "%.2f: %s" % (total / n, ", ".join("%s %.2f" % (k, v / n) for k, v in top))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("files", type=int)
    ap.add_argument("--before", required=True)
    ap.add_argument("--after", required=True)
    ap.add_argument("--aclferry-dacl", required=True)
    ap.add_argument("--tree", default="share", choices=("share", "old"))
    ap.add_argument("--fs", default="tmpfs,ext4")
    ap.add_argument("--reps", type=int, default=7)
    ap.add_argument("--one-core", action="store_true", help="run both builds on one processor")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("compare: run as root")
    bench.enter_private_etc()
    base = tempfile.mkdtemp(prefix="aclferry-compare-")
    try:
        bench.private_etc(base, "etc")
        builds = (("before", os.path.abspath(args.before)), ("after", os.path.abspath(args.after)))
        tools = {"aclferry": os.path.abspath(args.after),
                 "aclferry-dacl": os.path.abspath(args.aclferry_dacl)}
        for kind in [k for k in args.fs.split(",") if k]:
            fs = bench.FileSystem(kind, base, args.files)
            try:
                work = tempfile.mkdtemp(dir=fs.dir)
                root = os.path.join(work, "tree")
                if args.tree == "share":
                    paths, _ = bench.build_share_tree(root, args.files, tools, work)
                else:
                    paths, _ = bench.build_old_tree(root, args.files, tools)
                n = len(paths)
                listing = os.path.join(work, "list")
                with open(listing, "wb") as f:
                    f.write(b"\r".join(p.encode() for p in paths))
                record = os.path.join(work, "record")
                subprocess.run([args.after, listing, "-c", record], check=True,
                               stderr=subprocess.DEVNULL)

                def reset():
                    bench.remove_attr(paths, "security.NTACL")
                    subprocess.run(["setfacl", "-R", "-b", "-k", root], check=True)

                print("%s tree, %d entries on %s%s" % (args.tree, n, kind, fs.note))
                for label, binary in builds:
                    reset()
                    restore = bench.syscalls([binary, record, "-a"], work)
                    out = os.path.join(work, "capture-" + label)
                    capture = bench.syscalls([binary, listing, "-c", out], work)
                    os.unlink(out)
                    print("  %s: restore system calls per entry %s" % (label, calls_text(*restore, n)))
                    print("  %s: capture system calls per entry %s" % (label, calls_text(*capture, n)))
                pin = ["taskset", "-c", "0"] if args.one_core else []
                out = os.path.join(work, "capture")

                def no_record():
                    if os.path.exists(out):
                        os.unlink(out)

                jobs = (("restore", lambda binary: pin + [binary, record, "-a"], reset),
                        ("capture", lambda binary: pin + [binary, listing, "-c", out], no_record))
                for job, command, before_each in jobs:
                    cpus = {label: [] for label, _ in builds}
                    for _ in range(args.reps):
                        for label, binary in builds:
                            cpus[label].append(cpu_of(command(binary), before_each))
                    for label, _ in builds:
                        c = sorted(cpus[label])
                        print("  %s: %s CPU µs per entry min %.1f median %.1f"
                              % (label, job, 1e6 * c[0] / n, 1e6 * c[len(c) // 2] / n))
                    ratios = sorted(a / b for a, b in zip(cpus["after"], cpus["before"]))
                    print("  %s CPU after/before, pair by pair: min %.2f median %.2f max %.2f"
                          % (job, ratios[0], ratios[len(ratios) // 2], ratios[-1]), flush=True)
            finally:
                fs.close()
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
