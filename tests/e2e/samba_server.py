"""A standalone Samba server started privately, for the end-to-end tests: run as
`unshare -m -n -p -f python3 samba_server.py <plan.json>` it bind-mounts a copy of
/etc over /etc (whose account files hold the system's accounts and the plan's,
none of the machine's people: harness.private_accounts), mounts a tmpfs on /run/samba (where libwbclient looks for
winbindd), brings loopback up (nothing binds to any other address), makes the
plan's users and groups, starts smbd and (unless told not to) winbindd with
every directory in the plan's folder, runs the plan's steps and prints a JSON
list of their results. The servers stop when the plan ends: as the first
process of its own PID namespace (-p -f), its end takes every daemon Samba
started (samba-dcerpcd and its workers too) with it.

A step is [kind, ...]:
  ["sh", argv]                     any command; its return code and output
  ["as", user, argv]               a command as a Unix user
  ["smbcacls", path, args]         smbcacls //127.0.0.1/share/<path> as root
  ["get", user, path]              smbclient: read <path> as user
  ["put", user, path]              smbclient: write <path> as user
"""

import json
import os
import pwd
import shutil
import subprocess
import sys
import time

from harness import private_accounts

PASSWORD = "Secret-1"


def run(argv, **kw):
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60, **kw)
    return [p.returncode, p.stdout.decode("utf-8", "replace")]


def must(argv, **kw):
    rc, out = run(argv, **kw)
    if rc != 0:
        raise SystemExit("%r failed (%d): %s" % (argv, rc, out))
    return out


def setup(plan):
    root = plan["dir"]
    etc = os.path.join(root, "etc")
    shutil.copytree("/etc", etc, symlinks=True)
    private_accounts(etc, [u[0] for u in plan.get("users", [])] +
                     [g[0] for g in plan.get("groups", [])])
    must(["mount", "--bind", etc, "/etc"])
    os.makedirs("/run/samba", exist_ok=True)
    must(["mount", "-t", "tmpfs", "tmpfs", "/run/samba"])
    must(["ip", "link", "set", "lo", "up"])
    dirs = {}
    for name in ("private", "lock", "state", "cache", "pid", "ncalrpc", "log"):
        dirs[name] = os.path.join(root, name)
        os.makedirs(dirs[name], exist_ok=True)
    os.makedirs("/run/samba/winbindd", exist_ok=True)
    share = plan["share"]
    os.makedirs(share, exist_ok=True)
    os.chmod(share, 0o777)
    conf = os.path.join(root, "smb.conf")
    with open(conf, "w") as f:
        f.write("""[global]
  netbios name = %(name)s
  workgroup = %(workgroup)s
  server role = standalone server
  private dir = %(private)s
  lock directory = %(lock)s
  state directory = %(state)s
  cache directory = %(cache)s
  pid directory = %(pid)s
  ncalrpc dir = %(ncalrpc)s
  winbindd socket directory = /run/samba/winbindd
  log file = %(log)s/log.%%m
  interfaces = 127.0.0.1
  bind interfaces only = yes
  smb ports = 445
  passdb backend = tdbsam
  vfs objects = acl_xattr
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
  idmap config * : backend = tdb
  idmap config * : range = 100000-199999
[share]
  path = %(share)s
  read only = no
""" % dict(dirs, name=plan["name"], workgroup=plan["workgroup"], share=share))
    for name, gid in plan.get("groups", []):
        must(["groupadd", "-g", str(gid), name])
    for name, uid, groups in plan.get("users", []):
        argv = ["useradd", "-M", "-N", "-u", str(uid)]
        if groups:
            argv += ["-G", ",".join(groups)]
        must(argv + [name])
        must(["smbpasswd", "-c", conf, "-s", "-a", name],
             input=("%s\n%s\n" % (PASSWORD, PASSWORD)).encode())
    must(["smbpasswd", "-c", conf, "-s", "-a", "root"],
         input=("%s\n%s\n" % (PASSWORD, PASSWORD)).encode())
    if plan.get("domain_sid"):
        must(["net", "-s", conf, "setlocalsid", plan["domain_sid"]])
    for group in plan.get("groupmaps", []):
        must(["net", "-s", conf, "groupmap", "add", "ntgroup=" + group, "unixgroup=" + group,
              "type=domain"])
    return conf


def start(conf, plan):
    daemons = [["smbd", "-D", "-s", conf]]
    if plan.get("winbindd", True):
        daemons.append(["winbindd", "-D", "-s", conf])
    for argv in daemons:
        must(argv)
    deadline = time.time() + 20
    while time.time() < deadline:
        ok = run(["smbclient", "-L", "//127.0.0.1", "-N", "-s", conf])[0] == 0 or \
            run(["smbclient", "//127.0.0.1/share", "-U", "root%" + PASSWORD, "-s", conf,
                 "-c", "ls"])[0] == 0
        if plan.get("winbindd", True):
            ok = ok and run(["wbinfo", "-p"])[0] == 0
        if ok:
            return
        time.sleep(0.2)
    raise SystemExit("the server did not start")


def stop(plan):
    for name in ("smbd", "winbindd"):
        pidfile = os.path.join(plan["dir"], "pid", name + ".pid")
        try:
            with open(pidfile) as f:
                pid = int(f.read().strip())
            os.kill(pid, 15)
        except (OSError, ValueError):
            pass


def step(conf, s):
    kind = s[0]
    if kind == "sh":
        return run(s[1])
    if kind == "as":
        gid = pwd.getpwnam(s[1]).pw_gid
        return run(["setpriv", "--reuid", s[1], "--regid", str(gid), "--init-groups"] + s[2])
    if kind == "smbcacls":
        return run(["smbcacls", "-s", conf, "-U", "root%" + PASSWORD, "//127.0.0.1/share",
                    s[1]] + s[2])
    if kind in ("get", "put"):
        user, path = s[1], s[2]
        local = "/dev/null" if kind == "get" else "/etc/hostname"
        cmd = ("get \"%s\" %s" if kind == "get" else "put %s \"%s\"")
        cmd = cmd % ((path, local) if kind == "get" else (local, path))
        rc, out = run(["smbclient", "-s", conf, "//127.0.0.1/share", "-U",
                       "%s%%%s" % (user, PASSWORD), "-c", cmd])
        return [0 if rc == 0 and "NT_STATUS" not in out else 1, out]
    raise SystemExit("unknown step %r" % kind)


def main():
    with open(sys.argv[1]) as f:
        plan = json.load(f)
    conf = setup(plan)
    results = []
    try:
        start(conf, plan)
        for s in plan["steps"]:
            results.append(step(conf, s))
    finally:
        stop(plan)
    print(json.dumps(results))


if __name__ == "__main__":
    main()
