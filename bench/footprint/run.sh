#!/usr/bin/env bash
# The host's memory once the page is idle (UI, web and network processes, counted as PSS) against headless
# Chromium showing the same page, measured in the same run. Idle for 8 s (2 s in the short mode).
set -euo pipefail
cd "$(dirname "$0")/../.."
idle_ms=8000
case "${MIREO_BENCH_SHORT:-0}" in ''|0) ;; *) idle_ms=2000 ;; esac
host_kb=$(scripts/desktop-session.sh bash -c '
  build/host/mireo >/dev/null 2>&1 &
  pid=$!
  sleep '"$((idle_ms / 1000))"'
  bench/footprint/pss.sh "$pid"
  kill "$pid"; wait "$pid" 2>/dev/null || true' 2>/dev/null | tail -1)
chromium_kb=$(node bench/footprint/chromium.mjs "$idle_ms" | tail -1)
echo "footprint.host_pss $((host_kb / 1024)) MB"
echo "footprint.chromium_pss $((chromium_kb / 1024)) MB"
awk -v h="$host_kb" -v c="$chromium_kb" 'BEGIN { printf "footprint.host_vs_chromium %.2f x\n", h / c }'
