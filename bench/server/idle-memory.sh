#!/usr/bin/env bash
# Memory of halvarin-server per idle public connection: its Pss before and after N public HTTP
# connections (default 1000) are opened through an HTTP tunnel to a private nginx, each sent one
# keep-alive GET of a 1 KiB file, answered, and then left idle.
#
# usage: bench/server/idle-memory.sh [BIN_DIR] [N]
#   BIN_DIR  a Release build (default build/release), as for cost.sh
# Ports: nginx $HTTP_PORT (3310), server $COST_PORT (9350). Loopback only.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export STATE=${STATE:-/tmp/halv-server-cost} HTTP_PORT=${HTTP_PORT:-3310} NO_IPERF=1
source "$here/../tunnel/lib.sh"
source "$here/agent-config.sh"
BIN=${1:-$here/../../build/release}
N=${2:-1000}
PORT=${COST_PORT:-9350}
TOKEN=hvat_cost-0001
SERVER=$BIN/src/server/halvarin-server; [[ -x $SERVER ]] || SERVER=$BIN/halvarin-server
AGENT=$BIN/src/cli/halvarin; [[ -x $AGENT ]] || AGENT=$BIN/halvarin
[[ -x $SERVER && -x $AGENT ]] || die "no halvarin-server/halvarin under $BIN"
W=$STATE/idle-memory; rm -rf "$W"; mkdir -p "$W"
ulimit -n $((N * 2 + 100)) 2>/dev/null || true
pss() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup"; }

"$here/../tunnel/local-http.sh" >/dev/null
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

agent_config "$W/agent.yml"
"$SERVER" --authtoken "$TOKEN" --log "$W/server.log" --listen "127.0.0.1:$PORT" </dev/null >/dev/null 2>&1 &
sp=$!; pids+=($sp)
wait_port "$PORT" 10 || die "server did not listen"
"$AGENT" start --all --config "$W/agent.yml" --server "ws://127.0.0.1:$PORT/_halvarin/tunnel" --log stdout \
  --log-level warn </dev/null >"$W/agent.log" 2>&1 &
pids+=($!)
for ((i = 0; i < 600; i++)); do
  [[ $(curl -s -o /dev/null -w '%{http_code}' -H "Host: bench.localhost" "http://127.0.0.1:$PORT/1k" || true) == 200 ]] && break
  sleep 0.2
done
sleep 0.5
before=$(pss "$sp")
coproc HOLD { HOLD=1 python3 "$here/fixed_requests.py" "127.0.0.1:$PORT" bench.localhost /1k "$N" "$N" 1024; }
hold=$HOLD_PID
read -r line <&"${HOLD[0]}"
[[ $line == ready ]] || die "the connections did not open"
sleep 1
after=$(pss "$sp")
kill "$hold" 2>/dev/null || true
awk -v b="$before" -v a="$after" -v n="$N" \
  'BEGIN { printf "server Pss %d KiB -> %d KiB with %d idle public connections: %.1f KiB each\n", b, a, n, (a - b) / n }'
