#!/usr/bin/env bash
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/desktop-session.sh build/bench/asks/bench_asks 2>/dev/null | grep -E '^approval\.'
