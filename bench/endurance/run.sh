#!/usr/bin/env bash
# The web process's memory after 1,000 turns divided by after 100 (MIREO_BENCH_TURNS to shorten).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/desktop-session.sh build/bench/endurance/bench_endurance 2>/dev/null | grep -E '^endurance\.'
