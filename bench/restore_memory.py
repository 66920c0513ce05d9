#!/usr/bin/env python3
"""Peak memory of restore against the number of records and of distinct DACLs.

Restore keeps one DACL per distinct Security line (and one SID per distinct
account name); nothing is kept per record. This script restores record files
that name one file again and again, with a given number of records and of
distinct DACLs (two ACEs each: one naming a distinct Unix user by its SID
token, one Everyone), and prints the peak RSS of each run (/usr/bin/time -v)
and the bytes per distinct DACL between the two largest runs.

    python3 bench/restore_memory.py --aclferry build/native/aclferry

Run as root (restore writes security.NTACL); the file lives on a private
tmpfs.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

CASES = [  # (records, distinct DACLs)
    (40000, 30),
    (1000, 1000),
    (20000, 20000),
    (40000, 40000),
]


def peak_rss_kib(cmd):
    r = subprocess.run(["/usr/bin/time", "-v"] + cmd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True, check=False)
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr)
    if m is None:
        sys.exit("restore_memory: no peak RSS from /usr/bin/time")
    # The echo lines go to the same standard error; a failed set says so.
    if "SetNamedSecurityInfo Error" in r.stderr:
        sys.exit("restore_memory: restore failed to set a DACL")
    return int(m.group(1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--aclferry", required=True)
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("restore_memory: run as root (restore writes security.NTACL)")
    base = tempfile.mkdtemp(prefix="aclferry-memory-")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1g", "tmpfs", base], check=True)
    try:
        target = os.path.join(base, "file")
        open(target, "wb").close()
        print("| records | distinct DACLs | peak RSS (MiB) |")
        print("|---:|---:|---:|")
        results = []
        for records, distinct in CASES:
            record = os.path.join(base, "record.txt")
            with open(record, "wb") as f:
                for i in range(records):
                    uid = 100000 + i % distinct
                    f.write(("Fname: %s\r\nSecurity: D:(A;;FA;;;Well-Known-Sid_S-1-22-1-%d)"
                             "(A;;FR;;;Well-Known-Sid_WD)\r\n" % (target, uid)).encode())
            kib = peak_rss_kib([os.path.abspath(args.aclferry), record, "-a"])
            results.append((records, distinct, kib))
            print("| %d | %d | %.1f |" % (records, distinct, kib / 1024), flush=True)
        (_, d1, k1), (_, d2, k2) = results[-2], results[-1]
        print()
        print("bytes per distinct DACL: %.0f ((%d - %d) KiB / (%d - %d))"
              % ((k2 - k1) * 1024 / (d2 - d1), k2, k1, d2, d1))
    finally:
        subprocess.run(["umount", base], check=False)
        os.rmdir(base)


if __name__ == "__main__":
    main()
