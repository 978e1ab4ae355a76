#!/usr/bin/env bash
# Brings up the real gateway (tests/gateway), runs the live-link benchmark against it in the real host, and brings
# it down again. Figures: history shown after the link is up, idle CPU, and link against HTTP (last line).
set -euo pipefail
cd "$(dirname "$0")/../.."
env_file=$(mktemp -d)/gateway.env
trap 'tests/gateway/down.sh "$env_file" >/dev/null 2>&1 || true' EXIT
tests/gateway/up.sh "$env_file" >/dev/null
scripts/desktop-session.sh tests/gateway/with-gateway.sh "$env_file" build/bench/live-link/bench_live_link 2>/dev/null |
  grep -E '^live_link\.'
