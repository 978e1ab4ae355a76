#!/usr/bin/env bash
# Screenshots of the real window (onboarding, conversation, volume popover, settings) into out/.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p out
cmake --build build --target e2e_screenshots >/dev/null
scripts/desktop-session.sh build/tests/e2e/e2e_screenshots "$PWD/out" 2>/dev/null
