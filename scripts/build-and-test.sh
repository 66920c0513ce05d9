#!/bin/sh
# Installs what the project needs, builds every preset and runs every test:
# unit and end-to-end tests of the native build, the same under ASan+UBSan,
# the end-to-end suite of the Windows build under Wine, and a short run of
# every fuzz target.
#
# With CI=true (as .ci/run sets it) the machine must be complete: not root, or
# a package missing after the install, fails here, and a test that would skip
# for a missing prerequisite fails instead.
#
# The work runs in stages, one after another. When a stage fails (or the run
# is interrupted), the script stops and says which stages passed, which one
# failed and which did not run, and exits with the failed stage's status.
set -uf
cd "$(dirname "$0")/.." || exit 1
ci=false
case "${CI:-}" in [Tt][Rr][Uu][Ee]) ci=true ;; esac

quiet() { "$@" >/dev/null; }

# Every stage in order, as "stage <name> <command...>". The list is walked
# twice: once to learn the names, once to run them.
stages() {
    if $ci; then stage "check root" ./scripts/check-ci-machine.sh root; fi
    stage "install packages" ./scripts/install-deps.sh
    if $ci; then stage "check packages" ./scripts/check-ci-machine.sh installed; fi
    for preset in native native-asan mingw; do
        stage "$preset configure" quiet cmake --preset "$preset"
        stage "$preset build" cmake --build --preset "$preset"
        # native and mingw also make the packages (.deb, Windows .zip), check
        # what they hold and run the unpacked programs (package_deb,
        # package_zip), and check the manual pages (man_pages,
        # messages_documented).
        stage "$preset test" ctest --preset "$preset" -j2
    done
    stage "fuzz" env FUZZ_SECONDS="${FUZZ_SECONDS:-20}" ./scripts/fuzz.sh
}

nl='
'
planned=""
passed=""
current=""

plan() { planned="$planned$1$nl"; }

# The stages named in $1 (one a line), joined by ", "; "none" for none.
names() {
    joined=""
    old_ifs=$IFS
    IFS=$nl
    for name in $1; do joined="${joined:+$joined, }$name"; done
    IFS=$old_ifs
    echo "${joined:-none}"
}

# Says where the run stopped: $1 is what happened to the current stage.
report() {
    not_run=""
    seen=false
    old_ifs=$IFS
    IFS=$nl
    for name in $planned; do
        if $seen; then not_run="$not_run$name$nl"; fi
        if [ "$name" = "$current" ]; then seen=true; fi
    done
    IFS=$old_ifs
    {
        echo "== stage \"$current\" $1; stopped"
        echo "   passed:  $(names "$passed")"
        echo "   failed:  $current"
        echo "   not run: $(names "$not_run")"
    } >&2
}

run() {
    current=$1
    shift
    echo "== $current"
    "$@"
    status=$?
    if [ "$status" -ne 0 ]; then
        report "failed (exit status $status)"
        exit "$status"
    fi
    passed="$passed$current$nl"
}

# $1: the exit status of a shell ended by the signal (128 + its number).
interrupted() {
    trap - INT TERM
    if [ -n "$current" ]; then report "was interrupted"; fi
    exit "$1"
}

stage() { plan "$@"; }
stages
stage() { run "$@"; }
trap 'interrupted 130' INT
trap 'interrupted 143' TERM
stages
current=""
echo "== all stages passed: $(names "$passed")"
