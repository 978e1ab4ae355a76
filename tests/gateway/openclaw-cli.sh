#!/usr/bin/env bash
# Runs the gateway's own command line against the gateway of a running harness, inside its namespace and with its
# HOME and configuration, as the owner of that gateway would on its machine: for example
#   openclaw-cli.sh ENV_FILE devices approve <requestId>
#   openclaw-cli.sh ENV_FILE config set gateway.nodes.pairing.autoApproveLocal false
# Bounded to 2 minutes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"

env_file=${1:?usage: openclaw-cli.sh ENV_FILE ARGUMENTS...}
shift
[ "$(gw_env_get "$env_file" MIREO_GW_READY)" = 1 ] || gw_die "the gateway of $env_file is not up"
run_dir=$(gw_env_get "$env_file" MIREO_GW_RUN_DIR)
exec timeout 120 ip netns exec "$(gw_env_get "$env_file" MIREO_GW_NETNS)" env -i \
  HOME="$run_dir/home" TMPDIR="$run_dir/tmp" PATH="$(dirname "$gw_node"):/usr/bin:/bin" LANG=C.UTF-8 \
  OPENCLAW_CONFIG_PATH="$(gw_env_get "$env_file" MIREO_GW_CONFIG)" OPENCLAW_NO_AUTO_UPDATE=1 \
  "$gw_node" "$gw_openclaw" "$@"
