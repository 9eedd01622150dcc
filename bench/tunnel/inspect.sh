#!/usr/bin/env bash
# What the request inspector costs, in one run:
#   1. HTTP 1 KiB with 50 connections (wrk -t2 -c50) through a tunnel with the inspector on and
#      through the same path with it off, interleaved, REPS times each; medians and on/off ratio.
#   2. The agent's memory around a 100 MiB download through the inspected tunnel: resident set
#      before, its peak during the download (VmHWM after resetting it), and after.
# One halvarin-server and two agents, both forwarding to the private nginx of local-http.sh:
# "plain" runs with web_addr "false", "inspected" with the inspector on 127.0.0.1:$INS_WEB.
#   bench/tunnel/inspect.sh [REPS]        (DUR=seconds per wrk run, default 10)
# Binaries from $HV_BIN (Release). Everything it starts is stopped at the end (KEEP=1 keeps it).
set -euo pipefail
cd "$(dirname "$0")"
source ./lib.sh

REPS=${1:-3}
DUR=${DUR:-10}
INS_PORT=${INS_PORT:-9150}   # halvarin-server: agent endpoint and public HTTP
INS_WEB=${INS_WEB:-9155}     # the "on" agent's inspector
H=$STATE/inspect
mkdir -p "$H"
SERVER=$HV_BIN/src/server/halvarin-server
AGENT=$HV_BIN/src/cli/halvarin
[[ -x $SERVER && -x $AGENT ]] || die "build halvarin and halvarin-server first (Release) into $HV_BIN"
TOKEN=hvat_bench-inspect

NO_IPERF=1 ./local-http.sh >/dev/null
N=$STATE/nginx
[[ -s $N/html/100m ]] || { head -c $((100 << 20)) /dev/urandom >"$N/html/100m"; chmod 644 "$N/html/100m"; }

for p in "$INS_PORT" "$INS_WEB"; do
  port_in_use "$p" && die "port $p is taken: $(listening_pids "$p")"
done
nohup "$SERVER" --listen "127.0.0.1:$INS_PORT" --authtoken "$TOKEN" --log "$H/server.log" </dev/null >/dev/null 2>&1 &
echo $! >"$H/server.pid"
wait_port "$INS_PORT" 10 || die "halvarin-server did not listen"

start_agent() { # NAME WEB_ADDR
  cat >"$H/agent-$1.yml" <<EOF
authtoken: $TOKEN
web_addr: "$2"
tunnels:
  $1:
    proto: http
    addr: $HTTP_PORT
    subdomain: $1
EOF
  nohup "$AGENT" start --all --config "$H/agent-$1.yml" --server "ws://127.0.0.1:$INS_PORT/_halvarin/tunnel" \
    --log stdout --log-level warn </dev/null >"$H/agent-$1.log" 2>&1 &
  echo $! >"$H/agent-$1.pid"
}
start_agent plain false
start_agent inspected "127.0.0.1:$INS_WEB"

cleanup() {
  [[ ${KEEP:-0} == 1 ]] && return
  for f in "$H/agent-inspected.pid" "$H/agent-plain.pid" "$H/server.pid"; do
    if p=$(pid_alive "$f"); then kill -TERM "$p"; fi
  done
}
trap cleanup EXIT

for name in plain inspected; do
  ok=0
  for ((i = 0; i < 100; i++)); do
    s=$(curl -fsS -o /dev/null -w '%{size_download}' -H "Host: $name.localhost" "http://127.0.0.1:$INS_PORT/1k" 2>/dev/null || true)
    [[ $s == 1024 ]] && { ok=1; break; }
    sleep 0.1
  done
  [[ $ok == 1 ]] || die "tunnel $name does not answer (see $H/agent-$name.log)"
done
curl -fsS -o /dev/null "http://127.0.0.1:$INS_WEB/api/requests" || die "the inspector does not answer"

rps() { # NAME -> requests per second of one wrk run
  wrk -t2 -c50 -d"${DUR}s" -H "Host: $1.localhost" "http://127.0.0.1:$INS_PORT/1k" 2>&1 |
    awk '/^Requests\/sec:/ {print $2}'
}
median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

log "HTTP 1 KiB c50: $REPS x ${DUR}s per path, interleaved"
: >"$H/rps.tsv"
for ((r = 1; r <= REPS; r++)); do
  for name in plain inspected; do
    v=$(rps "$name")
    printf '%s\t%s\n' "$name" "$v" >>"$H/rps.tsv"
    log "  run $r $name: $v req/s"
  done
done
off=$(awk '$1 == "plain" {print $2}' "$H/rps.tsv" | median)
on=$(awk '$1 == "inspected" {print $2}' "$H/rps.tsv" | median)
kept=$(curl -fsS "http://127.0.0.1:$INS_WEB/api/requests" | jq '.requests | length')

AP=$(pid_alive "$H/agent-inspected.pid")
kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$AP/status"; }
log "100 MiB download through the inspected tunnel"
before=$(kib VmRSS)
echo 5 >"/proc/$AP/clear_refs"
got=$(curl -fsS -o /dev/null -w '%{size_download}' -H "Host: inspected.localhost" "http://127.0.0.1:$INS_PORT/100m")
peak=$(kib VmHWM)
after=$(kib VmRSS)
captured=$(curl -fsS "http://127.0.0.1:$INS_WEB/api/requests" |
  jq -r '[.requests[] | select(.url == "/100m")][0] | "\(.response_size) bytes passed"')

echo
echo "inspector capture cost ($(date -u +%FT%TZ), $REPS runs of ${DUR}s each, medians)"
printf 'HTTP 1 KiB c50   off %10.0f req/s   on %10.0f req/s   on/off %.3f   (%s entries kept)\n' \
  "$off" "$on" "$(awk -v a="$on" -v b="$off" 'BEGIN {print a / b}')" "$kept"
printf '100 MiB download %s; agent RSS before %.1f MiB, peak %.1f MiB, after %.1f MiB (budget 256 MiB)\n' \
  "$( [[ $got == $((100 << 20)) ]] && echo whole || echo "CUT at $got bytes")" \
  "$(awk -v k="$before" 'BEGIN {print k / 1024}')" "$(awk -v k="$peak" 'BEGIN {print k / 1024}')" \
  "$(awk -v k="$after" 'BEGIN {print k / 1024}')"
echo "inspector record of the download: $captured"
