"""Shared pieces of the end-to-end tests: which build runs, how a binary is
started, temporary folders, and stand-in account databases.

CTest sets ACLFERRY_BUILD (native or wine), ACLFERRY_BIN and SDTOOL_BIN. Run a
script by hand the same way, for example:

    ACLFERRY_BUILD=native ACLFERRY_BIN=build/native/aclferry \
    SDTOOL_BIN=build/native/sdtool python3 -m unittest -v test_cli
"""

import os
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("ACLFERRY_BUILD", "native")
ACLFERRY = os.environ.get("ACLFERRY_BIN", "")
SDTOOL = os.environ.get("SDTOOL_BIN", "")
SOURCE_DIR = os.environ.get(
    "ACLFERRY_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
)

IS_WINE = BUILD == "wine"
IS_ROOT = os.geteuid() == 0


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


def _normalise(data):
    # The Windows runtime writes its standard streams in text mode (LF as CR LF).
    return data.replace(b"\r\n", b"\n") if IS_WINE else data


def run(binary, args, env=None, cwd=None, timeout=120, stdin=None):
    """Runs binary with args (str or bytes) and returns a Result."""
    cmd = [binary] + list(args)
    if IS_WINE:
        cmd = ["wine"] + cmd
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    p = subprocess.run(
        cmd, env=full_env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        timeout=timeout, stdin=subprocess.DEVNULL if stdin is None else stdin,
    )
    return Result(p.returncode, _normalise(p.stdout), _normalise(p.stderr))


def aclferry(*args, **kw):
    return run(ACLFERRY, args, **kw)


def sdtool(*args, **kw):
    return run(SDTOOL, args, **kw)


class Machine:
    """The users and groups of one stand-in machine, given to the native build
    through nss_wrapper. users: [(name, uid, gid)], groups: [(name, gid, [members])]."""

    def __init__(self, folder, users, groups):
        os.makedirs(folder, exist_ok=True)
        self.passwd = os.path.join(folder, "passwd")
        self.group = os.path.join(folder, "group")
        with open(self.passwd, "w") as f:
            for name, uid, gid in users:
                f.write("%s:x:%d:%d:%s:/nonexistent:/bin/false\n" % (name, uid, gid, name))
        with open(self.group, "w") as f:
            for name, gid, members in groups:
                f.write("%s:x:%d:%s\n" % (name, gid, ",".join(members)))

    def env(self):
        lib = nss_wrapper_library()
        if lib is None:
            raise unittest.SkipTest("cwrap's libnss_wrapper.so is not installed")
        return {
            "LD_PRELOAD": lib,
            "NSS_WRAPPER_PASSWD": self.passwd,
            "NSS_WRAPPER_GROUP": self.group,
        }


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
        raise unittest.SkipTest(reason)
