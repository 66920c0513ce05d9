"""A Samba Active Directory domain on this machine, for the end-to-end tests.

    lab = Lab()                                      # a private network namespace
    trial = lab.domain("TRIAL.TEST", "TRIAL", "127.0.0.10")   # its DC, provisioned
    m1 = trial.member("M1", "127.0.0.11", "rid")     # member file servers, joined
    m2 = trial.member("M2", "127.0.0.12", "autorid")
    trial.accounts([["user", "alice"], ["group", "Sales"], ["add", "Sales", ["alice"]]])
    m1.run([...], user="TRIAL\\alice")               # a command inside M1, as alice
    lab.close()                                      # every process gone

Every server runs in one network namespace that holds only loopback, with an
address of its own on it, and in a mount and UTS namespace of its own (its host
name is the server's name) with:
  - a private copy of /etc bound over /etc: hosts naming every server, a
    resolv.conf naming its domain's DC, krb5.conf, nsswitch.conf with
    `passwd: files winbind` and `group: files winbind`, samba/smb.conf, and an
    ld.so.conf.d entry for winbind's NSS module, unpacked by
    scripts/install-deps.sh into build/deps/nss-winbind/ and visible nowhere
    else (the machine never has libnss-winbind installed);
  - a tmpfs on /run/samba (libwbclient knows only /run/samba/winbindd/pipe);
  - private folders on /var/lib/samba, /var/cache/samba and /var/log/samba.
The member's smb.conf lives where Samba's tools look by default, so wbinfo,
net, testparm, smbcacls and aclferry itself see the server as an administrator
would. /tmp and the build folder are the machine's: a member's share is a
folder under the lab's temporary folder, the same path inside and out.

The network namespace is held by this script run as `samba_ad.py hold <lab
folder>`, which lives until its standard input closes (close(), or the test
process dying for any reason), then kills every process it finds in its
network namespace (the mount namespaces, their tmpfs and binds go with their
last process) and removes the lab's folder.
"""

import glob
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from harness import SOURCE_DIR, Result, missing

PASSWORD = "Secret-1-ad"
HERE = os.path.dirname(os.path.abspath(__file__))
# Samba's Python modules belong to the system's interpreter.
SYSTEM_PYTHON = "/usr/bin/python3"
TOOLS = ("samba", "samba-tool", "smbd", "winbindd", "wbinfo", "net", "smbclient", "smbcacls",
         "testparm", "nsenter", "unshare", "setpriv", "ip", "ldconfig", "useradd", "groupadd")


def nss_winbind_dir():
    """The folder holding the unpacked libnss_winbind.so.2 of the installed
    winbind's version, or None."""
    p = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "winbind"],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if p.returncode != 0:
        return None
    version = p.stdout.decode().strip().replace(":", "_")
    found = glob.glob(os.path.join(SOURCE_DIR, "build", "deps", "nss-winbind", version, "**",
                                   "libnss_winbind.so.2"), recursive=True)
    return os.path.dirname(found[0]) if found else None


def check_prerequisites():
    """Raises harness.missing for whatever the lab cannot run without."""
    if os.geteuid() != 0:
        raise missing("a Samba domain in private namespaces needs root")
    for tool in TOOLS:
        if shutil.which(tool) is None:
            raise missing("%s is not installed (samba, samba-ad-provision, samba-dsdb-modules, "
                          "winbind, smbclient, util-linux, iproute2, passwd)" % tool)
    if not os.path.exists(SYSTEM_PYTHON):
        raise missing("%s (with Samba's Python modules) is not installed" % SYSTEM_PYTHON)
    if nss_winbind_dir() is None:
        raise missing("libnss_winbind.so.2 is not unpacked under build/deps/nss-winbind "
                      "(run scripts/install-deps.sh)")


def text(b):
    return b.decode("utf-8", "replace")


class Server:
    """One server's namespaces, entered through the PID of the process that
    holds them."""

    def __init__(self, lab, name, address, root):
        self.lab = lab
        self.name = name
        self.address = address
        self.root = root
        self.etc = os.path.join(root, "etc")
        self.holder = None

    def enter(self):
        return ["nsenter", "-t", str(self.holder.pid), "-m", "-u", "-n"]

    def run(self, argv, user=None, cwd=None, input=None, env=None, timeout=120):
        """Runs argv inside the server (as root, or as user: a domain account
        as `DOMAIN\\name` or a local one, with its groups as NSS gives them
        there) and returns a harness.Result with bytes out and err."""
        cmd = self.enter()
        if cwd is not None:
            cmd.append("--wd=" + cwd)
        cmd.append("--")
        if user is not None:
            cmd += ["sh", "-c", 'u=$1; shift; exec setpriv --reuid "$u" --regid "$(id -g -- "$u")"'
                    ' --init-groups -- "$@"', "sh", user]
        full_env = dict(os.environ)
        full_env.update(env or {})
        p = subprocess.run(cmd + list(argv), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           input=input.encode() if isinstance(input, str) else input,
                           stdin=None if input is not None else subprocess.DEVNULL,
                           env=full_env, timeout=timeout)
        return Result(p.returncode, p.stdout, p.stderr)

    def sh(self, argv, **kw):
        """run() that must succeed; returns standard output as text."""
        r = self.run(argv, **kw)
        if r.returncode != 0:
            raise RuntimeError("%s: %r failed (%d): %s%s" % (self.name, argv, r.returncode,
                                                             text(r.out), text(r.err)))
        return text(r.out)

    def wait_for(self, argv, what, seconds=90):
        deadline = time.time() + seconds
        while True:
            r = self.run(argv, timeout=30)
            if r.returncode == 0:
                return
            if time.time() > deadline:
                raise RuntimeError("%s: %s did not come (%r: %s%s)" % (
                    self.name, what, argv, text(r.out), text(r.err)))
            time.sleep(0.3)

    def write_etc(self, dc_address, realm):
        """The private /etc: a copy of the machine's with the lab's names,
        resolver, Kerberos realm, name service order and NSS module."""
        shutil.copytree("/etc", self.etc, symlinks=True)
        os.makedirs(os.path.join(self.etc, "samba"), exist_ok=True)
        for name in ("hosts", "resolv.conf", "krb5.conf", "nsswitch.conf", "samba/smb.conf"):
            p = os.path.join(self.etc, name)
            if os.path.lexists(p):
                os.unlink(p)
        # The machine's own people stay out: every account a test meets is one
        # it made, whatever names the machine happens to have.
        for name, id_field in (("passwd", 2), ("group", 2), ("shadow", None), ("gshadow", None)):
            p = os.path.join(self.etc, name)
            if os.path.exists(p):
                _drop_people(p, id_field)
        with open(os.path.join(self.etc, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n")
            # The machine's own name too: a lookup of it would otherwise wait
            # for the DC's DNS to give up.
            f.write("127.0.0.1 %s\n" % os.uname().nodename)
            for s in self.lab.servers:
                f.write("%s %s.%s %s\n" % (s.address, s.name.lower(), s.realm.lower(),
                                           s.name.lower()))
        with open(os.path.join(self.etc, "resolv.conf"), "w") as f:
            f.write("search %s\nnameserver %s\n" % (realm.lower(), dc_address))
        with open(os.path.join(self.etc, "krb5.conf"), "w") as f:
            f.write("[libdefaults]\n  default_realm = %s\n  dns_lookup_realm = false\n"
                    "  dns_lookup_kdc = true\n" % realm)
        with open(os.path.join(self.etc, "nsswitch.conf"), "w") as f:
            f.write("passwd: files winbind\ngroup: files winbind\nshadow: files\n"
                    "hosts: files dns\nnetworks: files\nprotocols: files\nservices: files\n"
                    "ethers: files\nrpc: files\nnetgroup: files\n")
        with open(os.path.join(self.etc, "ld.so.conf.d", "zz-aclferry-nss-winbind.conf"),
                  "w") as f:
            f.write(nss_winbind_dir() + "\n")

    def start_namespaces(self):
        for d in ("lib", "cache", "log"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        self.holder = subprocess.Popen(
            ["nsenter", "-t", str(self.lab.holder.pid), "-n", "--", "unshare", "-m", "-u",
             "--propagation", "private", "--", "sleep", "infinity"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while os.readlink("/proc/%d/ns/mnt" % self.holder.pid) == os.readlink("/proc/self/ns/mnt"):
            if time.time() > deadline:
                raise RuntimeError("%s: no mount namespace" % self.name)
            time.sleep(0.02)
        r = self.root
        self.sh(["sh", "-e", "-c", """
hostname "$1"
mount --bind "$2/etc" /etc
mount -t tmpfs -o mode=755 tmpfs /run/samba
mkdir -p /run/samba/winbindd
mount --bind "$2/lib" /var/lib/samba
mount --bind "$2/cache" /var/cache/samba
mount --bind "$2/log" /var/log/samba
ldconfig
""", "sh", self.name.lower(), r])

    def pids(self, command=None):
        """The processes in this server's mount namespace (those whose name is
        command, when given)."""
        mine = os.readlink("/proc/%d/ns/mnt" % self.holder.pid)
        found = []
        for pid in _all_pids():
            try:
                if os.readlink("/proc/%d/ns/mnt" % pid) != mine or pid == self.holder.pid:
                    continue
                if command is not None:
                    with open("/proc/%d/comm" % pid) as f:
                        if f.read().strip() != command:
                            continue
            except OSError:
                continue
            found.append(pid)
        return found

    def stop(self, command, hard=False):
        """Stops every process of that name in this server (SIGTERM; with hard,
        SIGKILL at once, as a crash would leave things) and waits until they
        are gone."""
        _kill(self.pids(command), signals=(signal.SIGKILL,) if hard else None)


class DomainController(Server):
    def __init__(self, lab, domain, address, root):
        Server.__init__(self, lab, "DC" if not lab.domains else "DC%d" % (len(lab.domains) + 1),
                        address, root)
        self.domain = domain
        self.realm = domain.realm

    def provision(self):
        """Provisions the domain and starts the DC. A provisioned DC is kept
        (see _provisioned) and unpacked by the next lab that provisions the
        same domain with the same Samba."""
        self.write_etc(self.address, self.realm)
        self.start_namespaces()
        d = self.domain
        argv = ["samba-tool", "domain", "provision", "--realm=" + d.realm,
                "--domain=" + d.workgroup, "--server-role=dc", "--dns-backend=SAMBA_INTERNAL",
                "--adminpass=" + PASSWORD, "--host-name=" + self.name.lower(),
                "--host-ip=" + self.address, "--option=interfaces=" + self.address,
                "--option=bind interfaces only=yes",
                # Never the DC itself: it would ask itself in a loop.
                "--option=dns forwarder=127.0.0.1"]
        kept = _provisioned(argv)
        parts = ["lib", "cache", os.path.join("etc", "samba")]
        if kept is not None and os.path.exists(kept):
            subprocess.run(["tar", "-x", "-z", "--xattrs", "--xattrs-include=*", "-p", "-f", kept,
                            "-C", self.root], check=True)
        else:
            self.sh(argv, timeout=300)
            if kept is not None:
                os.makedirs(os.path.dirname(kept), exist_ok=True)
                partial = "%s.%d" % (kept, os.getpid())
                subprocess.run(["tar", "-c", "-z", "--xattrs", "--xattrs-include=*", "-f", partial,
                                "-C", self.root] + parts, check=True)
                os.rename(partial, kept)
        shutil.copy(os.path.join(self.root, "lib", "private", "krb5.conf"),
                    os.path.join(self.etc, "krb5.conf"))
        self.sh(["samba", "-D"])
        self.wait_for(["smbclient", "-L", self.address, "-N"], "the DC's SMB service", 120)


class Member(Server):
    """A member file server of a domain, with a share at self.share."""

    def __init__(self, lab, domain, name, address, idmap, root):
        Server.__init__(self, lab, name, address, root)
        self.domain = domain
        self.realm = domain.realm
        self.idmap = idmap
        self.share = os.path.join(lab.base, name.lower() + "-share")

    def smb_conf(self):
        d = self.domain
        if self.idmap == "rid":
            idmap = ("  idmap config * : backend = tdb\n  idmap config * : range = 3000-7999\n"
                     "  idmap config %s : backend = rid\n"
                     "  idmap config %s : range = 10000-999999\n" % (d.workgroup, d.workgroup))
        elif self.idmap == "autorid":
            idmap = ("  idmap config * : backend = autorid\n"
                     "  idmap config * : range = 100000-19999999\n")
        else:
            raise ValueError(self.idmap)
        return """[global]
  netbios name = %(name)s
  workgroup = %(workgroup)s
  realm = %(realm)s
  security = ads
  interfaces = %(address)s
  bind interfaces only = yes
  smb ports = 445
  vfs objects = acl_xattr
%(idmap)s  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
[share]
  path = %(share)s
  read only = no
  admin users = %(workgroup)s\\Administrator
""" % dict(name=self.name, workgroup=d.workgroup, realm=d.realm, address=self.address,
           idmap=idmap, share=self.share)

    def join(self):
        self.write_etc(self.domain.dc.address, self.realm)
        with open(os.path.join(self.etc, "samba", "smb.conf"), "w") as f:
            f.write(self.smb_conf())
        os.makedirs(self.share, exist_ok=True)
        os.chmod(self.share, 0o777)
        # net ads join needs the secrets database's folder.
        os.makedirs(os.path.join(self.root, "lib", "private"), mode=0o700, exist_ok=True)
        self.start_namespaces()
        deadline = time.time() + 60
        while True:
            r = self.run(["net", "ads", "join", "-U", "Administrator%" + PASSWORD,
                          "--no-dns-updates"], timeout=120)
            if r.returncode == 0:
                break
            if time.time() > deadline:
                raise RuntimeError("%s: net ads join failed: %s%s" % (self.name, text(r.out),
                                                                      text(r.err)))
            time.sleep(1)
        self.start_winbindd()
        self.sh(["smbd", "-D"])
        self.wait_for(["smbclient", "-L", self.address, "-N"], "smbd")

    # winbindd ------------------------------------------------------------
    def start_winbindd(self):
        """Starts winbindd and waits until it answers for the domain."""
        self.sh(["winbindd", "-D"])
        self.wait_for(["wbinfo", "-P"], "winbindd's connection to the DC")

    def stop_winbindd(self, hard=False):
        """Stops winbindd. Stopped, it removes its socket; killed (hard), it
        leaves /run/samba/winbindd/pipe behind with nothing listening."""
        self.stop("winbindd", hard)

    def flush_cache(self):
        """Forgets what winbindd has cached (net cache flush)."""
        self.sh(["net", "cache", "flush"])

    # accounts of the member itself --------------------------------------
    def add_local_group(self, name, gid=None):
        argv = ["groupadd"] + (["-g", str(gid)] if gid is not None else []) + [name]
        self.sh(argv)

    def add_local_user(self, name, uid=None, groups=(), smb=True):
        """A Unix account in the member's private /etc (and, with smb, in its
        own SAM, so that it can log on over SMB as MEMBER\\name)."""
        argv = ["useradd", "-M", "-N"] + (["-u", str(uid)] if uid is not None else [])
        if groups:
            argv += ["-G", ",".join(groups)]
        self.sh(argv + [name])
        if smb:
            self.sh(["smbpasswd", "-s", "-a", name], input="%s\n%s\n" % (PASSWORD, PASSWORD))

    def delete_local_user(self, name):
        self.run(["smbpasswd", "-x", name])
        self.sh(["userdel", name])

    # what the tools and the server say -----------------------------------
    def wbinfo(self, *args):
        return self.run(["wbinfo"] + list(args))

    def uid(self, name):
        """The uid that NSS gives name on this member."""
        return int(self.sh(["id", "-u", "--", name]).strip())

    def aclferry(self, binary, *args, cwd=None):
        return self.run([binary] + list(args), cwd=cwd or self.share)

    def smbcacls(self, path, *args):
        """smbcacls against this member's share, as the domain's Administrator."""
        return self.run(["smbcacls", "//%s/share" % self.address, path,
                         "-U", "%s\\Administrator%%%s" % (self.domain.workgroup, PASSWORD)]
                        + list(args))

    def smbclient(self, user, command, password=PASSWORD):
        return self.run(["smbclient", "//%s/share" % self.address, "-U",
                         "%s%%%s" % (user, password), "-c", command])

    def can_read(self, user, path, password=PASSWORD):
        r = self.smbclient(user, 'get "%s" /dev/null' % path, password)
        return r.returncode == 0 and b"NT_STATUS" not in r.out + r.err

    def can_write(self, user, path, password=PASSWORD):
        """smbclient's put: opens the file for reading and writing, and
        overwrites it."""
        r = self.smbclient(user, 'put /etc/hostname "%s"' % path, password)
        return r.returncode == 0 and b"NT_STATUS" not in r.out + r.err


class Domain:
    def __init__(self, lab, realm, workgroup, dc_address):
        self.lab = lab
        self.realm = realm
        self.workgroup = workgroup
        self.members = []
        root = os.path.join(lab.base, "dc-" + workgroup.lower())
        self.dc = DomainController(lab, self, dc_address, root)

    def member(self, name, address, idmap):
        m = Member(self.lab, self, name, address, idmap, os.path.join(self.lab.base,
                                                                    name.lower()))
        self.lab.servers.append(m)
        self.lab.add_address(address)
        self.members.append(m)
        m.join()
        return m

    def accounts(self, ops):
        """Changes and questions for the DC's directory, in one run of
        samba_ad_dc.py (see there): returns its list of answers."""
        r = self.dc.run([SYSTEM_PYTHON, os.path.join(HERE, "samba_ad_dc.py"), PASSWORD],
                        input=json.dumps(ops), timeout=300)
        if r.returncode != 0:
            raise RuntimeError("samba_ad_dc.py failed: %s%s" % (text(r.out), text(r.err)))
        return json.loads(text(r.out))

    def sid(self, name):
        return self.accounts([["sid", name]])[0]


class Lab:
    """The network namespace and every domain in it."""

    def __init__(self):
        check_prerequisites()
        self.base = tempfile.mkdtemp(prefix="aclferry-ad-")
        os.chmod(self.base, 0o755)
        self.domains = []
        self.servers = []
        self.holder = subprocess.Popen(
            ["unshare", "-n", "--", sys.executable, os.path.abspath(__file__), "hold", self.base],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        if self.holder.stdout.readline().strip() != b"ready":
            self.close()
            raise RuntimeError("the network namespace could not be made")
        self.nsenter_net(["ip", "link", "set", "lo", "up"])

    def nsenter_net(self, argv):
        subprocess.run(["nsenter", "-t", str(self.holder.pid), "-n", "--"] + argv, check=True,
                       stdout=subprocess.DEVNULL)

    def add_address(self, address):
        self.nsenter_net(["ip", "addr", "add", address + "/8", "dev", "lo"])

    def domain(self, realm, workgroup, dc_address):
        """Provisions a DC for a new domain and starts it."""
        d = Domain(self, realm, workgroup, dc_address)
        self.servers.append(d.dc)
        self.add_address(dc_address)
        self.domains.append(d)
        d.dc.provision()
        return d

    def close(self):
        """Every process in the lab killed (the holder does it when its input
        closes), and the lab's folder removed."""
        if self.holder is not None:
            try:
                self.holder.stdin.close()
                self.holder.wait(timeout=60)
            except (OSError, subprocess.TimeoutExpired):
                self.holder.kill()
                self.holder.wait()
            self.holder.stdout.close()
            self.holder = None
        shutil.rmtree(self.base, True)


# How long a provisioned DC is kept: well within the lifetime of its
# Administrator's password (42 days).
KEEP_DAYS = 7


def _provisioned(argv):
    """Where a DC provisioned by argv is kept for later labs
    (build/deps/ad-dc/, named by Samba's version and argv): its
    /var/lib/samba, /var/cache/samba and /etc/samba as a tar file. Older ones
    are removed. None when the build folder cannot take it."""
    p = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "samba"],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    key = hashlib.sha256(json.dumps([p.stdout.decode(), argv]).encode()).hexdigest()[:16]
    folder = os.path.join(SOURCE_DIR, "build", "deps", "ad-dc")
    try:
        os.makedirs(folder, exist_ok=True)
        for name in os.listdir(folder):
            old = os.path.join(folder, name)
            if os.stat(old).st_mtime < time.time() - KEEP_DAYS * 86400:
                os.unlink(old)
    except OSError:
        return None
    return os.path.join(folder, key + ".tar.gz")


def _drop_people(path, id_field):
    """Removes the lines of accounts with ids from 1000 up (but nobody and
    nogroup) from a passwd or group file; shadow files keep only the names
    still in passwd or group."""
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        lines = f.read().splitlines()
    if id_field is None:
        other = os.path.join(os.path.dirname(path),
                             "passwd" if path.endswith("/shadow") else "group")
        with open(other, encoding="utf-8", errors="surrogateescape") as f:
            keep = set(l.split(":", 1)[0] for l in f.read().splitlines())
        lines = [l for l in lines if l.split(":", 1)[0] in keep]
    else:
        def system(line):
            fields = line.split(":")
            try:
                n = int(fields[id_field])
            except (IndexError, ValueError):
                return True
            return n < 1000 or n == 65534
        lines = [l for l in lines if system(l)]
    with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write("".join(l + "\n" for l in lines))


def _all_pids():
    return [int(p) for p in os.listdir("/proc") if p.isdigit()]


def _alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def _kill(pids, seconds=10, signals=None):
    """SIGTERM, then SIGKILL for whatever still runs after the given time."""
    for sig in signals or (signal.SIGTERM, signal.SIGKILL):
        for pid in pids:
            try:
                os.kill(pid, sig)
            except OSError:
                pass
        deadline = time.time() + seconds
        while time.time() < deadline:
            pids = [p for p in pids if _alive(p)]
            if not pids:
                return
            time.sleep(0.05)


def hold(base):
    """Holds the lab's network namespace until standard input closes, then
    kills every other process in it and removes the lab's folder (the mounts
    on its parts went with the namespaces)."""
    me = os.getpid()
    mine = os.readlink("/proc/self/ns/net")
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    sys.stdin.buffer.read()

    def others():
        found = []
        for pid in _all_pids():
            try:
                if pid != me and os.readlink("/proc/%d/ns/net" % pid) == mine:
                    found.append(pid)
            except OSError:
                pass
        return found

    # Daemons fork while they stop: look again until nothing is left.
    for _ in range(5):
        pids = others()
        if not pids:
            break
        _kill(pids)
    shutil.rmtree(base, True)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "hold":
        hold(sys.argv[2])
    else:
        sys.exit("usage: samba_ad.py hold <lab folder>")
