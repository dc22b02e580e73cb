#!/usr/bin/env bash
# Runs a Windows program under wine in a private network namespace whose only adapters (besides the
# loopback, which the IP Helper does not list) are veth pairs with the given hardware addresses.
# Usage: run_in_network_namespace.sh WINE_RUN TEMPLATE_PREFIX [ADDRESS ADDRESS]... -- PROGRAM [ARG]...
#
# Wine reads the adapters in its server, which lives in the namespace where it started: the program
# gets a prefix of its own (hard links to TEMPLATE_PREFIX, so that it starts in about a second), and
# the server is stopped before the namespace goes away. Needs root; exits 77 (skipped) without it.
set -euo pipefail

if [[ "${KYV_IN_NAMESPACE:-}" != 1 ]]; then
  if [[ $(id -u) -ne 0 ]] || ! unshare -n true 2>/dev/null; then
    echo "skipped: network namespaces need root"
    exit 77
  fi
  exec env KYV_IN_NAMESPACE=1 unshare -n "$0" "$@"
fi

wine_run="$1"
template="$2"
shift 2
addresses=()
while [[ $# -gt 0 && "$1" != -- ]]; do
  addresses+=("$1")
  shift
done
[[ $# -gt 0 ]] && shift
if ((${#addresses[@]} % 2 != 0 || $# == 0)); then
  echo "usage: $0 WINE_RUN TEMPLATE_PREFIX [ADDRESS ADDRESS]... -- PROGRAM [ARG]..." >&2
  exit 2
fi

for ((i = 0; i < ${#addresses[@]}; i += 2)); do
  ip link add "kyv$i" address "${addresses[i]}" type veth \
    peer name "kyv$((i + 1))" address "${addresses[i + 1]}"
done

prefix="$(mktemp -d "${TMPDIR:-/tmp}/kyv-wine-namespace.XXXXXX")"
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
