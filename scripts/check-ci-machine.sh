#!/bin/sh
# Under CI every test must be able to run: the suites skip a case whose
# prerequisite is missing only when run by hand. This check says at once what
# is missing (not root, a package the install script names, Samba's tools,
# nss_wrapper, Wine, lintian) and fails, rather than leaving it to each test.
#
#   scripts/check-ci-machine.sh root       before the install
#   scripts/check-ci-machine.sh installed  after it
set -u
PATH="$PATH:/usr/sbin:/sbin"

problems=""
missing() { problems="$problems
  $1"; }

case "${1:-}" in
root)
    if [ "$(id -u)" -ne 0 ]; then
        missing "not running as root (security.NTACL, mounts and private /etc need it)"
    fi
    ;;
installed)
    for p in samba samba-common-bin samba-vfs-modules winbind smbclient samba-ad-provision \
        samba-dsdb-modules libnss-wrapper wine wine64 mingw-w64 g++-mingw-w64-x86-64 acl attr \
        util-linux passwd e2fsprogs lintian; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            missing "package $p is not installed"
        fi
    done
    for t in samba-tool net smbd samba winbindd wbinfo nsenter ldconfig wine wineserver wineboot \
        x86_64-w64-mingw32-gcc setfacl setfattr setpriv unshare mount chage gpasswd mkfs.ext4 \
        lintian; do
        command -v "$t" >/dev/null 2>&1 || missing "$t is not on PATH"
    done
    found=""
    for d in /usr/lib/x86_64-linux-gnu /usr/lib64 /usr/lib /usr/local/lib; do
        [ -e "$d/libnss_wrapper.so" ] && found=yes
    done
    [ -n "$found" ] || missing "cwrap's libnss_wrapper.so is not installed"
    # winbind's NSS module, unpacked by the install script for the domain tests.
    version=$(dpkg-query -W -f='${Version}' winbind 2>/dev/null | tr : _)
    here=$(dirname "$0")
    if [ -z "$(find "$here/../build/deps/nss-winbind/$version" -name libnss_winbind.so.2 \
        2>/dev/null)" ]; then
        missing "libnss_winbind.so.2 is not unpacked in build/deps/nss-winbind/$version"
    fi
    ;;
*)
    echo "usage: $0 root|installed" >&2
    exit 2
    ;;
esac

if [ -n "$problems" ]; then
    echo "CI machine is not ready:$problems" >&2
    exit 1
fi
