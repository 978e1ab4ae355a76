#!/usr/bin/env bash
# check-down.sh against stand-in runs: a namespace of this test that holds the old namespace's inode number but
# not its mark (as when the kernel gives the number of a namespace that is gone to a new one) is no leftover,
# while a process in a namespace with the run's mark is, even after the namespace's name is gone. Needs root
# (network namespaces); exits 77 (skip) without it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "SKIPPED: network namespaces need root"; exit 77; }

work=$(mktemp -d)
ns=mireo-check-$(basename "$work" | cut -d. -f2 | tr 'A-Z' 'a-z')
holder=""
cleanup() {
  if [ -n "$holder" ]; then kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null || true; fi
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
id=$(stat -L -c %i "/run/netns/$ns")
# A process in the namespace, holding it once its name is removed.
ip netns exec "$ns" sleep 600 &
holder=$!
for _ in $(seq 1 100); do [ "$(stat -L -c %i "/proc/$holder/ns/net" 2>/dev/null)" = "$id" ] && break; sleep 0.05; done
ip netns del "$ns"

# env_for MARK: the env file down.sh leaves for a run whose namespace had this test's number and MARK.
env_for() {
  printf '%s\n' MIREO_GW_READY=0 "MIREO_GW_STOPPED=model:999999999:1" "MIREO_GW_NETNS=$ns" "MIREO_GW_NETNS_ID=$id" \
    "MIREO_GW_NETNS_MARK=$1" "MIREO_GW_RUN_DIR=$work/gone" >"$work/gw.env"
  echo "$work/gw.env"
}

status=0
# Another namespace with the number: no mark of the run on its loopback.
nsenter --net="/proc/$holder/ns/net" ip link set lo alias "someone-else"
if ! out=$("$here/check-down.sh" "$(env_for "$ns-run1")" 2>&1); then
  echo "FAIL: a namespace that only shares the number was taken for the run's: $out"; status=1
fi
# The run's own namespace, its name gone, a process still in it.
nsenter --net="/proc/$holder/ns/net" ip link set lo alias "$ns-run1"
if out=$("$here/check-down.sh" "$(env_for "$ns-run1")" 2>&1); then
  echo "FAIL: a process left in the run's namespace was not found: $out"; status=1
elif ! grep -q "pid $holder (sleep 600 *) is still in the namespace" <<<"$out"; then
  echo "FAIL: the leftover was not named: $out"; status=1
fi
[ "$status" = 0 ] && echo "check-down.sh: tells the run's namespace from one that got its number"
exit "$status"
