#!/usr/bin/env bash
# What one HTTP request costs the agent, in figures the machine's other load cannot spoil:
# instructions and allocations (valgrind callgrind: calls to malloc, calloc, realloc and
# aligned allocation) and system calls (strace -c), per request, over N requests on one
# kept-alive public connection through the ws HTTP tunnel to nginx's /1k (and, with
# POST=1, an upload of 4 KiB with Content-Length, as curl sends it; with NEWCONN=1, each
# request on a public connection of its own, closed after the answer; with CONC=50, wrk's GET
# /1k on 50 kept-alive connections for DUR seconds (default 5), divided by the requests it made).
# Starts its own nginx (local-http.sh), one halvarin-server and one agent on ports of its
# own (HV_WS_PORT etc. from lib.sh, moved with PR_BASE), and stops them at the end.
#   bench/tunnel/per-request.sh [N]          (default 2000; HV_BIN as for halvarin.sh)
#   CONC=50 bench/tunnel/per-request.sh      (many connections at once: wakes shared among them)
set -euo pipefail
cd "$(dirname "$0")"
PR_BASE=${PR_BASE:-9300}
export STATE=${STATE:-/tmp/halv-per-request}
export HTTP_PORT=${HTTP_PORT:-$((PR_BASE))}
export NO_IPERF=1
source ./lib.sh
N=${1:-2000}
H=$STATE/pr
mkdir -p "$H"
SERVER=$HV_BIN/src/server/halvarin-server
AGENT=$HV_BIN/src/cli/halvarin
[[ -x $SERVER && -x $AGENT ]] || die "build halvarin and halvarin-server first (Release) into $HV_BIN"
SPORT=$((PR_BASE + 1))
TOKEN=hvat_bench-0001
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if p=$(pid_alive "$STATE/nginx/nginx.pid"); then kill -TERM "$p"; fi
}
trap cleanup EXIT

./local-http.sh >/dev/null
port_in_use "$SPORT" && die "port $SPORT is taken"
"$SERVER" --authtoken "$TOKEN" --log "$H/server.log" --listen "127.0.0.1:$SPORT" </dev/null >/dev/null 2>&1 &
PIDS+=($!)
wait_port "$SPORT" 10 || die "halvarin-server did not listen"
source ../server/agent-config.sh
agent_config "$H/agent.yml"

# client N: N requests on one connection; GET /1k, or POST 4 KiB when POST=1.
client() {
  python3 - "$SPORT" "$HV_HOST" "$1" "${POST:-0}" "${NEWCONN:-0}" <<'PY'
import http.client, sys
port, host, n, post, newconn = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1", sys.argv[5] == "1"
c = http.client.HTTPConnection("127.0.0.1", port)
body = b"x" * 4096
for i in range(n):
    if newconn and i > 0:
        c.close()
        c = http.client.HTTPConnection("127.0.0.1", port)
    if post:
        # nginx answers a POST to a static file with 405, after reading the body: fine for a cost figure.
        c.request("POST", "/1k", body=body, headers={"Host": host, "Content-Type": "application/octet-stream"})
    else:
        c.request("GET", "/1k", headers={"Host": host})
    r = c.getresponse()
    r.read()
    if r.status not in (200, 405):
        sys.exit("unexpected status %d" % r.status)
PY
}

# load: the measured requests (N with the client, or wrk's for CONC); sets DONE to their number.
load() {
  if [[ -n ${CONC:-} ]]; then
    wrk -t2 -c"$CONC" -d"${DUR:-5}"s -H "Host: $HV_HOST" "http://127.0.0.1:$SPORT/1k" >"$H/wrk.txt"
    DONE=$(awk '/requests in/ {print $1}' "$H/wrk.txt")
    [[ -n $DONE && $DONE -gt 0 ]] || die "wrk made no requests (see $H/wrk.txt)"
  else
    client "$N"
    DONE=$N
  fi
}

# start_agent WRAPPER...: the agent under the given wrapper; waits until the tunnel answers.
start_agent() {
  "$@" "$AGENT" start --all --config "$H/agent.yml" --server "ws://127.0.0.1:$SPORT/_halvarin/tunnel" \
    --log stdout --log-level warn </dev/null >"$H/agent.log" 2>&1 &
  APID=$!
  PIDS+=($APID)
  local i
  for ((i = 0; i < 600; i++)); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' -H "Host: $HV_HOST" "http://127.0.0.1:$SPORT/1k" 2>/dev/null) == 200 ]] && return
    sleep 0.1
  done
  die "the tunnel did not come up (see $H/agent.log)"
}
stop_agent() {
  kill -TERM "$APID" 2>/dev/null || true
  wait "$APID" 2>/dev/null || true
}

# Instructions and allocations: callgrind instruments the agent only while the N requests run,
# and the dump taken right after them is the one read.
rm -f "$H"/cg.*
start_agent valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$H/cg.%p" -q
client 50
callgrind_control -i on "$APID" >/dev/null 2>&1
load
callgrind_control -d "$APID" >/dev/null 2>&1
stop_agent
OUT=$(ls "$H"/cg.*.1 | head -1)
python3 - "$OUT" "$DONE" <<'PY'
import re, sys
path, n = sys.argv[1], int(sys.argv[2])
names, ir, allocs = {}, 0, 0
alloc_fns = {"malloc", "calloc", "realloc", "aligned_alloc", "posix_memalign", "memalign"}
cur_fn = cur_cfn = None
for line in open(path, errors="replace"):
    m = re.match(r"(c?fn)=\((\d+)\)(?: (.*))?", line)
    if m:
        if m.group(3): names[m.group(2)] = m.group(3).strip()
        if m.group(1) == "cfn": cur_cfn = names.get(m.group(2), "")
        else: cur_fn = names.get(m.group(2), "")
        continue
    if line.startswith("calls="):
        # memalign with a small alignment calls malloc inside glibc: count the outer call only.
        inner = cur_fn in alloc_fns or cur_fn.startswith("_mid_memalign")
        if cur_cfn in alloc_fns and not inner: allocs += int(line.split()[0][6:])
        continue
    if line.startswith("summary:") or line.startswith("totals:"):
        ir = max(ir, int(line.split()[1]))
print("instructions per request: %.0f" % (ir / n))
print("allocations per request:  %.1f" % (allocs / n))
PY

# System calls: strace on the running agent while N requests run.
start_agent env
client 50
strace -c -f -p "$APID" -o "$H/strace.txt" 2>/dev/null &
SPID=$!
sleep 0.5
load
kill -INT "$SPID"
wait "$SPID" 2>/dev/null || true
stop_agent
# strace -c: "% time  seconds  usecs/call  calls  [errors]  syscall"; the last line is the total.
awk -v n="$DONE" '$1 ~ /^[0-9.]+$/ && $4 ~ /^[0-9]+$/ {
    if ($NF == "total") printf "system calls per request:  %.2f\n", $4 / n
    else if ($4 / n >= 0.05) printf "  %-16s %.2f\n", $NF, $4 / n }' "$H/strace.txt"
