#!/usr/bin/env bash
# Start to the restored list shown, with a kept conversation of 2,000 entries (median of several starts).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/desktop-session.sh build/bench/restore/bench_restore 2>/dev/null | grep -E '^restore\.'
