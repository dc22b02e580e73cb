#!/usr/bin/env bash
# Runs a Windows program under wine with a prefix and a wine server of its own. Wine reads the
# adapters in its server, which lives in the network namespace where it started: run in a private
# namespace, the program sees that namespace's adapters, whatever other servers are running.
# The prefix is made of hard links to TEMPLATE_PREFIX, so that it starts in about a second; the
# server is stopped, and the prefix removed, before the script ends.
# Usage: wine_in_own_prefix.sh WINE_RUN TEMPLATE_PREFIX PROGRAM [ARG]...
set -euo pipefail

if (($# < 3)); then
  echo "usage: $0 WINE_RUN TEMPLATE_PREFIX PROGRAM [ARG]..." >&2
  exit 2
fi
wine_run="$1"
template="$2"
shift 2

prefix="$(mktemp -d "${TMPDIR:-/tmp}/kyv-wine.XXXXXX")"
export WINEPREFIX="$prefix/prefix"
cleanup() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT
if [[ -f "$template/.kyv-ready" ]]; then
  cp -al "$template" "$WINEPREFIX"
  # The server rewrites the registry files: those are the prefix's own.
  for registry in "$template"/*.reg; do
    cp --remove-destination "$registry" "$WINEPREFIX/"
  done
fi
"$wine_run" "$@"
