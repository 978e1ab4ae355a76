#!/usr/bin/env bash
# Screenshots of the real window (onboarding and its last step, conversation, a long reply scrolled to its middle,
# the volume popover, settings at the window's size, the panel for an unreachable avatar site) into out/.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p out
cmake --build build --target e2e_screenshots >/dev/null
scripts/desktop-session.sh build/tests/e2e/e2e_screenshots "$PWD/out" 2>/dev/null
