#!/usr/bin/env bash
# Makes the packages a second time, a second later, over the first ones, and compares the two
# byte for byte: the times in them come from SOURCE_DATE_EPOCH, not from the clock.
# Usage: check_reproducible.sh CPACK CPACK_CONFIG PACKAGE_DIR
set -euo pipefail

cpack="$1"
config="$2"
package_dir="$3"
if [[ ! -d "$package_dir" ]]; then
  echo "skipped: no packages were made"
  exit 77
fi
first="$(mktemp -d)"
trap 'rm -rf "$first"' EXIT
cp "$package_dir"/*.deb "$first/"
sleep 1
"$cpack" -G DEB --config "$config" >/dev/null
failures=0
for deb in "$first"/*.deb; do
  if ! cmp -s "$deb" "$package_dir/${deb##*/}"; then
    echo "FAILED: ${deb##*/} differs when made again" >&2
    failures=$((failures + 1))
  fi
done
((failures == 0)) || exit 1
echo "the packages are the same when made again"
