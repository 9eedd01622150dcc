# Common settings and helpers of the tunnel benchmark (sourced, not run). The direct and ssh -R
# parts are those of the shared anchor scripts, on ports of their own so that both can coexist.
# Everything runs on loopback only; state lives under $STATE (default /tmp/halv-tunnel-bench).

STATE=${STATE:-/tmp/halv-tunnel-bench}
HTTP_PORT=${HTTP_PORT:-3100}      # nginx, direct
IPERF_PORT=${IPERF_PORT:-5301}    # iperf3 -s, direct
SSHD_PORT=${SSHD_PORT:-2322}      # private sshd
# ssh -N -R tunnels: default cipher on 9100/9101, aes128-gcm on 9110/9111
TUN_HTTP=${TUN_HTTP:-9100}
TUN_TCP=${TUN_TCP:-9101}
TUN2_HTTP=${TUN2_HTTP:-9110}
TUN2_TCP=${TUN2_TCP:-9111}
TUN2_CIPHER=${TUN2_CIPHER:-aes128-gcm@openssh.com}
# ssh -tt (pty session => TCP_NODELAY on the ssh connection), default cipher, on 9120/9121
TUN3_HTTP=${TUN3_HTTP:-9120}
TUN3_TCP=${TUN3_TCP:-9121}
# halvarin: agent + halvarin-server over ws (server and public HTTP on 9130, TCP tunnel 9131) and
# over wss (server on 9140 with TLS, public HTTP on 9141, TCP tunnel 9142)
HV_WS_PORT=${HV_WS_PORT:-9130}
HV_WS_TCP=${HV_WS_TCP:-9131}
HV_WS_IDLE=${HV_WS_IDLE:-9132}   # ws agent only: a TCP tunnel to nginx, for idle connections (memory.sh)
HV_WSS_PORT=${HV_WSS_PORT:-9140}
HV_WSS_HTTP=${HV_WSS_HTTP:-9141}
HV_WSS_TCP=${HV_WSS_TCP:-9142}
HV_HOST=${HV_HOST:-bench.localhost}   # the HTTP tunnel's public host (its subdomain is "bench")
HV_BIN=${HV_BIN:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build-bench}
CLK_TCK=$(getconf CLK_TCK)

mkdir -p "$STATE"

log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
die() { log "error: $*"; exit 1; }

# pid_alive PIDFILE -> prints pid and succeeds if the process in PIDFILE runs.
pid_alive() {
  local f=$1 p
  [[ -s $f ]] || return 1
  p=$(<"$f"); p=${p//[^0-9]/}
  [[ -n $p ]] && kill -0 "$p" 2>/dev/null && { echo "$p"; return 0; }
  return 1
}

# listening_pids PORT -> pids listening on 127.0.0.1:PORT (tcp)
listening_pids() {
  ss -Hltnp "sport = :$1" 2>/dev/null | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u
}

port_in_use() { [[ -n $(ss -Hltn "sport = :$1" 2>/dev/null) ]]; }

# wait_port PORT SECONDS -> waits (bounded) until something listens on PORT.
wait_port() {
  local port=$1 secs=${2:-10} i
  for ((i = 0; i < secs * 10; i++)); do
    port_in_use "$port" && return 0
    sleep 0.1
  done
  return 1
}

# descendants PID -> PID and all its descendants (one per line)
descendants() {
  local p=$1 c
  echo "$p"
  for c in $(pgrep -P "$p" 2>/dev/null); do descendants "$c"; done
}

# proc_snap FILE: one line per process: pid ppid starttime own_ticks child_ticks comm
proc_snap() {
  # processes come and go while the glob is read: cat then fails for the vanished ones
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk '
    NF { l = $0; j = index(l, "(");
         n = split(l, a, ")"); rest = a[n]; comm = substr(l, j + 1, length(l) - length(rest) - j - 1);
         m = split(rest, f, " ");
         # rest starts after ")": f[1]=state f[2]=ppid ... f[12]=utime f[13]=stime f[14]=cutime f[15]=cstime f[20]=starttime
         gsub(/ /, "_", comm);
         print $1, f[2], f[20], f[12] + f[13], f[14] + f[15], comm }' >"$1"
  grep -E '^cpu ' /proc/stat >>"$1"
}

# cpu_diff SNAP1 SNAP2 ROOTS -> "label=seconds ..." for each root label (root pid and its
# descendants), plus kthreads=, foreign= (user processes outside our trees), top_foreign=comm,
# busy= (all CPUs, seconds non-idle from /proc/stat), steal=.
# ROOTS is a space-separated list of pid:label.
cpu_diff() {
  awk -v roots="$3" -v hz="$CLK_TCK" '
    BEGIN { n = split(roots, r, " "); for (i = 1; i <= n; i++) { split(r[i], kv, ":"); root[kv[1]] = kv[2]; lab[kv[2]] = 0 } }
    FNR == 1 { file++ }
    $1 == "cpu" { busy[file] = $2 + $3 + $4 + $7 + $8; steal[file] = $9; next }
    file == 1 { key = $1 ":" $3; t1[key] = $4; c1[key] = $5; pp1[key] = $2; next }
    file == 2 { pid = $1; ppid[pid] = $2; key = pid ":" $3; comm[pid] = $6; seen[key] = 1
                d = (key in t1) ? ($4 - t1[key]) + ($5 - c1[key]) : ($4 + $5)
                delta[pid] = d; order[++np] = pid }
    END {
      # A process that ended inside the window was reaped into the child ticks of its parent with
      # its whole life; take back the part it had already used before the window.
      for (key in t1) if (!(key in seen)) { p = pp1[key]; if (p in delta) delta[p] -= t1[key] + c1[key] }
      for (k = 1; k <= np; k++) {
        pid = order[k]; p = pid; g = ""; hops = 0
        while (p != "" && p != 0 && hops < 64) { if (p in root) { g = root[p]; break } p = ppid[p]; hops++ }
        if (g != "") lab[g] += delta[pid]
        else if (pid == 2 || ppid[pid] == 2) kth += delta[pid]
        else { fg += delta[pid]; fc[comm[pid]] += delta[pid] }
      }
      top = "-"; tv = 0; for (c in fc) if (fc[c] > tv) { tv = fc[c]; top = c }
      out = ""
      for (l in lab) out = out sprintf("%s=%.2f ", l, lab[l] / hz)
      # Two estimates of CPU used by others; each errs upwards in its own way: keep the smaller.
      ours = 0; for (l in lab) ours += lab[l]
      fb = (busy[2] - busy[1]) - ours - kth; if (fb < fg) fg = fb; if (fg < 0) fg = 0
      printf "%skthreads=%.2f foreign=%.2f top_foreign=%s busy=%.2f steal=%.2f\n", out, kth / hz, fg / hz, top, (busy[2] - busy[1]) / hz, (steal[2] - steal[1]) / hz
    }' "$1" "$2"
}

# sys_busy_now SECONDS -> average busy cores (0..nproc) over a short window
sys_busy_now() {
  local s=${1:-1} a b
  a=$(grep -E '^cpu ' /proc/stat); sleep "$s"; b=$(grep -E '^cpu ' /proc/stat)
  awk -v a="$a" -v b="$b" -v s="$s" -v hz="$CLK_TCK" 'BEGIN { split(a, x, " "); split(b, y, " ");
    printf "%.2f\n", ((y[2]+y[3]+y[4]+y[7]+y[8]+y[9]) - (x[2]+x[3]+x[4]+x[7]+x[8]+x[9])) / hz / s }'
}
