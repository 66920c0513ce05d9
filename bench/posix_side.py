#!/usr/bin/env python3
"""Cost of the POSIX side of a restore, on tmpfs, as root.

Restores N files three ways and prints the best wall time of BENCH_REPS runs:
  floor   the security.NTACL writes alone (one setxattr per file, from Python,
          of the value the tool stores): the least any restore can cost;
  ntacl   aclferry -a of a DACL that names no uid or gid (BUILTIN and SYSTEM),
          so only security.NTACL is written;
  posix   aclferry -a of a DACL of Unix users and groups and Everyone, so the
          access ACL (and so the mode) is written too.
(That lookups happen once per distinct account is shown by the unit tests
RestoreTest.OneLookupPerAccountAndOneConversionPerDacl and
PosixSideWrites.SidsMapThroughTheAccountSource.)

    python3 bench/posix_side.py --aclferry build/native/aclferry [--files 10000]
"""

import argparse
import os
import subprocess
import tempfile
import time

POSIX_LINE = "D:P(A;;FA;;;Well-Known-Sid_S-1-22-1-0)(A;;FR;;;Well-Known-Sid_S-1-22-2-0)" \
             "(A;;FR;;;Well-Known-Sid_S-1-22-1-2003)(A;;FX;;;Well-Known-Sid_WD)"
NTACL_LINE = "D:P(A;;FA;;;Well-Known-Sid_BA)(A;;FR;;;Well-Known-Sid_SY)"


def make_tree(root, n):
    os.makedirs(root)
    paths = []
    for i in range(n):
        p = os.path.join(root, "f%06d" % i)
        with open(p, "wb"):
            pass
        paths.append(p)
    return paths


def record(paths, line):
    return "".join("Fname: %s\r\nSecurity: %s\r\n" % (p, line) for p in paths).encode()


def timed(fn, reps):
    best = None
    for _ in range(reps):
        t = time.perf_counter()
        fn()
        t = time.perf_counter() - t
        best = t if best is None else min(best, t)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--aclferry", required=True)
    ap.add_argument("--files", type=int, default=10000)
    args = ap.parse_args()
    reps = int(os.environ.get("BENCH_REPS", "3"))
    work = tempfile.mkdtemp(prefix="aclferry-posix-bench-")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512m", "tmpfs", work], check=True)
    try:
        paths = make_tree(os.path.join(work, "t"), args.files)
        rec_posix = os.path.join(work, "posix.txt")
        rec_ntacl = os.path.join(work, "ntacl.txt")
        with open(rec_posix, "wb") as f:
            f.write(record(paths, POSIX_LINE))
        with open(rec_ntacl, "wb") as f:
            f.write(record(paths, NTACL_LINE))

        def restore(rec):
            subprocess.run([args.aclferry, rec, "-a"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=True)

        restore(rec_posix)
        value = os.getxattr(paths[0], "security.NTACL")

        def floor():
            for p in paths:
                os.setxattr(p, "security.NTACL", value)

        t_floor = timed(floor, reps)
        t_ntacl = timed(lambda: restore(rec_ntacl), reps)
        t_posix = timed(lambda: restore(rec_posix), reps)
        n = args.files
        print("files: %d (tmpfs), best of %d" % (n, reps))
        print("floor  security.NTACL setxattr only: %.3f s (%.1f us/file)" % (t_floor, 1e6 * t_floor / n))
        print("ntacl  restore, no POSIX side:       %.3f s (%.1f us/file)" % (t_ntacl, 1e6 * t_ntacl / n))
        print("posix  restore with the POSIX side:  %.3f s (%.1f us/file)" % (t_posix, 1e6 * t_posix / n))
        print("posix / ntacl: %.2f   posix / floor: %.2f" % (t_posix / t_ntacl, t_posix / t_floor))
    finally:
        subprocess.run(["umount", work], check=False)
        os.rmdir(work)


if __name__ == "__main__":
    main()
