#!/usr/bin/env bash
# Makes the build's packages with cpack into a fresh OUTPUT directory.
# Usage: make_packages.sh CPACK CPACK_CONFIG OUTPUT GENERATOR
# Exits 77, which the tests report as skipped, when a tool the generator needs is missing; the
# tests on the packages then find none and report skipped too.
set -euo pipefail

if (($# != 4)); then
  echo "usage: $0 CPACK CPACK_CONFIG OUTPUT GENERATOR" >&2
  exit 2
fi
cpack="$1"
config="$2"
output="$3"
generator="$4"
rm -rf "$output"
if [[ "$generator" == DEB ]]; then
  # dpkg-shlibdeps finds the dependencies, readelf the SONAME for the shlibs file.
  for tool in dpkg-shlibdeps readelf; do
    if ! command -v "$tool" >/dev/null; then
      echo "skipped: $tool is missing (Debian: dpkg-dev, binutils)"
      exit 77
    fi
  done
fi
"$cpack" -G "$generator" --config "$config"
ls -l "$output"
