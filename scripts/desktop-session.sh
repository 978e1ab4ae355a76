#!/usr/bin/env bash
# Runs a command inside a throw-away desktop: Xvfb, the openbox window manager, a private D-Bus session and an
# unlocked gnome-keyring, with HOME in a temporary folder. Used by the end-to-end tests and benchmarks.
set -euo pipefail

if [ "${MIREO_IN_DESKTOP:-}" = 1 ]; then exec "$@"; fi

session_home=$(mktemp -d /tmp/mireo-home.XXXXXX)
trap 'rm -rf "$session_home"' EXIT
export HOME=$session_home XDG_DATA_HOME=$session_home/.local/share XDG_CACHE_HOME=$session_home/.cache \
  XDG_CONFIG_HOME=$session_home/.config XDG_RUNTIME_DIR=$session_home/run MIREO_IN_DESKTOP=1
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

inner=$(cat <<'INNER'
set -e
openbox >/dev/null 2>&1 &
wm=$!
printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
gdbus wait --session --timeout 10 org.freedesktop.secrets
status=0
"$@" || status=$?
kill "$wm" 2>/dev/null || true
exit "$status"
INNER
)
exec xvfb-run -a -s "-screen 0 1024x768x24" dbus-run-session -- bash -c "$inner" desktop "$@"
