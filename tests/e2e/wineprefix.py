"""Creates (setup) or removes (cleanup) the Wine prefix that the Windows build's
end-to-end tests share within one CTest run.

    python3 wineprefix.py setup|cleanup <prefix folder>

setup makes a fresh prefix and leaves a persistent wineserver running for it,
so that each later `wine` start costs a fraction of a second; cleanup stops
that server and removes the prefix. harness.py calls the same functions when a
test script is run by hand without WINEPREFIX.
"""

import os
import shutil
import subprocess
import sys


def env_for(prefix):
    env = dict(os.environ)
    env.update({"WINEPREFIX": prefix, "WINEDEBUG": "-all", "DISPLAY": "", "WAYLAND_DISPLAY": ""})
    return env


def _server(prefix, *args, timeout=120):
    return subprocess.run(["wineserver"] + list(args), env=env_for(prefix),
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          timeout=timeout).returncode


def setup(prefix):
    if shutil.which("wine") is None or shutil.which("wineserver") is None:
        print("wine is not installed", file=sys.stderr)
        return 1
    cleanup(prefix)
    os.makedirs(prefix)
    # Start the persistent server first (it daemonizes itself), so that
    # wineboot and every later start use it; a server that wineboot started on
    # its own would end once idle, and wineserver -p cannot start beside it.
    if _server(prefix, "-p") != 0:
        print("wineserver -p failed", file=sys.stderr)
        return 1
    subprocess.run(["wineboot", "-i"], env=env_for(prefix), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    return 0


def cleanup(prefix):
    if os.path.isdir(prefix):
        _server(prefix, "-k")
        _server(prefix, "-w")
        shutil.rmtree(prefix, ignore_errors=True)
    return 0


if __name__ == "__main__":
    action, prefix = sys.argv[1], os.path.abspath(sys.argv[2])
    sys.exit(setup(prefix) if action == "setup" else cleanup(prefix))
