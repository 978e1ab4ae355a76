#!/usr/bin/env bash
# Builds and runs every benchmark in bench/; each prints its result as its last line, `<name> <value> <unit>`.
# Every benchmark runs even when an earlier one fails. A benchmark fails when it exits with an error, runs past
# its time limit, has nothing to run (no run.sh, run.mjs or built executable) or does not end with a result line.
# The last line names those that failed, and the exit status is non-zero when any did.
# Usage: scripts/bench.sh [name ...]   (default: all)
#   MIREO_BENCH_SHORT=1   a few iterations each (what `make test` runs): the figures are not judged.
#   MIREO_BENCH_BUILT=1   everything is installed and built already (`make test`, CTest): no install or build step.
#   MIREO_BENCH_EXCLUDE   names not to run here (`make test` runs live-link's short mode in its gateway group).
set -uo pipefail
cd "$(dirname "$0")/.."

if [ "${MIREO_BENCH_BUILT:-0}" != 1 ]; then
  scripts/setup.sh test || exit 1
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIREO_BUILD_TESTS=ON -DMIREO_BUILD_BENCH=ON >/dev/null || exit 1
  cmake --build build -j"$(nproc)" >/dev/null || exit 1
fi

# Figures as they have always been taken: WebKit drawing with OpenGL in the benchmarks' desktops (the tests' own
# desktops draw on the CPU, see scripts/desktop-session.sh).
export MIREO_DESKTOP_OPENGL=1
short=0
case "${MIREO_BENCH_SHORT:-0}" in ''|0) ;; *) short=1 ;; esac
limit=$([ "$short" = 1 ] && echo 600 || echo 3600)
result_line='^[A-Za-z0-9_.()/-]+ -?[0-9]+(\.[0-9]+)? [^ ]+$'

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for dir in bench/*/; do
    name=$(basename "$dir")
    [ "$name" = common ] || [[ " ${MIREO_BENCH_EXCLUDE:-} " == *" $name "* ]] || names+=("$name")
  done
fi

failed=()
for name in "${names[@]}"; do
  dir=bench/$name
  echo "== $name"
  cmd=()
  if [ -x "$dir/run.sh" ]; then
    cmd=("$dir/run.sh")
  elif [ -f "$dir/run.mjs" ]; then
    cmd=(node "$dir/run.mjs")
  else
    # A C++ benchmark: the one executable its folder builds.
    bin=$(find "build/bench/$name" -maxdepth 1 -type f -executable 2>/dev/null | head -1)
    [ -n "$bin" ] && cmd=("$bin")
  fi
  if [ ${#cmd[@]} -eq 0 ]; then
    echo "bench: $name has nothing to run (no run.sh, run.mjs or built executable)" >&2
    failed+=("$name")
    continue
  fi
  out=$(mktemp)
  started=$SECONDS
  timeout --kill-after=30 "$limit" "${cmd[@]}" | tee "$out"
  status=${PIPESTATUS[0]}
  echo "bench: $name took $((SECONDS - started)) s" >&2
  last=$(grep -v '^[[:space:]]*$' "$out" | tail -1)
  rm -f "$out"
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "bench: $name ran past its limit of $limit s" >&2
    failed+=("$name")
  elif [ "$status" -ne 0 ]; then
    echo "bench: $name failed (exit status $status)" >&2
    failed+=("$name")
  elif ! [[ "$last" =~ $result_line ]]; then
    echo "bench: $name did not end with a result line (its last line: \"$last\")" >&2
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "bench: ${#failed[@]} of ${#names[@]} failed: ${failed[*]}"
  exit 1
fi
echo "bench: all ${#names[@]} ran, none failed"
