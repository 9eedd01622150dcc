#!/usr/bin/env bash
# Stop what local-http.sh, sshd.sh and halvarin.sh started, by the PIDs they recorded under
# $STATE (never by name). Tunnels first, then sshd (and its session children), nginx, iperf3.
set -uo pipefail
cd "$(dirname "$0")"
source ./lib.sh

# stop_pidfile FILE LABEL [WITH_CHILDREN]
stop_pidfile() {
  local f=$1 label=$2 kids=${3:-0} pid all i
  pid=$(pid_alive "$f") || { rm -f "$f"; return 0; }
  all=$pid
  [[ $kids == 1 ]] && all=$(descendants "$pid" | tr '\n' ' ')
  kill -TERM $all 2>/dev/null
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL $all 2>/dev/null
  echo "stopped $label ($all)"
  rm -f "$f"
}

for v in ws wss; do
  stop_pidfile "$STATE/hv/agent-$v.pid" "halvarin agent ($v)"
  stop_pidfile "$STATE/hv/server-$v.pid" "halvarin-server ($v)"
done
stop_pidfile "$STATE/ssh/ssh.pid" "ssh -R tunnel (default cipher)"
stop_pidfile "$STATE/ssh/ssh-aes.pid" "ssh -R tunnel ($TUN2_CIPHER)"
stop_pidfile "$STATE/ssh/ssh-tt.pid" "ssh -tt -R tunnel (TCP_NODELAY)"
stop_pidfile "$STATE/ssh/sshd.pid" "sshd" 1
stop_pidfile "$STATE/nginx/nginx.pid" "nginx" 1
stop_pidfile "$STATE/iperf3.pid" "iperf3 -s"

for p in "$HTTP_PORT" "$IPERF_PORT" "$SSHD_PORT" "$TUN_HTTP" "$TUN_TCP" "$TUN2_HTTP" "$TUN2_TCP" "$TUN3_HTTP" "$TUN3_TCP" \
  "$HV_WS_PORT" "$HV_WS_TCP" "$HV_WSS_PORT" "$HV_WSS_HTTP" "$HV_WSS_TCP"; do
  port_in_use "$p" && log "warning: port $p still has a listener: $(listening_pids "$p")"
done
exit 0
