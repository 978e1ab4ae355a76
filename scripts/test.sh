#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: C++ (unit and real-host end-to-end, inside a
# throw-away desktop session), the suite against the real OpenClaw gateway (CTest label `gateway`; it skips when
# not run as root), the page's pure modules in Node, the page suite in Chromium, the fuzz targets, every benchmark once in its short mode (a
# benchmark that no longer runs fails like a test; its figures are not judged), and the Debian package (built,
# linted, installed, run and removed again).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh test
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIREO_BUILD_TESTS=ON -DMIREO_BUILD_BENCH=ON >/dev/null
cmake --build build -j"$(nproc)"

status=0
scripts/desktop-session.sh ctest --test-dir build --output-on-failure --timeout 300 || status=1
node scripts/lint-page.mjs || status=1
# The page's pure modules in plain Node, then the page in Chromium.
node --test tests/modules/ || status=1
node --test --test-concurrency=1 tests/page/ || status=1
# Every fuzz target for a bounded time (MIREO_FUZZ_SECONDS, default 60 s each) from its checked-in corpus.
scripts/fuzz.sh || status=1
MIREO_BENCH_SHORT=1 scripts/bench.sh || status=1
scripts/package-check.sh || status=1
exit "$status"
