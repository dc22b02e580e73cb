#!/usr/bin/env bash
# Compares the shared library's ABI with the committed baseline (abidw output). Fails on a removed
# or changed function, variable or type of the interface unless the SONAME changes with it; an
# added symbol is reported and passes.
# With --write, writes the library's ABI to BASELINE instead; with --current, fails unless abidiff
# finds no difference at all, an addition included, so that the baseline stays the build's.
# Usage: check_abi.sh [--write|--current] BASELINE LIBRARY
# Exits 77, which the tests report as skipped, without abidiff.
set -euo pipefail

write=0
current=0
if [[ "${1:-}" == --write ]]; then
  write=1
  shift
elif [[ "${1:-}" == --current ]]; then
  current=1
  shift
fi
if (($# != 2)); then
  echo "usage: $0 [--write] BASELINE LIBRARY" >&2
  exit 2
fi
baseline="$1"
library="$2"
for tool in abidw abidiff readelf; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is missing (Debian: abigail-tools, binutils)"
    exit 77
  fi
done

if ((write)); then
  # The exported interface alone, without locations and with source paths relative to the
  # current directory, so that the baseline stays the same wherever and from whichever edit it
  # is made.
  abidw --exported-interfaces-only --no-corpus-path --no-comp-dir-path --no-show-locs "$library" |
    sed "s|path='$PWD/|path='|" >"$baseline"
  echo "wrote $baseline from $library"
  exit 0
fi

status=0
# The interface alone: a build for another processor compares against the same baseline.
report="$(abidiff --no-architecture --exported-interfaces-only "$baseline" "$library")" || status=$?
echo "$report"
if ((current)); then
  if ((status != 0)); then
    echo "FAILED: $baseline is not the ABI of $library ($status); run scripts/update-abi-baseline" >&2
    exit 1
  fi
  echo "The baseline is the build's ABI"
  exit 0
fi
# abidiff's status: bit 0 error, bit 1 usage, bit 2 ABI change, bit 3 incompatible change.
if ((status & 3)); then
  echo "FAILED: abidiff could not compare $library with $baseline ($status)" >&2
  exit 1
fi
old_soname="$(sed -n "s/^<abi-corpus [^>]*soname='\([^']*\)'.*/\1/p" "$baseline")"
new_soname="$(readelf -d "$library" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')"
if ((status & 8)) || grep -Eq '(^|[^0-9])[1-9][0-9]* (Removed|Changed)' <<<"$report"; then
  if [[ "$old_soname" == "$new_soname" ]]; then
    echo "FAILED: the interface of $new_soname changed incompatibly; give the library a new" \
      "major version, or undo the change" >&2
    exit 1
  fi
  echo "Incompatible changes, with a new SONAME: $old_soname -> $new_soname"
elif ((status & 4)); then
  echo "Compatible additions to $new_soname; scripts/update-abi-baseline records them"
else
  echo "The ABI of $new_soname is the baseline's"
fi
