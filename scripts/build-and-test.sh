#!/bin/sh
# Installs what the project needs, builds every preset and runs every test:
# unit and end-to-end tests of the native build, the same under ASan+UBSan,
# the end-to-end suite of the Windows build under Wine, and a short run of
# every fuzz target. The native and mingw test runs also make the packages
# (the .deb and the Windows .zip, through CPack), check what they hold and run
# the unpacked programs (tests package_deb and package_zip), and check that
# the manual pages render without warnings (man_pages).
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
for preset in native native-asan mingw; do
    echo "== $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset" -j2
done
echo "== fuzz"
FUZZ_SECONDS="${FUZZ_SECONDS:-20}" ./scripts/fuzz.sh
