#!/usr/bin/env bash
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/desktop-session.sh build/bench/fallback-voice/bench_fallback_voice 2>/dev/null | grep -E '^fallback_voice\.'
