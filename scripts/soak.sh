#!/usr/bin/env bash
# Runs one test group N times in a row under load, to find the races that only show on a busy machine: busy loops
# on every core (started and stopped here) for the whole soak, the group run as `make test` runs it
# (scripts/test-groups.sh), each run's whole output kept in a log. Ends with a summary: how many runs failed, which
# tests failed in each and where its log is; the last lines of each failed run's log follow. Exit status 0 only
# when every run passed. Runs unattended (no input); a run is bounded by MIREO_SOAK_RUN_LIMIT seconds.
#
# Usage: scripts/soak.sh GROUP N [CTEST_ARGS...]
#   GROUP       e2e, gateway, realhost (both, as `make test` runs them), unit, page, or any other CTest label
#   N           how many runs
#   CTEST_ARGS  passed on to ctest, e.g. -R 'WindowPolicy' to soak a few tests (not for page)
# Environment:
#   MIREO_SOAK_LOAD      busy loops to start (default: one per core; 0 for none)
#   MIREO_SOAK_LOGS      where the logs go (default: soak-logs/GROUP-<date>-<time>; kept)
#   MIREO_SOAK_RUN_LIMIT seconds one run may take before it is ended and counted as failed (default 3600)
#   MIREO_DESKTOPS       desktops side by side for the real-host groups (default 2)
set -uo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=test-groups.sh
. scripts/test-groups.sh

group=${1:?usage: scripts/soak.sh GROUP N [CTEST_ARGS...]}
runs=${2:?usage: scripts/soak.sh GROUP N [CTEST_ARGS...]}
shift 2
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "soak: N must be a positive number, not '$runs'" >&2; exit 2; }
load=${MIREO_SOAK_LOAD:-$(nproc)}
limit=${MIREO_SOAK_RUN_LIMIT:-3600}

if [ "$group" != page ]; then
  command -v ctest >/dev/null && [ -f build/CTestTestfile.cmake ] ||
    { echo "soak: no build tree with tests in build/ (make test, or configure and build as the README says)" >&2; exit 2; }
  listed=$(ctest --test-dir build -N -L "$group" "$@")
  if [ "$group" != unit ] && [ "$group" != realhost ] && ! grep -qE '^ *Test +#' <<<"$listed"; then
    echo "soak: no test in build/ has the label '$group' (with: $*)" >&2
    exit 2
  fi
fi

logs=${MIREO_SOAK_LOGS:-soak-logs/$group-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$logs"
logs=$(cd "$logs" && pwd)

# The load: one busy loop a core, each a shell of its own, ended by its pid when the soak ends however it ends.
loaders=()
run_pid=""
stop_load() {
  local pid
  for pid in "${loaders[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${loaders[@]}"; do wait "$pid" 2>/dev/null; done
  loaders=()
}
# Ended early (Ctrl+C, a kill): the run under way ends too, with everything it started.
stop_all() {
  if [ -n "$run_pid" ] && kill -0 "$run_pid" 2>/dev/null; then
    kill -TERM -- -"$run_pid" 2>/dev/null
    wait "$run_pid" 2>/dev/null
    # A CTest run ended early leaves the suite's gateway up (its fixture's cleanup never ran).
    [ -f build/tests/gateway/gateway.env ] && tests/gateway/down.sh build/tests/gateway/gateway.env
  fi
  stop_load
}
trap stop_all EXIT
trap 'exit 130' INT TERM
for _ in $(seq 1 "$load"); do
  bash -c 'while :; do :; done' &
  loaders+=($!)
done

echo "soak: $group, $runs runs, $load busy loops, logs in $logs"
failed_runs=()
summary=()
soak_started=$SECONDS
for i in $(seq 1 "$runs"); do
  log=$logs/run-$i.log
  t0=$SECONDS
  # Each run in a process group of its own, so that a run past its limit is ended with everything it started.
  status=0
  setsid bash -c '. scripts/test-groups.sh && run_group "$@"' run "$group" "$@" >"$log" 2>&1 &
  run_pid=$!
  waited=0
  while kill -0 "$run_pid" 2>/dev/null; do
    if [ "$waited" -ge "$limit" ]; then
      echo "soak: run $i passed its limit of $limit s; ending it" >>"$log"
      kill -TERM -- -"$run_pid" 2>/dev/null
      sleep 10
      kill -KILL -- -"$run_pid" 2>/dev/null
      break
    fi
    sleep 1
    waited=$((waited + 1))
  done
  wait "$run_pid" || status=$?
  run_pid=""
  seconds=$((SECONDS - t0))
  if [ "$status" = 0 ]; then
    line="run $i: passed in $seconds s"
  else
    failed_runs+=("$i")
    # Which tests failed: CTest's list, or the page suite's failing files and tests.
    which=$(sed -n '/The following tests FAILED:/,/^Errors while running CTest/p' "$log" | grep -E '^\s+[0-9]+ - ' |
              sed -E 's/^\s+[0-9]+ - //' | paste -sd ';' -)
    [ -z "$which" ] && which=$(grep -E '^not ok [0-9]+ - ' "$log" | sed -E 's/^not ok [0-9]+ - //' | paste -sd ';' -)
    line="run $i: FAILED (exit $status) in $seconds s: ${which:-see the log}; log $log"
  fi
  summary+=("$line")
  echo "soak: $line"
done
stop_load

echo
echo "soak summary: $group, $runs runs under $load busy loops in $((SECONDS - soak_started)) s, ${#failed_runs[@]} failed"
printf '  %s\n' "${summary[@]}"
for i in "${failed_runs[@]}"; do
  echo
  echo "---- run $i: the last 60 lines of $logs/run-$i.log"
  tail -n 60 "$logs/run-$i.log"
done
echo
echo "soak: $((runs - ${#failed_runs[@]})) of $runs runs passed (logs in $logs)"
[ ${#failed_runs[@]} -eq 0 ]
