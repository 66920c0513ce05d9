"""Creates (setup) or removes (cleanup) the Wine prefix that the Windows build's
end-to-end tests share within one CTest run.

    python3 wineprefix.py setup|cleanup <prefix folder>
"""

import os
import shutil
import subprocess
import sys


def env_for(prefix):
    env = dict(os.environ)
    env.update({"WINEPREFIX": prefix, "WINEDEBUG": "-all", "DISPLAY": ""})
    return env


def setup(prefix):
    if shutil.which("wine") is None:
        print("wine is not installed", file=sys.stderr)
        return 1
    cleanup(prefix)
    os.makedirs(prefix)
    env = env_for(prefix)
    subprocess.run(["wineboot", "-i"], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    # Keep the server up between the cases of this run; cleanup stops it.
    subprocess.Popen(["wineserver", "-p"], env=env, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL, start_new_session=True)
    return 0


def cleanup(prefix):
    if os.path.isdir(prefix):
        subprocess.run(["wineserver", "-k"], env=env_for(prefix),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(prefix, ignore_errors=True)
    return 0


if __name__ == "__main__":
    action, prefix = sys.argv[1], os.path.abspath(sys.argv[2])
    sys.exit(setup(prefix) if action == "setup" else cleanup(prefix))
