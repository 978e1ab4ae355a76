#!/usr/bin/env bash
# Start to the restored list shown, with a kept conversation of 2,000 entries, and with a full file of the worst
# entries it takes (medians of several starts).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/desktop-session.sh build/bench/restore/bench_restore 2>/dev/null | grep -E '^restore\.'
