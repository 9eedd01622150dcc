#!/usr/bin/env bash
# What the status view costs the agent: its CPU while ~RATE HTTP requests per second go through
# the tunnel, with the full-screen view and with the plain line view, both drawn on a real
# terminal (a tmux pane), plus the plain view written to a file for reference.
#
#   bench/screen/screen_cpu.sh [REPEATS]        (default 3; RATE=1000 DUR=15 by default)
#
# wrk has no rate option: each connection pauses DELAY_MS between requests instead, so the
# rate reached is measured and reported beside the CPU figures (and CPU per request).
#
# Needs wrk, nginx (nginx-light) and tmux from Debian, and a Release build of halvarin and
# halvarin-server in $HV_BIN (default build/release). Everything listens on loopback; what it
# starts it stops again by PID. Prints one line per attempt and the medians per view.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
export STATE=${STATE:-/tmp/halv-screen-bench}
export HTTP_PORT=${HTTP_PORT:-3210}
export NO_IPERF=1
HV_BIN=${HV_BIN:-$root/build/release}
source "$root/bench/tunnel/lib.sh"

REPEATS=${1:-3}
RATE=${RATE:-1000}
DUR=${DUR:-15}
DELAY_MS=${DELAY_MS:-20}
# Each connection waits DELAY_MS between requests (plus about 5 ms for the request itself), so
# this many connections make about RATE requests per second.
CONNS=${CONNS:-$((RATE * (DELAY_MS + 5) / 1000))}
SERVER_PORT=${SERVER_PORT:-9230}
SERVER=$HV_BIN/src/server/halvarin-server
AGENT=$HV_BIN/src/cli/halvarin
TMUX_SOCK=halv-screen-bench
MODES=${MODES:-"full plain plain-file"}
for tool in wrk nginx tmux curl; do command -v "$tool" >/dev/null || die "$tool is missing (apt-get install wrk nginx-light tmux curl)"; done
[[ -x $SERVER && -x $AGENT ]] || die "build halvarin and halvarin-server (Release) into $HV_BIN first"

W=$STATE/screen
mkdir -p "$W"
server_pid=
cleanup() {
  tmux -L "$TMUX_SOCK" kill-server 2>/dev/null || true
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  "$root/bench/tunnel/stop.sh" >/dev/null 2>&1 || true
}
trap cleanup EXIT

"$root/bench/tunnel/local-http.sh" >&2
token="hvat_screen_bench_$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')"
printf '%s\n' "$token" >"$W/tokens.txt"
chmod 600 "$W/tokens.txt"
port_in_use "$SERVER_PORT" && die "port $SERVER_PORT is taken: $(listening_pids "$SERVER_PORT")"
"$SERVER" --listen "127.0.0.1:$SERVER_PORT" --authtoken-file "$W/tokens.txt" --reserve-subdomain bench \
  --log "$W/server.log" </dev/null >/dev/null 2>&1 &
server_pid=$!
wait_port "$SERVER_PORT" 10 || die "halvarin-server did not listen on $SERVER_PORT"

cat >"$W/rate.lua" <<EOF
function delay() return $DELAY_MS end
EOF

public="http://127.0.0.1:$SERVER_PORT/1k"
host="bench.localhost:$SERVER_PORT"

# agent_cmd MODE -> the shell command the tmux pane runs
agent_cmd() {
  local cmd="exec env XDG_CONFIG_HOME=$W/config TERM=xterm-256color HALVARIN_AUTHTOKEN=$token $AGENT http $HTTP_PORT"
  cmd+=" --subdomain bench --server ws://127.0.0.1:$SERVER_PORT/_halvarin/tunnel"
  case $1 in
    full) echo "$cmd" ;;
    plain) echo "$cmd --log stderr" ;;  # logs on the terminal's stderr: the plain view on the terminal
    plain-file) echo "$cmd > $W/plain-view.out" ;;
  esac
}

# ticks PID -> user+system clock ticks the process has used
ticks() { awk '{ j = index($0, ")"); split(substr($0, j + 2), f, " "); print f[12] + f[13] }' "/proc/$1/stat"; }

results=$W/results.tsv
printf 'view\tattempt\treq_per_s\tagent_cpu_pct\tagent_cpu_us_per_req\n' >"$results"
for ((r = 1; r <= REPEATS; r++)); do
  for mode in $MODES; do
    tmux -L "$TMUX_SOCK" kill-server 2>/dev/null || true
    tmux -L "$TMUX_SOCK" new-session -d -s bench -x 120 -y 40 "$(agent_cmd "$mode")"
    pid=$(tmux -L "$TMUX_SOCK" display -p -t bench '#{pane_pid}')
    for _ in $(seq 100); do
      [[ $(curl -s -o /dev/null -w '%{http_code}' -H "Host: $host" "$public") == 200 ]] && break
      sleep 0.1
    done
    wrk -t1 -c"$CONNS" -d2s -s "$W/rate.lua" -H "Host: $host" "$public" >/dev/null  # warm-up
    # The view in use must be the one measured.
    case $mode in
      full) want="Session Status" ;;
      plain) want="GET /1k 200 OK" ;;
      plain-file) want="" ;;
    esac
    if [[ -n $want ]] && ! tmux -L "$TMUX_SOCK" capture-pane -p -t bench | grep -q "$want"; then
      die "$mode: the terminal does not show \"$want\""
    fi
    t0=$(ticks "$pid")
    wrk -t1 -c"$CONNS" -d"${DUR}s" -s "$W/rate.lua" -H "Host: $host" "$public" >"$W/wrk-$mode-$r.txt"
    t1=$(ticks "$pid")
    rps=$(awk '/^Requests\/sec/ { print $2 }' "$W/wrk-$mode-$r.txt")
    errs=$(grep -E 'Non-2xx|Socket errors' "$W/wrk-$mode-$r.txt" || true)
    [[ -n $errs ]] && log "$mode attempt $r: $errs"
    tmux -L "$TMUX_SOCK" send-keys -t bench C-c
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    awk -v v="$mode" -v a="$r" -v rps="$rps" -v d="$t1" -v s="$t0" -v hz="$CLK_TCK" -v dur="$DUR" 'BEGIN {
      cpu = (d - s) / hz; printf "%s\t%d\t%.0f\t%.1f\t%.1f\n", v, a, rps, 100 * cpu / dur, 1e6 * cpu / (rps * dur) }' |
      tee -a "$results" >&2
  done
done

echo
echo "medians over $REPEATS attempts (agent CPU while ~$RATE requests/s of 1 KiB pass through the tunnel, ${DUR}s each):"
for mode in $MODES; do
  awk -F'\t' -v v="$mode" '$1 == v { n++; rps[n] = $3; pct[n] = $4; us[n] = $5 }
    function med(a, n,   i, j, t) { for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
                                  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
    END { printf "  %-10s %6.0f req/s   agent CPU %5.1f %%   %6.1f us per request\n", v, med(rps, n), med(pct, n), med(us, n) }' "$results"
done
echo "raw figures: $results"
