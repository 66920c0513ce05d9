#!/bin/sh
# Installs every Debian package that building and testing aclferry needs.
# Idempotent: packages already present are not touched and nothing is printed.
#
# The domain tests also need winbind's NSS module, libnss_winbind.so.2. It is
# not installed (its package adds winbind to the machine's nsswitch.conf): it is
# unpacked into build/deps/nss-winbind/<winbind's version, : as _>/, which the tests
# make visible only inside their own namespaces.
set -eu
cd "$(dirname "$0")/.."

PACKAGES="build-essential cmake ninja-build g++ clang libclang-rt-14-dev clang-format
libgtest-dev libgmock-dev libbenchmark-dev
dpkg-dev file man-db groff-base lintian
mingw-w64 g++-mingw-w64-x86-64
wine wine64
libnss-wrapper attr acl libattr1-dev
python3 passwd util-linux e2fsprogs iproute2 strace time linux-perf
samba samba-common-bin samba-vfs-modules winbind libwbclient-dev smbclient
samba-ad-provision samba-dsdb-modules"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq >/dev/null
    # shellcheck disable=SC2086
    $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi

# libnss_winbind.so.2, unpacked, of exactly the installed winbind's version.
version=$(dpkg-query -W -f='${Version}' winbind)
# (No colon in the folder's name: the linker's configuration splits on it.)
nss_dir="build/deps/nss-winbind/$(echo "$version" | tr : _)"
if [ -z "$(find "$nss_dir" -name libnss_winbind.so.2 2>/dev/null)" ]; then
    scratch=$(mktemp -d)
    # apt-get download writes into the current folder as the _apt user.
    chmod 777 "$scratch"
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    if ! (cd "$scratch" && apt-get download -qq "libnss-winbind=$version" >/dev/null 2>&1); then
        $SUDO apt-get update -qq >/dev/null
        (cd "$scratch" && apt-get download -qq "libnss-winbind=$version" >/dev/null)
    fi
    rm -rf "$nss_dir"
    mkdir -p "$nss_dir"
    dpkg -x "$scratch"/libnss-winbind_*.deb "$nss_dir"
    rm -rf "$scratch"
fi
