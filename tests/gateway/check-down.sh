#!/usr/bin/env bash
# After down.sh: proves that the run of ENV_FILE left nothing behind, looking afresh rather than trusting the
# teardown: none of the processes it stopped is alive, no process is left in its network namespace (found by the
# namespace's inode number even after its name is gone, and told apart from a later namespace that got the same
# number by the mark up.sh put on its loopback), the name is gone and so is the run folder.
#
# Usage: tests/gateway/check-down.sh ENV_FILE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"

env_file=${1:?usage: check-down.sh ENV_FILE}
[ -f "$env_file" ] || gw_die "$env_file does not exist"
skip=$(gw_env_get "$env_file" MIREO_GW_SKIP)
if [ -n "$skip" ]; then echo "SKIPPED: $skip"; exit 77; fi

problems=()
[ "$(gw_env_get "$env_file" MIREO_GW_READY)" = 0 ] || problems+=("the env file still says the gateway is up")
stopped=$(gw_env_get "$env_file" MIREO_GW_STOPPED)
[ -n "$stopped" ] || problems+=("down.sh recorded no processes it stopped")
IFS=, read -ra records <<<"$stopped"
for record in "${records[@]}"; do
  IFS=: read -r name pid started <<<"$record"
  gw_is_ours "$pid" "$started" && problems+=("$name (pid $pid) is still running")
done
netns=$(gw_env_get "$env_file" MIREO_GW_NETNS)
netns_id=$(gw_env_get "$env_file" MIREO_GW_NETNS_ID)
netns_mark=$(gw_env_get "$env_file" MIREO_GW_NETNS_MARK)
ip netns list | grep -qw "^$netns" && problems+=("the namespace $netns still exists")
if [ -n "$netns_id" ] && [ -n "$netns_mark" ]; then
  # The inode number only finds candidates: once the namespace is gone the kernel may give the number to another
  # one, so a candidate counts only when its loopback carries the run's mark (a process that ended meanwhile is
  # not looked at).
  for ns in /proc/[0-9]*/ns/net; do
    [ "$(stat -L -c %i "$ns" 2>/dev/null)" = "$netns_id" ] || continue
    pid=${ns#/proc/}; pid=${pid%%/*}
    nsenter --net="$ns" ip -o link show lo 2>/dev/null | grep -qF "alias $netns_mark" || continue
    problems+=("pid $pid ($(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c1-80)) is still in the namespace")
  done
else
  problems+=("the env file does not name the namespace's identity and mark")
fi
run_dir=$(gw_env_get "$env_file" MIREO_GW_RUN_DIR)
[ -e "$run_dir" ] && problems+=("the run folder $run_dir is still there")

if [ ${#problems[@]} -gt 0 ]; then printf 'gateway: left behind: %s\n' "${problems[@]}" >&2; exit 1; fi
gw_say "nothing left of $netns: ${#records[@]} processes gone, namespace and run folder removed"
