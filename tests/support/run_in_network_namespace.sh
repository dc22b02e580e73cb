#!/usr/bin/env bash
# Runs a program in a private network namespace whose only adapters besides the loopback are veth
# pairs with the given hardware addresses (none: the loopback alone).
# Usage: run_in_network_namespace.sh [ADDRESS ADDRESS]... -- PROGRAM [ARG]...
# Needs root; exits 77, which the tests report as skipped, without it.
set -euo pipefail

if [[ "${KYV_IN_NETWORK_NAMESPACE:-}" != 1 ]]; then
  if [[ $(id -u) -ne 0 ]] || ! unshare -n true 2>/dev/null || ! command -v ip >/dev/null; then
    echo "skipped: private network namespaces need root and iproute2"
    exit 77
  fi
  exec env KYV_IN_NETWORK_NAMESPACE=1 unshare -n "$0" "$@"
fi

addresses=()
while [[ $# -gt 0 && "$1" != -- ]]; do
  addresses+=("$1")
  shift
done
[[ $# -gt 0 ]] && shift
if ((${#addresses[@]} % 2 != 0 || $# == 0)); then
  echo "usage: $0 [ADDRESS ADDRESS]... -- PROGRAM [ARG]..." >&2
  exit 2
fi

for ((i = 0; i < ${#addresses[@]}; i += 2)); do
  ip link add "kyv$i" address "${addresses[i]}" type veth \
    peer name "kyv$((i + 1))" address "${addresses[i + 1]}"
done
exec "$@"
