#!/usr/bin/env bash
# Brings up the real OpenClaw gateway for the tests, with the scripted model behind it, both inside a network
# namespace that has nothing but loopback, and relays the gateway's port to a loopback port of this machine.
# Writes what the tests need to ENV_FILE (KEY=VALUE lines, see README.md) and returns once the gateway answers and
# has run one turn. Needs root (network namespaces); without it, ENV_FILE says why the tests skip.
#
# Usage: tests/gateway/up.sh ENV_FILE [--port N] [--cold]
#   --port N  the machine's loopback port for the gateway (default: any free one)
#   --cold    no warm-up turn
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"

env_file=${1:?usage: up.sh ENV_FILE [--port N] [--cold]}
shift
port=0 warm=1
while [ $# -gt 0 ]; do
  case $1 in
    --port) port=${2:?--port needs a number}; shift 2 ;;
    --cold) warm=0; shift ;;
    *) gw_die "unknown option $1" ;;
  esac
done
mkdir -p "$(dirname "$env_file")"
env_file=$(cd "$(dirname "$env_file")" && pwd)/$(basename "$env_file")

# A run that was never brought down (a killed test run) is brought down first.
if [ -f "$env_file" ]; then "$here/down.sh" "$env_file" || true; fi

if [ "$(id -u)" -ne 0 ]; then
  echo "MIREO_GW_SKIP=the real-gateway tests need root for a network namespace of their own" >"$env_file"
  gw_say "skipped: not root, so no network namespace (the real-gateway tests will skip)"
  exit 0
fi
command -v ip >/dev/null || gw_die "ip (iproute2) is missing; scripts/setup.sh test installs it"
command -v curl >/dev/null || gw_die "curl is missing; scripts/setup.sh test installs it"

"$here/install.sh"
started=$SECONDS

run_dir=$(mktemp -d /tmp/mireo-gw.XXXXXX)
netns=mireo-gw-$(basename "$run_dir" | cut -d. -f2 | tr 'A-Z' 'a-z')
logs=${env_file%.env}-logs
rm -rf "$logs" && mkdir -p "$logs" "$run_dir"/{home/.openclaw,tmp}
chmod 700 "$run_dir"
: >"$run_dir/pids"
token=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
config=$run_dir/home/.openclaw/openclaw.json
model_log=$logs/model-requests.jsonl
: >"$model_log"

# Written at once, so that a run killed half way is still found and brought down by down.sh.
{
  echo "MIREO_GW_READY=0"
  echo "MIREO_GW_RUN_DIR=$run_dir"
  echo "MIREO_GW_NETNS=$netns"
  echo "MIREO_GW_LOG_DIR=$logs"
  echo "MIREO_GW_CONFIG=$config"
} >"$env_file"
chmod 600 "$env_file"

finished=0
on_exit() {
  [ "$finished" = 1 ] && return
  gw_say "could not come up; the last lines of its logs ($logs):"
  local f
  for f in "$logs"/*.log; do [ -s "$f" ] && { echo "--- $f"; tail -n 15 "$f"; }; done
  "$here/down.sh" "$env_file" >/dev/null || true
}
trap on_exit EXIT

# Token auth; the chat completions endpoint on; nothing that phones home, advertises or opens a channel; one model
# provider, the scripted model; the harmless tools of the minimal profile, and two that stop for the user: `exec`
# (every command outside the empty allowlist asks an approver) and `ask_user`.
cat >"$config" <<JSON
{
  "gateway": {
    "mode": "local", "port": $gw_inner_port, "bind": "loopback",
    "auth": { "mode": "token", "token": "$token" },
    "http": { "endpoints": { "chatCompletions": { "enabled": true } } },
    "tailscale": { "mode": "off" }
  },
  "discovery": { "mdns": { "mode": "off" } },
  "update": { "checkOnStart": false },
  "telemetry": { "enabled": false },
  "logging": { "file": "$logs/openclaw.log" },
  "tools": { "profile": "minimal", "toolSearch": false, "alsoAllow": ["exec", "ask_user"],
             "exec": { "mode": "ask" } },
  "agents": { "defaults": { "model": { "primary": "scripted/scripted-model" } } },
  "models": {
    "catalogRefresh": { "enabled": false },
    "mode": "replace",
    "providers": {
      "scripted": {
        "baseUrl": "http://127.0.0.1:$gw_model_port/v1", "apiKey": "not-a-secret", "api": "openai-completions",
        "models": [ { "id": "scripted-model", "name": "Scripted model", "reasoning": false, "input": ["text"],
          "cost": { "input": 0, "output": 0, "cacheRead": 0, "cacheWrite": 0 },
          "contextWindow": 128000, "maxTokens": 4096 } ]
      }
    }
  }
}
JSON
chmod 600 "$config"

ip netns add "$netns"
ip netns exec "$netns" ip link set lo up
gw_env_set "$env_file" MIREO_GW_NETNS_ID "$(stat -L -c %i "/run/netns/$netns")"
# The kernel hands a freed namespace's inode number to the next namespace made: a mark that no other namespace
# has (the loopback's alias) tells check-down.sh whether a namespace with that number is this one.
netns_mark=$netns-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
ip netns exec "$netns" ip link set lo alias "$netns_mark"
gw_env_set "$env_file" MIREO_GW_NETNS_MARK "$netns_mark"

model_pid=$(gw_launch "$run_dir" model "$logs/model.log" "$netns" \
  "$gw_node" "$here/scripted-model.mjs" --port "$gw_model_port" --log "$model_log")
relay_in_pid=$(gw_launch "$run_dir" relay-in "$logs/relay.log" "$netns" \
  "$gw_node" "$here/relay.mjs" "unix:$run_dir/gateway.sock" "tcp:127.0.0.1:$gw_inner_port")
for _ in $(seq 1 100); do [ -S "$run_dir/gateway.sock" ] && break; sleep 0.1; done
[ -S "$run_dir/gateway.sock" ] || gw_die "the relay in the namespace did not open its socket"
relay_out_pid=$(gw_launch "$run_dir" relay-out "$logs/relay.log" - \
  "$gw_node" "$here/relay.mjs" "tcp:127.0.0.1:$port" "unix:$run_dir/gateway.sock" --port-file "$run_dir/port")
for _ in $(seq 1 100); do [ -s "$run_dir/port" ] && break; sleep 0.1; done
[ -s "$run_dir/port" ] || gw_die "the relay on the machine's loopback did not start"
url=http://127.0.0.1:$(cat "$run_dir/port")

gw_env_set "$env_file" MIREO_GW_TOKEN "$token"
gw_bring_up "$env_file" "$url"
gateway_pid=$gw_gateway_pid
answering=$((SECONDS - started))
if [ "$warm" = 1 ]; then gw_warm_up "$url" "$token"; fi

cat >"$env_file.new" <<ENV
MIREO_GW_READY=1
MIREO_GW_URL=$url
MIREO_GW_WS_URL=ws://${url#http://}
MIREO_GW_TOKEN=$token
MIREO_GW_MODEL_LOG=$model_log
MIREO_GW_CONFIG=$config
MIREO_GW_LOG_DIR=$logs
MIREO_GW_RUN_DIR=$run_dir
MIREO_GW_NETNS=$netns
MIREO_GW_NETNS_ID=$(gw_env_get "$env_file" MIREO_GW_NETNS_ID)
MIREO_GW_NETNS_MARK=$netns_mark
MIREO_GW_NODE=$gw_node
MIREO_GW_GATEWAY_PID=$gateway_pid
MIREO_GW_MODEL_PID=$model_pid
MIREO_GW_RELAY_PIDS=$relay_in_pid,$relay_out_pid
ENV
chmod 600 "$env_file.new" && mv "$env_file.new" "$env_file"
finished=1
gw_say "up at $url in $((SECONDS - started)) s (answering after $answering s$([ "$warm" = 1 ] && echo ", then one warm-up turn")); gateway memory $(gw_group_rss_mb "$gateway_pid") MB; env in $env_file"
