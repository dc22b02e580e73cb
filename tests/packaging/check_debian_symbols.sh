#!/usr/bin/env bash
# Checks the runtime package's symbols file against the library in it with dpkg-gensymbols: a
# symbol added to or removed from the library without the file fails.
# Usage: check_debian_symbols.sh PACKAGE_DIR DEBIAN_VERSION
set -euo pipefail

package_dir="$1"
version="$2"
if ! command -v dpkg-gensymbols >/dev/null; then
  echo "skipped: dpkg-gensymbols is missing (Debian: dpkg-dev)"
  exit 77
fi
debs=("$package_dir"/libkyvstructuretools1_"$version"_*.deb)
if [[ ! -f "${debs[0]}" ]]; then
  echo "skipped: no packages were made"
  exit 77
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "${debs[0]}" "$work/root"
dpkg-deb -e "${debs[0]}" "$work/root/DEBIAN"
[[ -f "$work/root/DEBIAN/symbols" ]] || {
  echo "FAILED: the runtime package has no symbols file" >&2
  exit 1
}
# dpkg-gensymbols reads the source package's control file and changelog.
mkdir "$work/debian"
printf 'Source: kyvstructuretools\n\nPackage: libkyvstructuretools1\nArchitecture: any\n' \
  >"$work/debian/control"
zcat "$work"/root/usr/share/doc/libkyvstructuretools1/changelog.Debian.gz >"$work/debian/changelog"
libraries=("$work"/root/usr/lib/*/libKyvStructureTools.so.*.*)
[[ -f "${libraries[0]}" ]] || {
  echo "FAILED: no library in the multiarch directory of the runtime package" >&2
  exit 1
}
cd "$work"
# -c4: any symbol new or missing against the file fails.
dpkg-gensymbols -plibkyvstructuretools1 -v"$version" -P"$work/root" -e"${libraries[0]}" \
  -I"$work/root/DEBIAN/symbols" -O/dev/null -c4
echo "the symbols file lists exactly the library's symbols"
