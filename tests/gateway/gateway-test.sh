#!/usr/bin/env bash
# What a GoogleTest executable with tests against the real gateway runs under (its CROSSCOMPILING_EMULATOR), so
# that those tests are found by discovery like any other: a test that joins the gateway fixture (it has
# MIREO_GATEWAY_ENV, from the fixture's test properties) runs through with-gateway.sh; listing the executable's
# tests (discovery, when it is built, long before any gateway is up) and its tests that need no gateway run as
# they are.
#
# Usage: tests/gateway/gateway-test.sh COMMAND...
set -euo pipefail
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$@"
done
[ -n "${MIREO_GATEWAY_ENV:-}" ] || exec "$@"
exec "$(dirname "$0")/with-gateway.sh" "$MIREO_GATEWAY_ENV" "$@"
