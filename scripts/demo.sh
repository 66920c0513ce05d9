#!/bin/sh
# Installs, builds the native preset and shows capture and restore on a sample:
# a few files get DACLs, capture records them, and restore sets them on a copy
# of the files. Setting DACLs natively writes the security.NTACL attribute,
# which needs root; without it the sample shows the DACLs made from the modes.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset native >/dev/null
cmake --build --preset native >/dev/null
bin=$(pwd)/build/native

work=$(mktemp -d /tmp/aclferry-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/old/projects/reports" "$work/new"
echo "quarterly figures" >"$work/old/projects/reports/q1.txt"
echo "plans" >"$work/old/projects/plan.txt"
cd "$work/old"

step() { printf '\n== %s\n' "$*"; }

if [ "$(id -u)" -eq 0 ]; then
    step "Setting DACLs with aclferry-dacl"
    "$bin/aclferry-dacl" set projects "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;S-1-22-2-0)"
    "$bin/aclferry-dacl" set projects/plan.txt "D:(D;;FW;;;WD)(A;;FR;;;WD)(A;;FA;;;S-1-22-1-0)"
    "$bin/aclferry-dacl" set projects/reports/q1.txt "D:P(A;;FA;;;S-1-22-1-0)(A;;FR;;;AU)"
else
    step "Not root: the files keep the DACLs made from their modes"
fi
for f in projects projects/plan.txt projects/reports/q1.txt; do
    printf '%-26s %s\n' "$f" "$("$bin/aclferry-dacl" get "$f")"
done

step "File list (relative paths, so the record applies wherever it is restored)"
printf 'projects/reports/q1.txt\nprojects\nprojects/plan.txt\n' | tee ../list.txt

step "aclferry list.txt -c record.txt"
"$bin/aclferry" ../list.txt -c ../record.txt

step "The record file (CR LF line ends shown as \\r)"
sed 's/\r$/\\r/' ../record.txt

step "A copy of the files without their DACLs"
cp -r --no-preserve=all projects "$work/new/"
cd "$work/new"
for f in projects projects/plan.txt projects/reports/q1.txt; do
    printf '%-26s %s\n' "$f" "$("$bin/aclferry-dacl" get "$f")"
done

step "aclferry record.txt -a (the Line: echoes go to standard error)"
"$bin/aclferry" ../record.txt -a 2>&1

step "The copy after restore"
for f in projects projects/plan.txt projects/reports/q1.txt; do
    printf '%-26s %s\n' "$f" "$("$bin/aclferry-dacl" get "$f")"
done
