#!/usr/bin/env bash
# Installs what is missing, builds Mireo and starts it. Builds in build-run/ (no tests), apart from the test build.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh run
cmake -S . -B build-run -DCMAKE_BUILD_TYPE=Release -DMIREO_BUILD_TESTS=OFF -DMIREO_BUILD_BENCH=OFF >/dev/null
cmake --build build-run -j"$(nproc)" --target mireo
exec build-run/host/mireo
