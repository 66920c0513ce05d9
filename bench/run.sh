#!/bin/sh
# Builds the native tool and runs the capture and restore benchmark on trees
# of 10,000 and 100,000 files (or the sizes given), as root.
#
#   bench/run.sh                 both sizes, 3 runs each (BENCH_REPS)
#   bench/run.sh 10000           one size
#
# Needs getfacl/setfacl (acl), getfattr/setfattr (attr), strace, /usr/bin/time.
set -eu
cd "$(dirname "$0")/.."
cmake --preset native >/dev/null
cmake --build --preset native -j2 --target aclferry aclferry-dacl >/dev/null
exec python3 bench/bench.py --aclferry build/native/aclferry \
    --aclferry-dacl build/native/aclferry-dacl "$@"
