#!/usr/bin/env bash
# Runs lintian on the Debian packages: any error fails; the warnings that remain are listed in the
# README with their reasons.
# Usage: lint_debian_packages.sh PACKAGE_DIR
set -euo pipefail

if ! command -v lintian >/dev/null; then
  echo "skipped: lintian is missing"
  exit 77
fi
if [[ ! -d "$1" ]]; then
  echo "skipped: no packages were made"
  exit 77
fi
lintian --fail-on error "$1"/*.deb
