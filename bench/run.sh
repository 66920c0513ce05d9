#!/bin/sh
# Builds the native tool and the minimal reader, and runs the capture and
# restore benchmark as root: each tree (BENCH_TREE) at each size, on each file
# system (BENCH_FS), then the cost per distinct account and the long lists.
#
#   bench/run.sh                          share and old trees, 10,000 and 100,000 files,
#                                         tmpfs and a fresh ext4 image, 3 runs each
#   bench/run.sh 100000                   one size
#   BENCH_TREE=share BENCH_FS=ext4 bench/run.sh 100000
#   BENCH_REPS=5 BENCH_AGED=0 BENCH_ACCOUNTS=0 BENCH_LIST=0 bench/run.sh 10000
#
# BENCH_TREE   share,old        trees (share: every entry with a DACL; old: 10%)
# BENCH_FS     tmpfs,ext4       file systems (also: disk, a folder in /tmp)
# BENCH_REPS   3                timed runs of each command (the minimum is kept)
# BENCH_AGED   10               on ext4, restore again after this many restores (0: not)
# BENCH_ONE_CORE 1              also time the tool pinned to one core (0: not)
# BENCH_PERF   0                1: profile one more restore of each case (perf)
# BENCH_ACCOUNTS 4000           files of the cost-per-account case (0: none)
# BENCH_LIST   1000000,2500000,5000000   long-list captures (0: none)
#
# Needs getfacl/setfacl (acl), getfattr/setfattr (attr), strace, /usr/bin/time,
# taskset, mkfs.ext4 and dumpe2fs (e2fsprogs), a C compiler; perf (linux-perf)
# for BENCH_PERF=1.
set -eu
cd "$(dirname "$0")/.."
cmake --preset native >/dev/null
cmake --build --preset native -j2 --target aclferry aclferry-dacl >/dev/null
cc -O2 -std=c11 -D_GNU_SOURCE -Wall -Wextra -Werror -o build/native/minread bench/minread.c
exec python3 bench/bench.py --aclferry build/native/aclferry --aclferry-dacl build/native/aclferry-dacl \
    --minread build/native/minread "$@"
