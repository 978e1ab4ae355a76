#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) in build-fuzz and runs each
# for a bounded time from its checked-in seed corpus in fuzz/corpus/<target>. A crash fails the run; its input
# is left in build-fuzz/artifacts/ (add it to the target's corpus once fixed).
# Usage: scripts/fuzz.sh [target ...]   MIREO_FUZZ_SECONDS: seconds per target (default 60)
#        scripts/fuzz.sh --build-only
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${MIREO_FUZZ_SECONDS:-60}
targets=(fuzz_bridge fuzz_command_args fuzz_utf8_split fuzz_page_server fuzz_link_protocol)
build_only=0
if [ "${1:-}" = --build-only ]; then build_only=1; shift; fi
[ $# -gt 0 ] && targets=("$@")

scripts/setup.sh test
CXX=clang++ cmake -S . -B build-fuzz -DMIREO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]}" >/dev/null
[ "$build_only" = 1 ] && exit 0

mkdir -p build-fuzz/artifacts
status=0
for t in "${targets[@]}"; do
  # New inputs go to a scratch folder; the checked-in seeds are only read.
  work=build-fuzz/corpus/$t
  mkdir -p "$work"
  echo "== $t (${seconds} s)"
  if ! build-fuzz/fuzz/"$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix=build-fuzz/artifacts/"$t"- "$work" fuzz/corpus/"$t" 2>build-fuzz/"$t".log; then
    echo "fuzz: $t failed; see build-fuzz/$t.log and build-fuzz/artifacts/" >&2
    tail -40 build-fuzz/"$t".log >&2
    status=1
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' build-fuzz/"$t".log || true
done
exit "$status"
