#!/usr/bin/env bash
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/desktop-session.sh build/bench/first-speech/bench_first_speech 2>/dev/null | grep -E '^first_(text|speech)'
