#!/usr/bin/env bash
# Memory of the halvarin agent per idle forwarded connection: its Pss before and after N public
# connections (default 1000) are opened and left idle, through the ws agent's TCP tunnel to nginx
# (one request each, answered, then idle) and through its HTTP tunnel (one request each, then
# kept alive). Each measurement starts from a fresh ws agent (this script restarts it through
# halvarin.sh), so that memory freed by one does not hide the next. Needs local-http.sh running.
#   bench/tunnel/memory.sh [N]
set -euo pipefail
cd "$(dirname "$0")"
source ./lib.sh
N=${1:-1000}
AGENT=
pss() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup"; }
ulimit -n $((N * 2 + 100)) 2>/dev/null || true

# hold PORT HOST: opens N connections, sends one request on each, reads its answer, prints
# "ready" and keeps them open until its standard input closes.
hold() {
  python3 - "$1" "$2" "$N" <<'PY'
import socket, sys
port, host, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
socks = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("GET /1k HTTP/1.1\r\nHost: %s\r\n\r\n" % host).encode())
    got = b""
    while b"\r\n\r\n" not in got or len(got) - got.index(b"\r\n\r\n") - 4 < 1024:
        got += s.recv(65536)
    socks.append(s)
print("ready", flush=True)
sys.stdin.readline()
PY
}

fresh_agent() {
  local p
  if p=$(pid_alive "$STATE/hv/agent-ws.pid"); then
    kill -TERM "$p"
    while kill -0 "$p" 2>/dev/null; do sleep 0.1; done
  fi
  ./halvarin.sh >/dev/null
  AGENT=$(pid_alive "$STATE/hv/agent-ws.pid") || die "the ws agent did not start"
}

measure() { # LABEL PORT HOST
  local label=$1 port=$2 host=$3 before after
  fresh_agent
  before=$(pss "$AGENT")
  coproc HOLD { hold "$port" "$host"; }
  local out=${HOLD[0]} in=${HOLD[1]} pid=$HOLD_PID
  read -r _ <&"$out"
  sleep 1
  after=$(pss "$AGENT")
  exec {in}>&-
  wait "$pid" 2>/dev/null || true
  awk -v l="$label" -v n="$N" -v b="$before" -v a="$after" 'BEGIN {
    printf "%-26s agent Pss %.1f MiB -> %.1f MiB: %.1f KiB per connection\n", l " (" n " idle)", b / 1024, a / 1024, (a - b) / n }'
}

measure "TCP tunnel" "$HV_WS_IDLE" x
measure "HTTP tunnel, kept alive" "$HV_WS_PORT" "$HV_HOST"
