#!/usr/bin/env bash
# Every build tree shares one wine prefix per architecture, in the user's cache: a prefix of each
# build tree's own filled the disk of a machine that builds every configuration. WINEPREFIX and
# XDG_CACHE_HOME are followed.
# Usage: check_wine_prefix.sh WINE_RUN WINE64_RUN WORK
set -euo pipefail
run=$1 run64=$2 work=$3
rm -rf "$work"
mkdir -p "$work/home" "$work/a/build" "$work/b/build"
touch "$work/a/build/CMakeCache.txt" "$work/b/build/CMakeCache.txt"
fail() {
  echo "FAIL: $*"
  exit 1
}
prefix() { (cd "$1" && env -u WINEPREFIX -u XDG_CACHE_HOME HOME="$work/home" "$2" --print-prefix); }
a=$(prefix "$work/a/build" "$run")
b=$(prefix "$work/b/build" "$run")
a64=$(prefix "$work/a/build" "$run64")
[[ $a == "$b" ]] || fail "two build trees, two prefixes: $a and $b"
[[ $a == "$work/home/.cache/"* ]] || fail "the prefix is not in the user's cache: $a"
[[ $a64 != "$a" && $a64 == "$work/home/.cache/"* ]] || fail "the 64-bit prefix: $a64 beside $a"
cached=$(cd "$work/b" && env -u WINEPREFIX XDG_CACHE_HOME="$work/cache" "$run" --print-prefix)
[[ $cached == "$work/cache/"* ]] || fail "XDG_CACHE_HOME not followed: $cached"
own=$(cd "$work/b" && WINEPREFIX="$work/own" "$run" --print-prefix)
[[ $own == "$work/own" ]] || fail "WINEPREFIX not followed: $own"
echo "one prefix per architecture: $a and $a64"
