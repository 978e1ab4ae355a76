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
# Only the starts' own lines: services of the desktop session may write to its output too.
grep -E '^[0-9]+(\.[0-9]+)?$' /tmp/mireo-startup.$$ | sort -n |
  awk '{ v[NR] = $1 } END { if (NR != '"$starts"') exit 1; printf "startup.dom_content_loaded_median %.0f ms\n", v[int((NR + 1) / 2)] }' ||
  { echo "startup: not every start printed its time" >&2; rm -f /tmp/mireo-startup.$$; exit 1; }
rm -f /tmp/mireo-startup.$$
