#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) in build-fuzz, replays each
# target's checked-in corpus in fuzz/corpus/<target> input by input, then fuzzes it for a bounded time from there.
# A crash fails the run; its input is left in build-fuzz/artifacts/ (add it to the target's corpus once fixed, and
# every later run replays it).
# Usage: scripts/fuzz.sh [target ...]   MIREO_FUZZ_SECONDS: seconds of fuzzing per target (default 60; `make test`
#        runs 12, as a regression check)   MIREO_FUZZ_JOBS: targets fuzzed side by side (default 1)
#        scripts/fuzz.sh --build-only     MIREO_FUZZ_BUILT=1: installed and built already, no install or build step
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${MIREO_FUZZ_SECONDS:-60}
jobs=${MIREO_FUZZ_JOBS:-1}
targets=(fuzz_bridge fuzz_command_args fuzz_utf8_split fuzz_page_server fuzz_link_protocol)
build_only=0
if [ "${1:-}" = --build-only ]; then build_only=1; shift; fi
[ $# -gt 0 ] && targets=("$@")

if [ "${MIREO_FUZZ_BUILT:-0}" != 1 ]; then
  scripts/setup.sh test
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  CXX=clang++ cmake -S . -B build-fuzz -DMIREO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" >/dev/null
  cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]}" >/dev/null
fi
[ "$build_only" = 1 ] && exit 0

mkdir -p build-fuzz/artifacts

# One target: its seeds one by one (each must run clean), then fuzzing. Prints its lines when it is done, so that
# targets run side by side do not mix their output.
run_target() {
  local t=$1 bin=build-fuzz/fuzz/$1 log=build-fuzz/$1.log
  # New inputs go to a scratch folder; the checked-in seeds are only read.
  local work=build-fuzz/corpus/$t
  mkdir -p "$work"
  local seeds=(fuzz/corpus/"$t"/*)
  if ! "$bin" -timeout=10 -rss_limit_mb=2048 -artifact_prefix=build-fuzz/artifacts/"$t"- "${seeds[@]}" \
      >build-fuzz/"$t".replay.log 2>&1; then
    echo "fuzz: $t failed on its checked-in corpus; see build-fuzz/$t.replay.log and build-fuzz/artifacts/" >&2
    tail -40 build-fuzz/"$t".replay.log >&2
    return 1
  fi
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix=build-fuzz/artifacts/"$t"- "$work" fuzz/corpus/"$t" 2>"$log"; then
    echo "fuzz: $t failed; see $log and build-fuzz/artifacts/" >&2
    tail -40 "$log" >&2
    return 1
  fi
  echo "== $t: ${#seeds[@]} seeds replayed, fuzzed ${seconds} s"
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$log" || true
}

status=0
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit "$status"
