#!/bin/sh
# The include rule of the POSIX platform's layers, checked with grep:
#
#   src/platform/posix/winapi/            the base: includes only the base
#   src/platform/posix/winapi/security/   the base and security/
#   src/platform/posix/winapi/accounts/   the base, security/ and accounts/
#   src/platform/posix/winapi/files/      the base, security/, accounts/ and files/
#
# Nothing under winapi/ includes the tool's headers (not even
# platform/platform.h): it is what Windows itself supplies. The tool's own
# code (and the DACL helper in tools/) includes nothing of platform/posix or
# platform/win: platform/platform.h is its one way in.
#
# Prints each include that breaks the rule and exits 1; exits 0 when none does.
set -u
cd "$(dirname "$0")/.."
winapi=src/platform/posix/winapi
failed=0

# check <files> <allowed pattern>: every quoted include of the files must
# match the extended regular expression.
check() {
    list=$1
    allowed=$2
    for f in $list; do
        [ -f "$f" ] || continue
        grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$f" |
            sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1 \2/' |
            while read -r line path; do
                if ! printf '%s\n' "$path" | grep -Eq "$allowed"; then
                    echo "$f:$line: includes \"$path\""
                fi
            done
    done
}

base='^platform/posix/winapi/[^/]+\.h$'
security='^platform/posix/winapi/(security/)?[^/]+\.h$'
accounts='^platform/posix/winapi/((security|accounts)/)?[^/]+\.h$'
filesLayer='^platform/posix/winapi/((security|accounts|files)/)?[^/]+\.h$'
# The tool's own includes: its subsystems' headers, and of the platform only
# the headers directly in src/platform/.
tool='^(cli|accounts|record|capture|restore|admin)/[^/]+\.h$|^platform/[^/]+\.h$'

out=$(
    check "$(ls $winapi/*.h $winapi/*.cpp 2>/dev/null)" "$base"
    check "$(ls $winapi/security/* 2>/dev/null)" "$security"
    check "$(ls $winapi/accounts/* 2>/dev/null)" "$accounts"
    check "$(ls $winapi/files/* 2>/dev/null)" "$filesLayer"
    check "$(find src/cli src/accounts src/record src/capture src/restore src/admin tools -name '*.cpp' -o -name '*.h' | sort)" "$tool"
)
if [ -n "$out" ]; then
    echo "Includes that break the layers of src/platform/posix:"
    echo "$out"
    failed=1
fi
exit $failed
