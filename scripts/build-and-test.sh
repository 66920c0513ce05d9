#!/bin/sh
# Installs what the project needs, builds every preset and runs every test:
# unit and end-to-end tests of the native build, the same under ASan+UBSan,
# the end-to-end suite of the Windows build under Wine, and a short run of
# every fuzz target.
#
# With CI=true (as .ci/run sets it) the machine must be complete: not root, or
# a package missing after the install, fails here, and a test that would skip
# for a missing prerequisite fails instead.
set -eu
cd "$(dirname "$0")/.."
ci=false
case "${CI:-}" in [Tt][Rr][Uu][Ee]) ci=true ;; esac
if $ci; then ./scripts/check-ci-machine.sh root; fi
./scripts/install-deps.sh
if $ci; then ./scripts/check-ci-machine.sh installed; fi
for preset in native native-asan mingw; do
    echo "== $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    # native and mingw also make the packages (.deb, Windows .zip), check what
    # they hold and run the unpacked programs (package_deb, package_zip), and
    # check the manual pages (man_pages, messages_documented).
    ctest --preset "$preset" -j2
done
echo "== fuzz"
FUZZ_SECONDS="${FUZZ_SECONDS:-20}" ./scripts/fuzz.sh
