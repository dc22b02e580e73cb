#!/usr/bin/env bash
# Builds the packaged targets from a copy of the source tree in another directory, of another
# name and length, makes its Debian packages and compares them byte for byte with the build's own
# (PACKAGE_DIR): nothing of the build's place (paths in debug information and macros, the build
# rpath's length) may reach them. Only what the packages hold is built: no tests, no benchmarks.
# Usage: check_reproducible_builds.sh PACKAGE_DIR SOURCE_DIR CMAKE CPACK EPOCH [CMAKE_ARGUMENTS...]
# EPOCH is the build's SOURCE_DATE_EPOCH, which the copy (without the history) is given.
set -euo pipefail

if (($# < 5)); then
  echo "usage: $0 PACKAGE_DIR SOURCE_DIR CMAKE CPACK EPOCH [CMAKE_ARGUMENTS...]" >&2
  exit 2
fi
first="$(realpath -m "$1")"
shift
if [[ ! -d "$first" ]]; then
  echo "skipped: no packages were made"
  exit 77
fi
source_dir="$(realpath "$1")"
cmake="$2"
cpack="$3"
export SOURCE_DATE_EPOCH="$4"
shift 4
for tool in dpkg-shlibdeps readelf tar; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is missing (Debian: dpkg-dev, binutils, tar)"
    exit 77
  fi
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

failures=0
tree="$work/a-clone-in-another-directory/KyvStructureTools"
{
  mkdir -p "$tree"
  tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$tree" -xf -
  "$cmake" -S "$tree" -B "$tree/build/packages" -DKYV_BUILD_TESTS=OFF \
    -DKYV_BUILD_BENCHMARKS=OFF -DKYV_PACKAGE_TESTS=ON "$@" >"$tree.configure.log" 2>&1 || {
    cat "$tree.configure.log" >&2
    echo "FAILED: configuring $tree" >&2
    exit 1
  }
  "$cmake" --build "$tree/build/packages" >"$tree.build.log" 2>&1 || {
    tail -n 40 "$tree.build.log" >&2
    echo "FAILED: building $tree" >&2
    exit 1
  }
  (cd "$tree/build/packages" && "$cpack" -G DEB --config CPackConfig.cmake >"$tree.cpack.log" 2>&1) || {
    cat "$tree.cpack.log" >&2
    echo "FAILED: cpack in $tree" >&2
    exit 1
  }
}

second="$tree/build/packages/packages"
debs=("$first"/*.deb)
[[ -f "${debs[0]}" ]] || {
  echo "FAILED: no packages in $first" >&2
  exit 1
}
for deb in "${debs[@]}"; do
  name="${deb##*/}"
  if cmp -s "$deb" "$second/$name"; then
    echo "same: $name"
    continue
  fi
  echo "FAILED: $name differs when built in $tree:" >&2
  # Which files, and for ELF files which sections.
  for side in first second; do
    mkdir -p "$work/$side/$name"
    dpkg-deb -x "${!side}/$name" "$work/$side/$name"
  done
  diff -rq "$work/first/$name" "$work/second/$name" >&2 || true
  failures=$((failures + 1))
done
((failures == 0)) || exit 1
echo "the packages built in another directory are the same bytes"
