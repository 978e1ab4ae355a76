#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the C++ unit tests side by side; the real host end
# to end and the suite against the real OpenClaw gateway (CTest labels `e2e` and `gateway`; the gateway's tests skip
# when not run as root) in throw-away desktops side by side; the page's pure modules in plain Node; the check that
# every shipped language is translated whole (scripts/i18n/check.mjs); the page suite in Chromium; each fuzz target's
# corpus replayed and a short fuzzing run (`make fuzz` runs them long); every benchmark once in its short mode (a
# benchmark that no longer runs fails like a test; its figures are not judged); and the Debian package (built, linted,
# unpacked into a throw-away root and run there: a Mireo installed on the machine is not touched). Every phase runs
# even when an earlier one failed (except after a failed install or build); at the end one table gives each phase's
# seconds and result, and the exit status is non-zero when any phase failed. A test group that skipped tests says so
# in the table ("SKIPPED: why", or "ok, 3 of 90 SKIPPED"), never "ok"; with CI=true a skipped real-host or
# real-gateway test fails its phase. The groups are defined in scripts/test-groups.sh (scripts/soak.sh runs them the
# same way).
set -uo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=test-groups.sh
. scripts/test-groups.sh

# Objects already compiled elsewhere on this machine are reused (every build tree, including the package's).
command -v ccache >/dev/null && export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}

phase_names=()
phase_seconds=()
phase_results=()
started=$SECONDS
failed=0

# The result of a phase that ended with STATUS, as its table row says it: a test group that skipped tests says so
# (the summary its check wrote to the file SUMMARY, see scripts/test-groups.sh) instead of "ok".
phase_result() {
  local status=$1 summary=$2 said=""
  [ -s "$summary" ] && said=$(head -1 "$summary")
  if [ "$status" != 0 ]; then echo "FAILED ($status)${said:+, $said}" | sed 's/, FAILED$//'; return; fi
  echo "${said:-ok}"
}

# phase NAME COMMAND...: runs one phase and records its seconds and result.
phase() {
  local name=$1 t0=$SECONDS status=0 summary
  shift
  echo
  echo "==== $name"
  summary=build/logs/phase-$(tr -c 'a-z0-9\n' - <<<"$name").summary
  mkdir -p build/logs 2>/dev/null && rm -f "$summary"
  MIREO_PHASE_SUMMARY=$summary "$@" || status=$?
  phase_names+=("$name")
  phase_seconds+=($((SECONDS - t0)))
  phase_results+=("$(phase_result "$status" "$summary")")
  [ "$status" = 0 ] || failed=1
  return "$status"
}

# phase_start NAME COMMAND... / phase_end NAME: a phase that runs beside the next ones; its output goes to a log
# that is printed when it ends (so that the two outputs do not interleave).
# It does so only with MIREO_TEST_SIDE_BY_SIDE=1: on two cores the page suite's browsers beside the real host and
# the real gateway load the machine past what the gateway's start and restart bear (it gave up its own start, or took
# over three minutes to come back); by default such a phase runs in its place.
declare -A side_pid side_t0
side_log() { echo "build/logs/$(tr -c 'a-z0-9\n' - <<<"$1").log"; }
phase_start() {
  local name=$1
  shift
  if [ "${MIREO_TEST_SIDE_BY_SIDE:-0}" != 1 ]; then phase "$name" "$@"; return 0; fi
  mkdir -p build/logs
  echo
  echo "==== $name (beside what follows; its output comes when it ends)"
  # It writes down its own seconds when it ends, which can be well before phase_end is reached.
  rm -f "$(side_log "$name").summary"
  (
    t0=$SECONDS status=0
    MIREO_PHASE_SUMMARY=$(side_log "$name").summary "$@" || status=$?
    echo $((SECONDS - t0)) >"$(side_log "$name").seconds"
    exit "$status"
  ) >"$(side_log "$name")" 2>&1 &
  side_pid[$name]=$!
  side_t0[$name]=$SECONDS
}
phase_end() {
  local name=$1 status=0
  [ -n "${side_pid[$name]:-}" ] || return 0
  wait "${side_pid[$name]}" || status=$?
  phase_names+=("$name")
  phase_seconds+=("$(cat "$(side_log "$name").seconds" 2>/dev/null || echo $((SECONDS - side_t0[$name])))")
  echo
  echo "==== $name (ran beside the phase above; log $(side_log "$name"))"
  cat "$(side_log "$name")"
  phase_results+=("$(phase_result "$status" "$(side_log "$name").summary") (side by side)")
  [ "$status" = 0 ] || failed=1
}

table() {
  local i
  echo
  echo "make test: where the time went"
  printf '  %-22s %7s  %s\n' phase seconds result
  for i in "${!phase_names[@]}"; do
    printf '  %-22s %7d  %s\n' "${phase_names[$i]}" "${phase_seconds[$i]}" "${phase_results[$i]}"
  done
  printf '  %-22s %7d  %s\n' total $((SECONDS - started)) "$([ "$failed" = 0 ] && echo ok || echo FAILED)"
  # A phase that skipped tests is not "ok": the total says so too (under CI=true a skipped real-host or
  # real-gateway test fails its phase instead).
  if [ "$failed" = 0 ] && printf '%s\n' "${phase_results[@]}" | grep -q SKIPPED; then
    echo "  (some tests were SKIPPED: see the phases above)"
  fi
}
trap table EXIT

build() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIREO_BUILD_TESTS=ON -DMIREO_BUILD_BENCH=ON >/dev/null &&
    flock /tmp/mireo-build.lock cmake --build build -j"$(nproc)"
}
build_fuzz() { flock /tmp/mireo-build.lock scripts/fuzz.sh --build-only; }
fuzz() { MIREO_FUZZ_BUILT=1 MIREO_FUZZ_SECONDS=12 MIREO_FUZZ_JOBS="$(nproc)" scripts/fuzz.sh; }
# live-link's short mode runs in the gateway group, against the suite's gateway (ctest -R bench.live_link).
bench() { MIREO_BENCH_SHORT=1 MIREO_BENCH_BUILT=1 MIREO_FUZZ_BUILT=1 MIREO_BENCH_EXCLUDE=live-link scripts/bench.sh; }
package() { flock /tmp/mireo-build.lock scripts/package-check.sh; }
# The page suite, watched as the host's tests are (CTest's DefaultGatewayAddress tests): nothing it starts may
# knock on the gateway's default address. Side by side, CTest's watch spans it already and holds the address.
page_suite() {
  [ "${MIREO_TEST_SIDE_BY_SIDE:-0}" = 1 ] && { run_group page; return; }
  local state=build/logs/page-default-address.json status=0 watched=0
  mkdir -p build/logs
  node tests/support/default-address-guard.mjs start "$state" || return
  run_group page || status=$?
  node tests/support/default-address-guard.mjs check "$state" || watched=$?
  # 77: another program holds the address, so there was nothing to watch (said by the check).
  [ "$watched" = 77 ] && watched=0
  [ "$status" = 0 ] && status=$watched
  return "$status"
}

phase installs scripts/setup.sh test || exit 1
phase build build || exit 1
phase "build (fuzz targets)" build_fuzz
phase "unit (C++)" run_group unit
phase "page lint" node scripts/lint-page.mjs
phase "page modules (Node)" node --test tests/modules/
phase catalogs node scripts/i18n/check.mjs
# The real-host run is bound by the gateway's tests, one at a time, which mostly wait on the gateway: the page suite
# takes the time that leaves.
phase_start "page suite" page_suite
phase "real host + gateway" run_group realhost
phase_end "page suite"
if [ "${phase_results[2]}" = ok ]; then
  phase fuzz fuzz
else
  phase_names+=(fuzz) phase_seconds+=(0) phase_results+=("not run: the fuzz targets did not build")
fi
phase "benchmarks (short)" bench
phase package package
exit "$failed"
