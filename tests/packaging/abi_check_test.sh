#!/usr/bin/env bash
# The ABI check's verdicts, on small libraries built here from one baseline version: the same
# interface and an added function pass; a removed function, a grown structure or renumbered
# enumerators fail, unless the SONAME's major number changes with it.
# Usage: abi_check_test.sh CXX CHECK_ABI
set -euo pipefail

cxx="$1"
check_abi="$(realpath "$2")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

# Builds lib<name>.so from a header and sources, with the given SONAME major number; each also has
# an enum (its enumerators ENUM, by default { RED, GREEN }) that a function takes.
build() {
  local name="$1" major="$2" header="$3" source="$4" enumerators="{ RED, GREEN }"
  (($# < 5)) || enumerators="$5"
  mkdir -p "$name"
  printf '%s\nenum Color %s; void Paint(Color);\n' "$header" "$enumerators" >"$name/fixture.h"
  printf '#include "fixture.h"\n%s\nvoid Paint(Color) {}\n' "$source" >"$name/fixture.cc"
  "$cxx" -g -shared -fPIC -Wl,-soname,libfixture.so."$major" -o "$name/libfixture.so" \
    "$work/$name/fixture.cc"
}
build base 1 'struct Block { int size; }; int Size(Block*); int Twice(int);' \
  'int Size(Block* b) { return b->size; } int Twice(int x) { return 2 * x; }'
build same 1 'struct Block { int size; }; int Size(Block*); int Twice(int);' \
  'int Size(Block* b) { return b->size; } int Twice(int x) { return 2 * x; }'
build added 1 'struct Block { int size; }; int Size(Block*); int Twice(int); int Thrice(int);' \
  'int Size(Block* b) { return b->size; } int Twice(int x) { return 2 * x; }
   int Thrice(int x) { return 3 * x; }'
build removed 1 'struct Block { int size; }; int Size(Block*);' \
  'int Size(Block* b) { return b->size; }'
build grown 1 'struct Block { int size; int type; }; int Size(Block*); int Twice(int);' \
  'int Size(Block* b) { return b->size + b->type; } int Twice(int x) { return 2 * x; }'
build renumbered 1 'struct Block { int size; }; int Size(Block*); int Twice(int);' \
  'int Size(Block* b) { return b->size; } int Twice(int x) { return 2 * x; }' '{ RED = 1, GREEN }'
build removed_major 2 'struct Block { int size; }; int Size(Block*);' \
  'int Size(Block* b) { return b->size; }'

status=0
"$check_abi" --write base.abi base/libfixture.so >/dev/null || status=$?
if ((status != 0)); then exit "$status"; fi

failures=0
expect() {
  local verdict="$1" name="$2" result=0
  "$check_abi" base.abi "$name/libfixture.so" >"$name.out" 2>&1 || result=$?
  if [[ "$verdict" == pass && $result -ne 0 || "$verdict" == fail && $result -ne 1 ]]; then
    echo "FAILED: $name: expected $verdict, got status $result:" >&2
    cat "$name.out" >&2
    failures=$((failures + 1))
  fi
}
expect pass same
expect pass added
expect fail removed
expect fail grown
expect fail renumbered
expect pass removed_major
grep -q "Thrice" added.out || {
  echo "FAILED: the added function is not reported" >&2
  failures=$((failures + 1))
}
((failures == 0))
