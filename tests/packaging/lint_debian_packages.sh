#!/usr/bin/env bash
# Runs lintian --pedantic on the Debian packages: any tag fails but those that ACCEPTED (the
# packaging notes) lists as "- `tag`: reason" under its heading "Accepted lintian tags".
# Usage: lint_debian_packages.sh PACKAGE_DIR ACCEPTED
set -euo pipefail

if ! command -v lintian >/dev/null; then
  echo "skipped: lintian is missing"
  exit 77
fi
if [[ ! -d "$1" ]]; then
  echo "skipped: no packages were made"
  exit 77
fi
accepted="$(sed -n '/^## Accepted lintian tags/,/^## /s/^- `\([a-z0-9-]*\)`: .*/\1/p' "$2" |
  paste -sd, -)"
[[ -n "$accepted" ]] || {
  echo "FAILED: no accepted tags found in $2" >&2
  exit 1
}
lintian -I --pedantic --fail-on error,warning,info,pedantic --suppress-tags "$accepted" "$1"/*.deb
