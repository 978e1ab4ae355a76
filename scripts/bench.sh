#!/usr/bin/env bash
# Builds and runs every benchmark in bench/; each prints its result as its last line.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh test
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
for dir in bench/*/; do
  name=$(basename "$dir")
  if [ -x "$dir/run.sh" ]; then
    echo "== $name"; "$dir/run.sh"
  elif [ -f "$dir/run.mjs" ]; then
    echo "== $name"; node "$dir/run.mjs"
  elif [ -x "build/bench/$name/bench_$name" ]; then
    echo "== $name"; "build/bench/$name/bench_$name"
  fi
done
