#!/usr/bin/env bash
# tools/abi-check on small stand-in libraries: a baseline, then each kind of change against it.
# Usage: abi_check_test.sh ABI_CHECK CXX WORK_DIR. Exits 77 (skipped) without abigail-tools.
set -euo pipefail
abi_check=$1 cxx=$2 work=$3
if ! command -v abidw >/dev/null || ! command -v abidiff >/dev/null; then
    echo "abigail-tools is not installed (apt-get install abigail-tools): skipped"
    exit 77
fi
rm -rf "$work"
mkdir -p "$work"

# make_tree NAME SONAME_NUMBER HEADER SOURCE: a build tree with both libraries; libkvnet is built
# from SOURCE over HEADER, libkvsupt stays the same.
make_tree() {
    local tree=$work/$1
    mkdir -p "$tree/include" "$tree/kvnet" "$tree/kvsupt"
    printf '%s\n' "$3" >"$tree/include/api.hpp"
    printf '#include "api.hpp"\n%s\n' "$4" >"$tree/kvnet.cpp"
    printf 'struct Support { int n; };\nint support(Support* p);\n' >"$tree/include/support.hpp"
    printf '#include "support.hpp"\nint support(Support* p) { return p->n; }\n' >"$tree/kvsupt.cpp"
    "$cxx" -g -shared -fPIC -I"$tree/include" -Wl,-soname,"libkvnet.so.$2" "$tree/kvnet.cpp" \
        -o "$tree/kvnet/libkvnet.so"
    "$cxx" -g -shared -fPIC -I"$tree/include" -Wl,-soname,"libkvsupt.so.$2" "$tree/kvsupt.cpp" \
        -o "$tree/kvsupt/libkvsupt.so"
}
header='struct Value { int a; };
int read(Value* p);'
make_tree base 2 "$header" 'int read(Value* p) { return p->a; }'
make_tree added 2 "$header
int write(Value* p, int a);" 'int read(Value* p) { return p->a; }
int write(Value* p, int a) { return p->a = a; }'
make_tree grown 2 'struct Value { int a; int b; };
int read(Value* p);' 'int read(Value* p) { return p->a + p->b; }'
make_tree removed 2 'struct Value { int a; };' 'int unused() { return 0; }'
make_tree bumped 3 'struct Value { int a; int b; };
int read(Value* p);' 'int read(Value* p) { return p->a + p->b; }'

failures=0
# check TREE ABI_DIR EXPECTED_STATUS EXPECTED_TEXT
check() {
    local out rc=0
    out=$("$abi_check" --abi-dir "$2" --headers "$work/$1/include" compare "$work/$1" 2>&1) || rc=$?
    if [ "$rc" -ne "$3" ] || ! grep -q -- "$4" <<<"$out"; then
        echo "FAIL: $1 against $2: status $rc (expected $3), output lacks '$4':"
        echo "$out"
        failures=$((failures + 1))
    else
        echo "ok: $1 against $(basename "$2"): status $rc"
    fi
}

# No baseline yet: nothing compared, no failure.
check base "$work/none" 0 "libkvnet.so.2: no baseline .*libkvnet.so.2.abi, so not compared"

"$abi_check" --abi-dir "$work/abi" --headers "$work/base/include" baseline "$work/base"
for f in libkvnet.so.2.abi libkvsupt.so.2.abi; do
    [ -s "$work/abi/$f" ] || { echo "FAIL: baseline $f not written"; failures=$((failures + 1)); }
done
if grep -q "$work" "$work/abi/libkvnet.so.2.abi"; then
    echo "FAIL: the baseline holds paths of this machine"
    failures=$((failures + 1))
fi

# tree      status  what abi-check must say
cases=(
    "base     0 libkvnet.so.2: no change but additions"
    "added    0 libkvnet.so.2: no change but additions"
    "grown    1 libkvnet.so.2: the ABI changed"
    "removed  1 libkvnet.so.2: the ABI changed"
    "bumped   0 libkvnet.so.3: no baseline .*(there is: libkvnet.so.2.abi"
)
for c in "${cases[@]}"; do
    read -r tree status text <<<"$c"
    check "$tree" "$work/abi" "$status" "$text"
done
# The support library did not change in any tree.
check grown "$work/abi" 1 "libkvsupt.so.2: no change but additions"

if [ "$failures" -ne 0 ]; then
    echo "$failures of the checks failed"
    exit 1
fi
