#!/usr/bin/env bash
# Runs a command inside a throw-away desktop: Xvfb, the openbox window manager, a private D-Bus session and an
# unlocked gnome-keyring, with HOME in a temporary folder. Used by the end-to-end tests and benchmarks.
#
# MIREO_SCREEN sets the screen's size and depth (default 1024x768x24), e.g. 7680x4320x24 for an 8K screen.
# MIREO_DESKTOP_OPENGL=1: WebKit draws with OpenGL (Mesa's software one here) instead of on the CPU; see below.
# MIREO_NO_KEYRING=1 gives the same desktop without any Secret Service: no keyring is started, and the session
# bus starts no service on demand either (a default bus would start gnome-keyring at the first request for it).
# Each desktop has a sound server of its own (PulseAudio with one null sink, `mireo_null`, whose monitor records what
# was played) for the speech service, which its first client starts; MIREO_NO_SOUND=1 leaves it out.
#
# --pool N COMMAND...: N such desktops side by side for the life of COMMAND, each with its own display, bus,
# keyring and HOME. COMMAND gets MIREO_DESKTOP_POOL, a folder with K.env (what enters desktop K, for
# scripts/in-desktop.sh) and resources.json (CTest's resource spec: N desktops of one slot each), to run for
# example: ctest --resource-spec-file "$MIREO_DESKTOP_POOL/resources.json" -j N -L e2e
set -euo pipefail

if [ "${1:-}" = --pool ]; then
  count=${2:?usage: desktop-session.sh --pool N COMMAND...}
  shift 2
  pool=$(mktemp -d /tmp/mireo-desktops.XXXXXX)
  holders=()
  stop_pool() {
    local i
    for i in $(seq 1 "$count"); do
      # Each desktop waits on a `sleep` whose pid it wrote; ending it lets that desktop shut down as usual.
      [ -s "$pool/$i.hold" ] && kill "$(cat "$pool/$i.hold")" 2>/dev/null
    done
    for pid in "${holders[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$pool"
  }
  trap stop_pool EXIT
  trap 'exit 130' INT TERM
  for i in $(seq 1 "$count"); do
    env -u MIREO_IN_DESKTOP "$0" bash -c '
      for v in DISPLAY XAUTHORITY DBUS_SESSION_BUS_ADDRESS HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_CONFIG_HOME \
               XDG_RUNTIME_DIR MIREO_IN_DESKTOP NO_AT_BRIDGE WEBKIT_DISABLE_COMPOSITING_MODE; do
        [ -n "${!v+x}" ] && printf "export %s=%q\n" "$v" "${!v}"
      done >"$1.env.new"
      mv "$1.env.new" "$1.env"
      sleep infinity &
      echo $! >"$1.hold"
      wait $! || true' desktop "$pool/$i" &
    holders+=($!)
  done
  for i in $(seq 1 "$count"); do
    for _ in $(seq 1 600); do
      [ -s "$pool/$i.hold" ] && break
      kill -0 "${holders[$((i - 1))]}" 2>/dev/null || { echo "desktop-session: desktop $i of the pool did not start" >&2; exit 1; }
      sleep 0.1
    done
    [ -s "$pool/$i.hold" ] || { echo "desktop-session: desktop $i of the pool did not start within 60 s" >&2; exit 1; }
  done
  {
    printf '{ "version": { "major": 1, "minor": 0 }, "local": [ { "desktop": ['
    for i in $(seq 1 "$count"); do printf '%s{ "id": "%s", "slots": 1 }' "$([ "$i" -gt 1 ] && echo ', ')" "$i"; done
    printf '] } ] }\n'
  } >"$pool/resources.json"
  status=0
  MIREO_DESKTOP_POOL=$pool "$@" || status=$?
  exit "$status"
fi

if [ "${MIREO_IN_DESKTOP:-}" = 1 ]; then exec "$@"; fi

session_home=$(mktemp -d /tmp/mireo-home.XXXXXX)
trap 'rm -rf "$session_home"' EXIT
export HOME=$session_home XDG_DATA_HOME=$session_home/.local/share XDG_CACHE_HOME=$session_home/.cache \
  XDG_CONFIG_HOME=$session_home/.config XDG_RUNTIME_DIR=$session_home/run MIREO_IN_DESKTOP=1
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
# Xvfb has only Mesa's software OpenGL, whose shader compiler now and then crashes under WebKit (segfaults in
# libLLVM and swrast_dri, from WebKit's GPU painting threads and, with those gone, from its compositor thread:
# about one every half hour of tests, and the page then starts over under a test). So the page is drawn without
# OpenGL here, as WebKit draws it where there is none: painted and put together on the CPU. MIREO_DESKTOP_OPENGL=1
# keeps WebKit's OpenGL drawing (the benchmarks, whose memory and time figures count it as they always have).
if [ "${MIREO_DESKTOP_OPENGL:-}" = 1 ]; then unset WEBKIT_DISABLE_COMPOSITING_MODE; else export WEBKIT_DISABLE_COMPOSITING_MODE=1; fi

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
# A sound server of the desktop's own whose one output goes nowhere (its monitor shows what was played), for the
# speech service that the first client starts. Without any sound server that service takes text and never speaks.
sound=
if [ "${MIREO_NO_SOUND:-}" != 1 ] && command -v pulseaudio >/dev/null; then
  pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit --disallow-module-loading -n \
    --load=module-native-protocol-unix --load="module-null-sink sink_name=mireo_null" --log-level=error \
    >/dev/null 2>&1 &
  sound=$!
  for _ in $(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
fi
status=0
"$@" || status=$?
speechd_pid="$XDG_RUNTIME_DIR/speech-dispatcher/pid/speech-dispatcher.pid"
[ -s "$speechd_pid" ] && kill "$(cat "$speechd_pid")" 2>/dev/null || true
[ -n "$sound" ] && kill "$sound" 2>/dev/null || true
kill "$wm" 2>/dev/null || true
exit "$status"
INNER
)
# No key repeats: a test's typed key whose release comes late on a busy machine (the typing program not scheduled
# for 660 ms, the server's default delay) was taken twice, and a token field held a character too many.
exec xvfb-run -a -s "-screen 0 ${MIREO_SCREEN:-1024x768x24} -r -ardelay 65535" dbus-run-session "${bus_args[@]}" -- bash -c "$inner" desktop "$@"
