#!/usr/bin/env bash
# Size of the host executable as shipped: stripped of symbols and debug information.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=$(mktemp)
trap 'rm -f "$out"' EXIT
strip -o "$out" build/host/mireo
echo "binary_size.stripped_host $(( $(stat -c %s "$out") / 1024 )) KiB"
