#!/usr/bin/env bash
# Process start to the page's DOMContentLoaded in the real host under Xvfb, median of 5 starts (1 in the short
# mode).
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=build/bench/startup/bench_startup
starts=5
case "${MIREO_BENCH_SHORT:-0}" in ''|0) ;; *) starts=1 ;; esac
scripts/desktop-session.sh bash -c '
  for i in $(seq '"$starts"'); do MIREO_BENCH_T0=$(date +%s%N) '"$bin"' 2>/dev/null | tail -1; done' > /tmp/mireo-startup.$$
sort -n /tmp/mireo-startup.$$ | awk '{ v[NR] = $1 } END { printf "startup.dom_content_loaded_median %.0f ms\n", v[int((NR + 1) / 2)] }'
rm -f /tmp/mireo-startup.$$
