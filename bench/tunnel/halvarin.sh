#!/usr/bin/env bash
# Start the halvarin paths beside the direct and ssh -R ones: two halvarin-server instances and
# one agent for each, both forwarding to the same nginx and iperf3 server as the other paths.
#   ws   halvarin-server --listen 127.0.0.1:$HV_WS_PORT (agent endpoint and public HTTP);
#        agent over ws://; HTTP tunnel at $HV_HOST:$HV_WS_PORT, TCP tunnel at 127.0.0.1:$HV_WS_TCP,
#        and a TCP tunnel to nginx at 127.0.0.1:$HV_WS_IDLE (idle connections for memory.sh)
#   wss  halvarin-server --tls-listen 127.0.0.1:$HV_WSS_PORT (self-signed) --public-listen
#        127.0.0.1:$HV_WSS_HTTP; agent over wss:// (--insecure); TCP tunnel at 127.0.0.1:$HV_WSS_TCP
# Binaries from $HV_BIN (a Release build: halvarin and halvarin-server). Prints the PIDs.
# Idempotent: what it started earlier and still runs is reused.
set -euo pipefail
cd "$(dirname "$0")"
source ./lib.sh

H=$STATE/hv
mkdir -p "$H"
SERVER=$HV_BIN/src/server/halvarin-server
AGENT=$HV_BIN/src/cli/halvarin
[[ -x $SERVER && -x $AGENT ]] || die "build halvarin and halvarin-server first (Release) into $HV_BIN"
TOKEN=hvat_bench-0001

# start_server NAME ARGS... : halvarin-server in the background, its pid in $H/server-NAME.pid
start_server() {
  local name=$1 pid
  shift
  if pid=$(pid_alive "$H/server-$name.pid"); then
    log "halvarin-server $name already running ($pid)"
    return
  fi
  nohup "$SERVER" --authtoken "$TOKEN" --log "$H/server-$name.log" "$@" </dev/null >/dev/null 2>&1 &
  echo $! >"$H/server-$name.pid"
}

# start_agent NAME SERVER_URL TCP_PORT [FLAGS...]: the agent with an HTTP tunnel to nginx and a
# TCP tunnel to iperf3 -s.
start_agent() {
  local name=$1 url=$2 tport=$3 pid
  shift 3
  if pid=$(pid_alive "$H/agent-$name.pid"); then
    log "halvarin agent $name already running ($pid)"
    return
  fi
  cat >"$H/agent-$name.yml" <<EOF
authtoken: $TOKEN
web_addr: "false"
tunnels:
  bench:
    proto: http
    addr: $HTTP_PORT
    subdomain: bench
  iperf:
    proto: tcp
    addr: $IPERF_PORT
    remote_port: $tport
EOF
  if [[ $name == ws ]]; then
    cat >>"$H/agent-$name.yml" <<EOF
  idle:
    proto: tcp
    addr: $HTTP_PORT
    remote_port: $HV_WS_IDLE
EOF
  fi
  # Logs on standard output mean no status view: the agent runs headless, as a service would.
  # (The plain view, which prints a line per request, costs a write per request on its thread.)
  nohup "$AGENT" start --all --config "$H/agent-$name.yml" --server "$url" --log stdout \
    --log-level warn "$@" </dev/null >"$H/agent-$name.log" 2>&1 &
  echo $! >"$H/agent-$name.pid"
}

for p in "$HV_WS_PORT" "$HV_WSS_PORT" "$HV_WSS_HTTP"; do
  pid_alive "$H/server-ws.pid" >/dev/null && [[ $p == "$HV_WS_PORT" ]] && continue
  pid_alive "$H/server-wss.pid" >/dev/null && [[ $p != "$HV_WS_PORT" ]] && continue
  port_in_use "$p" && die "port $p is taken by someone else: $(listening_pids "$p")"
done

start_server ws --listen "127.0.0.1:$HV_WS_PORT"
start_server wss --listen "" --tls-listen "127.0.0.1:$HV_WSS_PORT" --public-listen "127.0.0.1:$HV_WSS_HTTP"
wait_port "$HV_WS_PORT" 10 && wait_port "$HV_WSS_PORT" 10 || die "halvarin-server did not listen (see $H/server-*.log)"
start_agent ws "ws://127.0.0.1:$HV_WS_PORT/_halvarin/tunnel" "$HV_WS_TCP"
start_agent wss "wss://127.0.0.1:$HV_WSS_PORT/_halvarin/tunnel" "$HV_WSS_TCP" --insecure
wait_port "$HV_WS_TCP" 15 && wait_port "$HV_WSS_TCP" 15 || die "the agents' tunnels did not come up (see $H/agent-*.log)"

# sanity: both files come back whole through both HTTP tunnels
for hp in "$HV_WS_PORT" "$HV_WSS_HTTP"; do
  ok=0
  for ((i = 0; i < 50; i++)); do
    s1=$(curl -fsS -o /dev/null -w '%{size_download}' -H "Host: $HV_HOST" "http://127.0.0.1:$hp/1k" 2>/dev/null || true)
    s2=$(curl -fsS -o /dev/null -w '%{size_download}' -H "Host: $HV_HOST" "http://127.0.0.1:$hp/100k" 2>/dev/null || true)
    if [[ $s1 == 1024 && $s2 == 102400 ]]; then ok=1; break; fi
    sleep 0.2
  done
  [[ $ok == 1 ]] || die "the HTTP tunnel on $hp does not answer (see $H/agent-*.log)"
done
for v in ws wss; do
  echo "halvarin $v: server pid=$(pid_alive "$H/server-$v.pid") agent pid=$(pid_alive "$H/agent-$v.pid")"
done
echo "halvarin ws:  http://$HV_HOST:$HV_WS_PORT tcp 127.0.0.1:$HV_WS_TCP"
echo "halvarin wss: http://$HV_HOST:$HV_WSS_HTTP tcp 127.0.0.1:$HV_WSS_TCP"
