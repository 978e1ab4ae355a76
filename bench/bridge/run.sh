#!/usr/bin/env bash
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/desktop-session.sh build/bench/bridge/bench_bridge 2>/dev/null | tail -1
