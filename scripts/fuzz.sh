#!/bin/sh
# Builds the libFuzzer targets (preset fuzz: clang, ASan+UBSan) and runs each
# for a fixed time, starting from the seed corpus in fuzz/corpus/<target>.
# Fails on any crash, leak, timeout or sanitizer report; the input that caused
# it is left in build/fuzz/artifacts/<target>/.
#
#   FUZZ_SECONDS   seconds per target (default 30)
#   FUZZ_TARGETS   targets to run (default: all)
set -eu
cd "$(dirname "$0")/.."
root="$(pwd)"

seconds="${FUZZ_SECONDS:-30}"
targets="${FUZZ_TARGETS:-fuzz_record fuzz_filelist fuzz_trustee_walk fuzz_sddl fuzz_sid fuzz_ntacl fuzz_codepage}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j2

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

failed=""
for target in $targets; do
    work="$root/build/fuzz/corpus-work/$target"
    artifacts="$root/build/fuzz/artifacts/$target"
    mkdir -p "$work" "$artifacts"
    echo "== $target (${seconds}s)"
    dict=""
    case "$target" in
    fuzz_record) dict="-dict=$root/fuzz/record.dict" ;;
    fuzz_sddl | fuzz_trustee_walk) dict="-dict=$root/fuzz/sddl.dict" ;;
    esac
    # New inputs go to the work corpus; the seeds in the repository are only read.
    if ! "$root/build/fuzz/fuzz/$target" "$work" "$root/fuzz/corpus/$target" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$artifacts/" $dict \
        >"build/fuzz/$target.log" 2>&1; then
        tail -n 60 "build/fuzz/$target.log"
        failed="$failed $target"
    else
        grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb)' \
            "build/fuzz/$target.log" || true
    fi
done

if [ -n "$failed" ]; then
    echo "fuzzing found faults in:$failed (inputs in build/fuzz/artifacts/)" >&2
    exit 1
fi
echo "fuzzing: no faults"
