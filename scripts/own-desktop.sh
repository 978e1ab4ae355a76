#!/usr/bin/env bash
# Runs one real-host test in a throw-away desktop of its own (scripts/desktop-session.sh, with whatever
# MIREO_SCREEN or MIREO_NO_KEYRING the test's command sets), for the tests whose desktop differs from the pool's.
# Listing a test executable's tests (discovery, when it is built) needs no desktop: it runs as it is.
#
# Usage: scripts/own-desktop.sh COMMAND...   (the CROSSCOMPILING_EMULATOR of such test executables)
set -euo pipefail
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$@"
done
exec env -u MIREO_IN_DESKTOP "$(dirname "$0")/desktop-session.sh" "$@"
