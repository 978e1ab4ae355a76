#!/usr/bin/env bash
# Runs a test command against the gateway that up.sh brought up for ENV_FILE, with the file's MIREO_GW_* values
# in its environment and MIREO_GATEWAY_ENV naming the file. Where the harness could not run (not root), it says
# so and exits 77, which the tests' SKIP_RETURN_CODE turns into a skip.
#
# Usage: tests/gateway/with-gateway.sh ENV_FILE COMMAND...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"

env_file=${1:?usage: with-gateway.sh ENV_FILE COMMAND...}
shift
[ -f "$env_file" ] || gw_die "$env_file does not exist: bring the gateway up first (tests/gateway/up.sh $env_file)"
skip=$(gw_env_get "$env_file" MIREO_GW_SKIP)
if [ -n "$skip" ]; then
  echo "SKIPPED: $skip"
  exit 77
fi
[ "$(gw_env_get "$env_file" MIREO_GW_READY)" = 1 ] || gw_die "the gateway of $env_file is not up (see the up step's output)"
set -a
# shellcheck disable=SC1090
. "$env_file"
set +a
export MIREO_GATEWAY_ENV=$env_file
exec "$@"
