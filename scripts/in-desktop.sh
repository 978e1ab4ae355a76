#!/usr/bin/env bash
# Runs one real-host test on a desktop of its own. Under `scripts/desktop-session.sh --pool N`, CTest hands each
# test one desktop of the pool (the resource `desktop`, CTEST_RESOURCE_GROUP_0_DESKTOP=id:K,slots:1) and this
# enters that desktop's display, session bus, keyring and HOME. Anywhere else the test runs in the surrounding
# desktop, and a lock on it keeps two tests from sharing one display (ctest -j on a single desktop session).
#
# Usage: scripts/in-desktop.sh COMMAND...   (the CROSSCOMPILING_EMULATOR of the real-host test executables)
set -euo pipefail

if [ -n "${MIREO_DESKTOP_POOL:-}" ] && [ -n "${CTEST_RESOURCE_GROUP_0_DESKTOP:-}" ]; then
  id=${CTEST_RESOURCE_GROUP_0_DESKTOP#id:}
  id=${id%%,*}
  [ -f "$MIREO_DESKTOP_POOL/$id.env" ] || { echo "in-desktop: the pool has no desktop $id" >&2; exit 1; }
  # shellcheck disable=SC1090
  . "$MIREO_DESKTOP_POOL/$id.env"
fi

# Listing a test executable's tests (gtest discovery at build time) needs no desktop and takes no lock.
if [ "${MIREO_IN_DESKTOP:-}" = 1 ] && [ -d "${XDG_RUNTIME_DIR:-}" ]; then
  exec flock "$XDG_RUNTIME_DIR/mireo-desktop.lock" "$@"
fi
exec "$@"
