#!/usr/bin/env bash
# Runs a Windows program under wine with a prefix and a wine server of its own. Wine reads the
# adapters in its server, which lives in the network namespace where it started: run in a private
# namespace, the program sees that namespace's adapters, whatever other servers are running.
# The prefix is made of hard links to the prefix that WINE_RUN uses (copied where links cannot
# reach it), so that it starts in about a second; the server is stopped, and the prefix removed,
# before the script ends.
# Usage: wine_in_own_prefix.sh WINE_RUN PROGRAM [ARG]...
set -euo pipefail

if (($# < 2)); then
  echo "usage: $0 WINE_RUN PROGRAM [ARG]..." >&2
  exit 2
fi
wine_run="$1"
shift
template="$("$wine_run" --print-prefix)"

prefix="$(mktemp -d "${TMPDIR:-/tmp}/kyv-wine.XXXXXX")"
export WINEPREFIX="$prefix/prefix"
cleanup() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT
if [[ -f "$template/.kyv-ready" ]]; then
  if ! cp -al "$template" "$WINEPREFIX" 2>/dev/null; then
    rm -rf "$WINEPREFIX"
    cp -a "$template" "$WINEPREFIX"
  fi
  # The server rewrites the registry files: those are the prefix's own.
  for registry in "$template"/*.reg; do
    cp --remove-destination "$registry" "$WINEPREFIX/"
  done
fi
"$wine_run" "$@"
