#!/bin/sh
# Installs every Debian package that building and testing aclferry needs.
# Idempotent: packages already present are not touched and nothing is printed.
set -eu

PACKAGES="build-essential cmake ninja-build g++ clang libclang-rt-14-dev clang-format
libgtest-dev libgmock-dev libbenchmark-dev
dpkg-dev file man-db groff-base
mingw-w64 g++-mingw-w64-x86-64
wine wine64
libnss-wrapper attr acl libattr1-dev
python3 passwd util-linux e2fsprogs iproute2 strace time linux-perf
samba samba-common-bin samba-vfs-modules winbind libwbclient-dev smbclient"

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
