"""Shared pieces of the end-to-end tests: which build runs, how a binary is
started, temporary folders, and stand-in account databases.

CTest sets ACLFERRY_BUILD (native or wine), ACLFERRY_BIN and ACLFERRY_DACL_BIN.
Run a script by hand the same way, for example:

    ACLFERRY_BUILD=native ACLFERRY_BIN=build/native/aclferry \
    ACLFERRY_DACL_BIN=build/native/aclferry-dacl python3 -m unittest -v test_cli

Under ACLFERRY_BUILD=wine without WINEPREFIX, the first Wine start makes a
fresh prefix in a temporary folder for this process (with a persistent
wineserver) and removes it at exit; CTest instead shares one prefix per run
through the wine_prefix_setup fixture.
"""

import atexit
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ.get("ACLFERRY_BUILD", "native")
ACLFERRY = os.environ.get("ACLFERRY_BIN", "")
ACLFERRY_DACL = os.environ.get("ACLFERRY_DACL_BIN", "")
# The native build's aclferry, for comparing the two builds' output (optional).
NATIVE_ACLFERRY = os.environ.get("NATIVE_ACLFERRY_BIN", "")
SOURCE_DIR = os.environ.get(
    "ACLFERRY_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
)

IS_WINE = BUILD == "wine"

# Under the sanitizer build, leaks inside other projects' libraries that the
# tool loads (lsan.supp says which) are not the tool's; every program a test
# starts inherits this. The table of suppressions used is not printed: the
# tests read what the tool writes on standard error, to its last line.
_LSAN_SUPPRESSIONS = ("suppressions=" + os.path.join(SOURCE_DIR, "tests", "e2e", "lsan.supp")
                      + ":print_suppressions=0")
os.environ["LSAN_OPTIONS"] = ":".join(
    x for x in (os.environ.get("LSAN_OPTIONS", ""), _LSAN_SUPPRESSIONS) if x)
IS_ROOT = os.geteuid() == 0
# CI installs every package the install script names and runs as root.
IN_CI = os.environ.get("CI", "").lower() == "true"


def missing(reason):
    """The exception for a missing prerequisite (root, a package, a tool):
    raise harness.missing("...") in a test or in setUpClass. By hand the case
    is skipped with the reason; under CI=true it fails, so that a broken
    install step cannot pass as a skip. Cases that a build cannot show at all
    (Wine keeps no DACL, Linux has no short names) skip with skipTest instead."""
    if IN_CI:
        return AssertionError("prerequisite missing in CI: " + reason)
    return unittest.SkipTest(reason)


def nss_wrapper_library():
    """Path of cwrap's libnss_wrapper.so, or None."""
    for d in ("/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib", "/usr/local/lib"):
        p = os.path.join(d, "libnss_wrapper.so")
        if os.path.exists(p):
            return p
    return None


class Result:
    def __init__(self, returncode, out, err):
        self.returncode = returncode
        self.out = out  # bytes, CR LF read as LF under Wine
        self.err = err

    def __repr__(self):
        return "Result(%d, out=%r, err=%r)" % (self.returncode, self.out, self.err)


_own_wine_prefix = None


def wine_env():
    """The environment that Wine runs in: WINEPREFIX (made on first use when the
    caller gave none), no debug output, no display."""
    global _own_wine_prefix
    prefix = os.environ.get("WINEPREFIX")
    if not prefix:
        if _own_wine_prefix is None:
            import wineprefix
            folder = tempfile.mkdtemp(prefix="aclferry-wine-")
            _own_wine_prefix = os.path.join(folder, "prefix")
            if wineprefix.setup(_own_wine_prefix) != 0:
                raise missing("no Wine prefix could be made (is wine installed?)")
            atexit.register(shutil.rmtree, folder, True)
            atexit.register(wineprefix.cleanup, _own_wine_prefix)
        prefix = _own_wine_prefix
    return {"WINEPREFIX": prefix, "WINEDEBUG": os.environ.get("WINEDEBUG", "-all"),
            "DISPLAY": "", "WAYLAND_DISPLAY": ""}


def _wine_failed_to_start(p):
    """True when a Wine run failed without a word of the program's own: no
    output, and at most lines of Wine's own ("wine: ...") on standard error."""
    if p.returncode == 0 or p.stdout:
        return False
    lines = [l for l in p.stderr.replace(b"\r\n", b"\n").split(b"\n") if l]
    return all(l.startswith(b"wine: ") for l in lines)


def run(binary, args, env=None, cwd=None, timeout=120, stdin=None, wine=None):
    """Runs binary with args (str or bytes) and returns a Result. wine says
    whether the binary is a Windows program to run under Wine (default: the
    build under test is)."""
    if wine is None:
        wine = IS_WINE
    cmd = [binary] + list(args)
    if wine:
        cmd = ["wine"] + cmd
    full_env = dict(os.environ)
    if wine:
        full_env.update(wine_env())
    if env:
        full_env.update(env)
    def once():
        return subprocess.run(
            cmd, env=full_env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            timeout=timeout, stdin=subprocess.DEVNULL if stdin is None else stdin,
        )

    p = once()
    if wine and _wine_failed_to_start(p):
        # Seen rarely on a fresh prefix: the loader itself fails before the
        # program writes anything. A program that really crashes does so again.
        sys.stderr.write("wine failed to start %s (status %d, %r); running it once more\n"
                         % (binary, p.returncode, p.stderr[-300:]))
        p = once()
    if wine:
        # The Windows runtime writes its standard streams in text mode (LF as CR LF).
        return Result(p.returncode, p.stdout.replace(b"\r\n", b"\n"),
                      p.stderr.replace(b"\r\n", b"\n"))
    return Result(p.returncode, p.stdout, p.stderr)


def aclferry(*args, **kw):
    return run(ACLFERRY, args, **kw)


def aclferry_dacl(*args, **kw):
    return run(ACLFERRY_DACL, args, **kw)


def capture_ended(listed, written, no_file=0, not_captured=0):
    """The line that ends a capture of a list: what became of its entries."""
    return (b"Capture ended. Entries listed: %d, records written: %d, naming no file: %d, "
            b"not captured: %d\n" % (listed, written, no_file, not_captured))


def restore_ended(read, dacls_set):
    """The line that ends a restore of a record file."""
    return (b"Restore ended. Records read: %d, DACLs set: %d, left unchanged: %d\n"
            % (read, dacls_set, read - dacls_set))


ENDED = re.compile(rb"(?:Capture ended\. Entries listed: \d+, records written: \d+, naming no "
                   rb"file: \d+, not captured: \d+|Restore ended\. Records read: \d+, DACLs "
                   rb"set: \d+, left unchanged: \d+)\n\Z")


def before_ended(err):
    """The standard error of a capture or restore without the line that ends
    it; an AssertionError when that line is not the last."""
    start = err.rfind(b"\n", 0, len(err) - 1) + 1
    if not ENDED.match(err, start):
        raise AssertionError("the run did not end with its count line: %r" % err[-300:])
    return err[:start]


class Machine:
    """The users and groups of one stand-in machine, given to the native build
    through nss_wrapper. users: [(name, uid, gid)], groups: [(name, gid, [members])]."""

    def __init__(self, folder, users, groups):
        os.makedirs(folder, exist_ok=True)
        self.passwd = os.path.join(folder, "passwd")
        self.group = os.path.join(folder, "group")
        # Names go to NSS as UTF-8, whatever the locale of the test run.
        with open(self.passwd, "w", encoding="utf-8") as f:
            for name, uid, gid in users:
                f.write("%s:x:%d:%d:%s:/nonexistent:/bin/false\n" % (name, uid, gid, name))
        with open(self.group, "w", encoding="utf-8") as f:
            for name, gid, members in groups:
                f.write("%s:x:%d:%s\n" % (name, gid, ",".join(members)))

    def env(self):
        lib = nss_wrapper_library()
        if lib is None:
            raise missing("cwrap's libnss_wrapper.so is not installed")
        # An ASan build refuses to start when a library is preloaded before its
        # runtime; it is told to accept the preload.
        opts = os.environ.get("ASAN_OPTIONS", "")
        return {
            "LD_PRELOAD": lib,
            "NSS_WRAPPER_PASSWD": self.passwd,
            "NSS_WRAPPER_GROUP": self.group,
            "ASAN_OPTIONS": (opts + ":" if opts else "") + "verify_asan_link_order=0",
        }


# The ids that the machine's own people and services take in /etc (login.defs'
# UID_MIN and UID_MAX, the same for groups); below and above them are the
# system's accounts.
REGULAR_IDS = range(1000, 60001)


def private_accounts(etc, names=()):
    """Makes the account databases of a copy of /etc (passwd, group, shadow,
    gshadow) the test's own: only the system's accounts stay (ids outside
    REGULAR_IDS), none named in names, and NSS reads these files alone. The
    accounts a test then makes there may take any name and id, whatever
    accounts the machine has (in its files or in a directory)."""
    names = set(names)

    def rewrite(name, keep):
        path = os.path.join(etc, name)
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            lines = [l for l in f.read().splitlines() if l and not l.startswith("#")]
        kept = [keep(l.split(":")) for l in lines]
        kept = [":".join(fields) for fields in kept if fields is not None]
        st = os.stat(path)
        with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write("".join(l + "\n" for l in kept))
        os.chmod(path, st.st_mode & 0o7777)
        return [l.split(":")[0] for l in kept]

    def by_id(fields):
        ok = len(fields) > 2 and fields[0] not in names and fields[2].isdigit() and \
            int(fields[2]) not in REGULAR_IDS
        return fields if ok else None

    users = set(rewrite("passwd", by_id))

    def group(fields):
        if by_id(fields) is None:
            return None
        fields[3:4] = [",".join(m for m in fields[3].split(",") if m in users)]
        return fields

    groups = set(rewrite("group", group))
    rewrite("shadow", lambda f: f if f[0] in users else None)

    def gshadow(fields):
        if fields[0] not in groups or len(fields) < 4:
            return None
        for i in (2, 3):
            fields[i] = ",".join(m for m in fields[i].split(",") if m in users)
        return fields

    rewrite("gshadow", gshadow)
    nsswitch = os.path.join(etc, "nsswitch.conf")
    lines = []
    if os.path.exists(nsswitch):
        with open(nsswitch) as f:
            lines = [l for l in f.read().splitlines()
                     if l.split(":")[0].strip() not in ("passwd", "group", "shadow", "gshadow")]
    if os.path.islink(nsswitch):
        os.unlink(nsswitch)
    with open(nsswitch, "w") as f:
        f.write("".join(l + "\n" for l in lines + ["%s: files" % db for db in
                                                   ("passwd", "group", "shadow", "gshadow")]))


class TempDirTestCase(unittest.TestCase):
    """A test case with a fresh temporary folder in self.dir."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="aclferry-e2e-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, name, data, mode=None):
        p = self.path(name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        if mode is not None:
            os.chmod(p, mode)
        return p

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()


def require_native(reason="needs the native build"):
    if IS_WINE:
        raise unittest.SkipTest(reason)


def require_root(reason="needs root"):
    if not IS_ROOT:
        raise missing(reason)


def samba_tool_config(prefix, domain_sid):
    """A throwaway Samba configuration for samba-tool and net on plain files:
    its own private, lock, state, cache, pid and ncalrpc folders, tdbsam, the
    acl_xattr module, and domain_sid as the domain SID (samba-tool's ntacl
    commands need one). Returns (folder, smb.conf path); the caller removes
    the folder."""
    net = shutil.which("net")
    if net is None:
        raise missing("net is not installed (samba-common-bin)")
    folder = tempfile.mkdtemp(prefix=prefix)
    conf = os.path.join(folder, "smb.conf")
    with open(conf, "w") as f:
        f.write("[global]\n")
        for key, name in (("private dir", "private"), ("lock directory", "lock"),
                          ("state directory", "state"), ("cache directory", "cache"),
                          ("pid directory", "pid"), ("ncalrpc dir", "ncalrpc")):
            os.makedirs(os.path.join(folder, name))
            f.write("  %s = %s\n" % (key, os.path.join(folder, name)))
        f.write("  passdb backend = tdbsam\n  vfs objects = acl_xattr\n")
    p = subprocess.run([net, "-s", conf, "setdomainsid", domain_sid],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    if p.returncode != 0:
        shutil.rmtree(folder, True)
        raise missing("net setdomainsid failed: %r" % p.stdout)
    return folder, conf


def _mount_point(test):
    folder = tempfile.mkdtemp(prefix="aclferry-mnt-")
    test.addCleanup(os.rmdir, folder)
    return folder


def _mount(test, args, folder):
    r = subprocess.run(["mount"] + args + [folder], capture_output=True)
    if r.returncode != 0:
        raise missing("cannot mount %s here: %s" % (args, r.stderr.decode().strip()))
    test.addCleanup(subprocess.run, ["umount", folder], check=False)


def ext4_folder(test, size=8 << 20):
    """A folder on a small ext4 file system of its own (4 KiB blocks, the
    default inode size), made in an image file in test.dir and mounted through
    a loop device for the test (root). Unmounted when the test ends."""
    require_root("mounting a file system needs root")
    mkfs = shutil.which("mkfs.ext4") or "/sbin/mkfs.ext4"
    if not os.path.exists(mkfs):
        raise missing("mkfs.ext4 (e2fsprogs) is not installed")
    image = os.path.join(test.dir, "ext4.img")
    folder = _mount_point(test)
    with open(image, "wb") as f:
        f.truncate(size)
    subprocess.run([mkfs, "-q", "-F", "-b", "4096", image], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _mount(test, ["-o", "loop", image], folder)
    return folder


def tmpfs_folder(test, size=64 << 20):
    """A folder on a tmpfs of its own (root). Unmounted when the test ends."""
    require_root("mounting a file system needs root")
    folder = _mount_point(test)
    _mount(test, ["-t", "tmpfs", "-o", "size=%d,mode=0755" % size, "tmpfs"], folder)
    return folder
