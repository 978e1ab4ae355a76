#!/usr/bin/env bash
# Press of the screen button to the picture shown above the message box, X11 path, on a 1920 x 1080 screen.
set -euo pipefail
cd "$(dirname "$0")/../.."
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
MIREO_SCREEN=1920x1080x24 scripts/desktop-session.sh build/bench/screen-capture/bench_screen_capture 2>"$log" |
  grep -E '^screen_capture\.' || status=$?
# Each run's own line, and why one failed, without the test desktop's chatter.
grep -E '^run [0-9]+:' "$log" >&2 || true
exit "$status"
