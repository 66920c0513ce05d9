#!/usr/bin/env python3
"""Requests to winbindd during a restore on a Samba server, as root.

Starts a private standalone server (tests/e2e/samba_server.py: its own mount
and network namespace, a tmpfs on /run/samba, loopback only) with the users
alice and bob and the mapped group projects, restores N files whose DACLs all
name those three accounts, under strace, and counts the requests written to
winbindd (each is one fixed-size struct write). They stay the same whatever N
is: each distinct account is asked once per run.

    python3 bench/winbind_lookups.py --aclferry build/native/aclferry [--files 1000 10000]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "tests", "e2e", "samba_server.py")
LINE = "D:(A;;FA;;;alice)(D;;FW;;;bob)(A;;FR;;;projects)(A;;FR;;;Well-Known-Sid_WD)"


def measure(aclferry, n):
    base = tempfile.mkdtemp(prefix="aclferry-wb-bench-")
    os.chmod(base, 0o755)
    try:
        share = os.path.join(base, "share")
        os.makedirs(share)
        with open(os.path.join(base, "rec.txt"), "w") as f:
            for i in range(n):
                p = os.path.join(share, "f%d" % i)
                open(p, "w").close()
                f.write("Fname: %s\r\nSecurity: %s\r\n" % (p, LINE))
        trace = os.path.join(base, "trace")
        plan = {"dir": os.path.join(base, "srv"), "share": share, "name": "BENCH1",
                "workgroup": "WGB", "users": [["alice", 2001, ["projects"]], ["bob", 2002, []]],
                "groups": [["projects", 3003]], "groupmaps": ["projects"],
                "steps": [["sh", ["strace", "-f", "-o", trace, "-e", "trace=write", aclferry,
                                  os.path.join(base, "rec.txt"), "-a"]]]}
        with open(os.path.join(base, "plan.json"), "w") as f:
            json.dump(plan, f)
        out = subprocess.run(["unshare", "-m", "-n", "-p", "-f", sys.executable, SERVER,
                              os.path.join(base, "plan.json")], stdout=subprocess.PIPE,
                             check=True).stdout.decode()
        rc = json.loads(out.splitlines()[-1])[0][0]
        sizes = {}
        with open(trace) as f:
            for line in f:
                if " write(" in line:
                    size = line.rsplit("=", 1)[-1].strip()
                    sizes[size] = sizes.get(size, 0) + 1
        # The request struct is the largest write that is not per file.
        requests = max((int(s), c) for s, c in sizes.items() if s.isdigit() and c < n)
        return rc, requests
    finally:
        shutil.rmtree(base, True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--aclferry", required=True)
    ap.add_argument("--files", type=int, nargs="*", default=[1000, 10000])
    args = ap.parse_args()
    for n in args.files:
        rc, (size, count) = measure(os.path.abspath(args.aclferry), n)
        print("files %6d: restore exit %d, %d requests to winbindd (%d-byte writes), "
              "3 distinct accounts" % (n, rc, count, size))


if __name__ == "__main__":
    main()
