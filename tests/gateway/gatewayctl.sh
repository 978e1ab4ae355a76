#!/usr/bin/env bash
# Stops, starts or restarts the gateway of a running harness alone: the scripted model, the relays and the
# machine's address stay, and so does the gateway's state (its sessions and paired devices). Starting waits until
# it answers and, unless --cold, runs one warm-up turn, as up.sh does. MIREO_GW_GATEWAY_PID in ENV_FILE follows.
#
# Usage: tests/gateway/gatewayctl.sh ENV_FILE stop|start|restart [--cold]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"

env_file=${1:?usage: gatewayctl.sh ENV_FILE stop|start|restart [--cold]}
action=${2:?usage: gatewayctl.sh ENV_FILE stop|start|restart [--cold]}
warm=1
[ "${3:-}" = --cold ] && warm=0
[ "$(gw_env_get "$env_file" MIREO_GW_URL)" ] || gw_die "$env_file is not a running harness (run up.sh first)"
run_dir=$(gw_env_get "$env_file" MIREO_GW_RUN_DIR)
[ -d "$run_dir" ] || gw_die "the run of $env_file is gone (brought down?)"

stop() {
  gw_stop "$run_dir" gateway
  gw_env_set "$env_file" MIREO_GW_GATEWAY_PID ""
}

start() {
  local url token started=$SECONDS
  grep -q '^gateway ' "$run_dir/pids" && gw_die "the gateway of $env_file is running already"
  url=$(gw_env_get "$env_file" MIREO_GW_URL)
  token=$(gw_env_get "$env_file" MIREO_GW_TOKEN)
  gw_bring_up "$env_file" "$url" || gw_die "the gateway did not come back (see $(gw_env_get "$env_file" MIREO_GW_LOG_DIR)/gateway.log)"
  if [ "$warm" = 1 ]; then gw_warm_up "$url" "$token" || gw_die "the gateway came back but could not run a turn"; fi
  gw_say "gateway started again (pid $gw_gateway_pid) in $((SECONDS - started)) s"
}

case $action in
  stop) stop ;;
  start) start ;;
  restart) stop; start ;;
  *) gw_die "unknown action $action (stop, start or restart)" ;;
esac
