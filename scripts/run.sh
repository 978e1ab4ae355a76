#!/usr/bin/env bash
# Installs what is missing, builds Mireo and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh run
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DMIREO_BUILD_TESTS=OFF -DMIREO_BUILD_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)" --target mireo
exec build/host/mireo
