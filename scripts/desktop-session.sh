#!/usr/bin/env bash
# Runs a command inside a throw-away desktop: Xvfb, the openbox window manager, a private D-Bus session and an
# unlocked gnome-keyring, with HOME in a temporary folder. Used by the end-to-end tests and benchmarks.
#
# MIREO_SCREEN sets the screen's size and depth (default 1024x768x24), e.g. 7680x4320x24 for an 8K screen.
# MIREO_NO_KEYRING=1 gives the same desktop without any Secret Service: no keyring is started, and the session
# bus starts no service on demand either (a default bus would start gnome-keyring at the first request for it).
set -euo pipefail

if [ "${MIREO_IN_DESKTOP:-}" = 1 ]; then exec "$@"; fi

session_home=$(mktemp -d /tmp/mireo-home.XXXXXX)
trap 'rm -rf "$session_home"' EXIT
export HOME=$session_home XDG_DATA_HOME=$session_home/.local/share XDG_CACHE_HOME=$session_home/.cache \
  XDG_CONFIG_HOME=$session_home/.config XDG_RUNTIME_DIR=$session_home/run MIREO_IN_DESKTOP=1
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

bus_args=()
if [ "${MIREO_NO_KEYRING:-}" = 1 ]; then
  # A session bus without service directories: nothing can be activated on it.
  cat >"$session_home/session-bus.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  bus_args=(--config-file="$session_home/session-bus.conf")
  # The accessibility bus is started on demand too; without it GTK only needs telling not to look for it.
  export NO_AT_BRIDGE=1
fi

inner=$(cat <<'INNER'
set -e
openbox >/dev/null 2>&1 &
wm=$!
if [ "${MIREO_NO_KEYRING:-}" != 1 ]; then
  printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  gdbus wait --session --timeout 10 org.freedesktop.secrets
fi
status=0
"$@" || status=$?
kill "$wm" 2>/dev/null || true
exit "$status"
INNER
)
exec xvfb-run -a -s "-screen 0 ${MIREO_SCREEN:-1024x768x24}" dbus-run-session "${bus_args[@]}" -- bash -c "$inner" desktop "$@"
