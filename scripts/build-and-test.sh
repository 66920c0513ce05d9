#!/bin/sh
# Installs what the project needs, builds every preset and runs every test:
# unit and end-to-end tests of the native build, the same under ASan+UBSan,
# the end-to-end suite of the Windows build under Wine, and a short run of
# every fuzz target.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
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
