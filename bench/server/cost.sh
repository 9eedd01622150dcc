#!/usr/bin/env bash
# What one public HTTP request costs halvarin-server, in figures that other load on the machine
# cannot spoil: instructions and malloc calls per request (callgrind, counters zeroed after a
# warm-up) and system calls per request (strace -c), for a fixed number of keep-alive GETs of a
# 1 KiB file through an HTTP tunnel to a private nginx.
#
# With NEW_CONN=1 every request comes on a new public connection that closes after its answer
# (Connection: close), CONNS clients side by side: the figures are then per connection (accept,
# the front door's head, the tunnel lookup, a data stream opened and closed, the close).
#
# usage: [NEW_CONN=1] bench/server/cost.sh [BIN_DIR] [ws|wss] [CONNS] [REQUESTS]
#   BIN_DIR  a Release build (default build/release); halvarin-server and halvarin are taken from
#            BIN_DIR/src/server and BIN_DIR/src/cli, or from BIN_DIR itself
#   ws       the agent connects over ws://, public HTTP on the same listener
#   wss      the agent connects over wss:// (TLS listener), public HTTP on --public-listen
# Ports: nginx $HTTP_PORT (3310), server $COST_PORT (9350) and $COST_PUBLIC (9351). Loopback only.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export STATE=${STATE:-/tmp/halv-server-cost} HTTP_PORT=${HTTP_PORT:-3310} NO_IPERF=1
source "$here/../tunnel/lib.sh"
source "$here/agent-config.sh"
BIN=${1:-$here/../../build/release}
MODE=${2:-ws}
CONNS=${3:-50}
N=${4:-2000}
WARM=${WARM:-200}
NEW_CONN=${NEW_CONN:-0}
unit=request; [[ $NEW_CONN == 1 ]] && unit=connection
PORT=${COST_PORT:-9350}
PUB=${COST_PUBLIC:-9351}
TOKEN=hvat_cost-0001
SERVER=$BIN/src/server/halvarin-server; [[ -x $SERVER ]] || SERVER=$BIN/halvarin-server
AGENT=$BIN/src/cli/halvarin; [[ -x $AGENT ]] || AGENT=$BIN/halvarin
[[ -x $SERVER && -x $AGENT ]] || die "no halvarin-server/halvarin under $BIN"
W=$STATE/cost-$MODE; rm -rf "$W"; mkdir -p "$W"

"$here/../tunnel/local-http.sh" >/dev/null
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

if [[ $MODE == ws ]]; then
  sargs=(--listen "127.0.0.1:$PORT"); url="ws://127.0.0.1:$PORT/_halvarin/tunnel"; pub=$PORT; aflags=()
else
  sargs=(--listen off --tls-listen "127.0.0.1:$PORT" --public-listen "127.0.0.1:$PUB")
  url="wss://127.0.0.1:$PORT/_halvarin/tunnel"; pub=$PUB; aflags=(--insecure)
fi
agent_config "$W/agent.yml"

start_agent() {
  "$AGENT" start --all --config "$W/agent.yml" --server "$url" --log stdout --log-level warn "${aflags[@]}" \
    </dev/null >"$W/agent.log" 2>&1 &
  pids+=($!)
}
ready() {
  local i
  for ((i = 0; i < 600; i++)); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' -H "Host: bench.localhost" "http://127.0.0.1:$pub/1k" || true) == 200 ]] && return 0
    sleep 0.2
  done
  die "the tunnel did not come up (see $W)"
}
run() { NEW_CONN=$NEW_CONN python3 "$here/fixed_requests.py" "127.0.0.1:$pub" bench.localhost /1k "$CONNS" "$1" 1024; }

# 1. instructions and malloc calls under callgrind
valgrind --tool=callgrind --compress-strings=no --compress-pos=no --callgrind-out-file="$W/callgrind.out" "$SERVER" --authtoken "$TOKEN" \
  --log "$W/server-cg.log" "${sargs[@]}" </dev/null >"$W/valgrind.log" 2>&1 &
vg=$!; pids+=($vg)
wait_port "$PORT" 60 || die "server did not listen"
start_agent; ready
run "$WARM"
callgrind_control --zero "$vg" >/dev/null
run "$N"
# The last connections' streams end after their clients have gone.
[[ $NEW_CONN == 1 ]] && sleep 2
callgrind_control --dump "$vg" >/dev/null
sleep 1
out=$(ls -t "$W"/callgrind.out.* | head -1)
python3 - "$out" "$N" "$unit" <<'PY'
import re, sys
path, n, unit = sys.argv[1], int(sys.argv[2]), sys.argv[3]
names, total, mallocs, cur = {}, 0, 0, None
for line in open(path, errors="replace"):
    if line.startswith("summary:") or line.startswith("totals:"):
        total = int(line.split()[1])
    m = re.match(r"(c?)fn=(?:\((\d+)\))? ?(.*)", line)
    if m:
        name = m.group(3).strip()
        if m.group(2):
            if name: names[m.group(2)] = name
            name = names.get(m.group(2), "")
        cur = name if m.group(1) else None
        continue
    if line.startswith("calls=") and cur is not None:
        if cur in ("malloc", "calloc", "realloc"):
            mallocs += int(line.split()[0][6:])
        cur = None
print(f"instructions/{unit} {total / n:.0f}  malloc calls/{unit} {mallocs / n:.1f}")
PY
kill "$vg" 2>/dev/null || true; wait "$vg" 2>/dev/null || true
kill "${pids[1]}" 2>/dev/null || true; wait "${pids[1]}" 2>/dev/null || true
pids=()

# 2. system calls per request, the server running at full speed
"$SERVER" --authtoken "$TOKEN" --log "$W/server.log" "${sargs[@]}" </dev/null >/dev/null 2>&1 &
sp=$!; pids+=($sp)
wait_port "$PORT" 10 || die "server did not listen"
start_agent; ready
run "$WARM"
strace -c -f -p "$sp" -o "$W/strace.txt" &
st=$!
sleep 1
run "$N"
sleep 0.5
kill -INT "$st"; wait "$st" 2>/dev/null || true
awk -v n="$N" -v unit="$unit" '$NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ && $NF != "total" { printf "%s %.2f  ", $NF, $4 / n; s += $4 } END { printf "\nsyscalls/%s %.2f\n", unit, s / n }' "$W/strace.txt"
