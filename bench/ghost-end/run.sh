#!/usr/bin/env bash
# How soon a ghost ends once its last sure way back, the tray, goes: its host leaving while the watcher stays.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/desktop-session.sh build/bench/ghost-end/bench_ghost_end 2>/dev/null | grep -E '^ghost\.'
