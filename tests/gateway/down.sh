#!/usr/bin/env bash
# Brings down what up.sh started for ENV_FILE: every process by its recorded pid (and its process group), then
# the namespace and the run folder. The logs stay (beside ENV_FILE). Fails if anything is left behind.
#
# Usage: tests/gateway/down.sh ENV_FILE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"

env_file=${1:?usage: down.sh ENV_FILE}
[ -f "$env_file" ] || exit 0
[ -n "$(gw_env_get "$env_file" MIREO_GW_SKIP)" ] && exit 0
run_dir=$(gw_env_get "$env_file" MIREO_GW_RUN_DIR)
netns=$(gw_env_get "$env_file" MIREO_GW_NETNS)
# Only a run folder this harness made is removed, whatever the file says.
case $run_dir in /tmp/mireo-gw.*) ;; *) gw_die "$env_file names no run of this harness ($run_dir)" ;; esac
case $netns in mireo-gw-*) ;; *) gw_die "$env_file names no namespace of this harness ($netns)" ;; esac
# What is stopped now, for check-down.sh to look for afterwards.
if [ -f "$run_dir/pids" ]; then
  gw_env_set "$env_file" MIREO_GW_STOPPED "$(awk '{printf "%s%s:%s:%s", (NR > 1 ? "," : ""), $1, $2, $3}' "$run_dir/pids")"
fi
was_there=0
{ [ -d "$run_dir" ] || ip netns list | grep -qw "^$netns"; } && was_there=1
gw_teardown "$run_dir" "$netns"
gw_env_set "$env_file" MIREO_GW_READY 0
if [ "$was_there" = 1 ]; then gw_say "down ($netns)"; fi
