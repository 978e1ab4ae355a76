#!/usr/bin/env bash
# Executions per second of each fuzz target over 30 s (MIREO_FUZZ_BENCH_SECONDS; 2 s in the short mode), from its
# seed corpus, with the sanitizers on as in CI. One line per target; the last line is the slowest target.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=30
case "${MIREO_BENCH_SHORT:-0}" in ''|0) ;; *) seconds=2 ;; esac
seconds=${MIREO_FUZZ_BENCH_SECONDS:-$seconds}
targets=(fuzz_bridge fuzz_command_args fuzz_utf8_split fuzz_page_server)
scripts/fuzz.sh --build-only >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
min=""
min_name=""
for t in "${targets[@]}"; do
  mkdir -p "$work/$t"
  build-fuzz/fuzz/"$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/$t-" "$work/$t" fuzz/corpus/"$t" 2>"$work/$t.log" || true
  units=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log" | tail -1)
  rate=$(( ${units:-0} / seconds ))
  echo "fuzz.$t $rate execs/s"
  if [ -z "$min" ] || [ "$rate" -lt "$min" ]; then min=$rate; min_name=$t; fi
done
echo "fuzz.min_execs_per_s($min_name) $min execs/s"
