#!/usr/bin/env bash
# Runs the live-link benchmark against the real gateway in the real host. Figures: history shown after the link is
# up, idle CPU, and link against HTTP (last line). The gateway is the one MIREO_GATEWAY_ENV names when that one is
# up (the short mode in `make test` joins the suite's gateway: ctest -R bench.live_link); otherwise this brings
# one up (tests/gateway) and down again.
set -euo pipefail
cd "$(dirname "$0")/../.."
env_file=${MIREO_GATEWAY_ENV:-}
if [ -z "$env_file" ] || ! grep -qx 'MIREO_GW_READY=1' "$env_file" 2>/dev/null; then
  env_file=$(mktemp -d)/gateway.env
  trap 'tests/gateway/down.sh "$env_file" >/dev/null 2>&1 || true' EXIT
  tests/gateway/up.sh "$env_file" >/dev/null
fi
scripts/desktop-session.sh tests/gateway/with-gateway.sh "$env_file" build/bench/live-link/bench_live_link 2>/dev/null |
  grep -E '^live_link\.'
