#!/usr/bin/env bash
# Builds and runs every benchmark in bench/; each prints its result as its last line. Not part of `make test`.
# Usage: scripts/bench.sh [name ...]   (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh test
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIREO_BUILD_TESTS=ON -DMIREO_BUILD_BENCH=ON >/dev/null
cmake --build build -j"$(nproc)" >/dev/null

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for dir in bench/*/; do names+=("$(basename "$dir")"); done
fi
for name in "${names[@]}"; do
  dir=bench/$name
  if [ -x "$dir/run.sh" ]; then
    echo "== $name"; "$dir/run.sh"
  elif [ -f "$dir/run.mjs" ]; then
    echo "== $name"; node "$dir/run.mjs"
  else
    # A C++ benchmark: the one executable its folder builds.
    bin=$(find "build/bench/$name" -maxdepth 1 -type f -executable 2>/dev/null | head -1 || true)
    if [ -n "$bin" ]; then echo "== $name"; "$bin"; fi
  fi
done
