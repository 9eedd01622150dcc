#!/usr/bin/env bash
# The tunnel benchmark: the same loads direct, through ssh -R and through halvarin (agent +
# halvarin-server, over ws and over wss), in one go, so that every figure is a ratio taken on
# the same machine at the same time. Built on the shared anchor scripts.
#
#   bench/tunnel/bench.sh [REPS]           (default 3 repetitions)
#
# Per repetition, each test runs once per path; the path order rotates between repetitions.
#   http1k_c50    wrk -t2 -c50 -d10s --latency URL/1k
#   http1k_c1     wrk -t1 -c1  -d10s --latency URL/1k                       (latency)
#   http100k_c10  wrk -t2 -c10 -d10s --latency URL/100k
#   http1k_close  wrk -t2 -c10 -d10s --latency -H 'Connection: close' URL/1k (new connection per request)
#   tcp_up        iperf3 -c 127.0.0.1 -p PORT -t 10 -J          (client -> server)
#   tcp_down      iperf3 -c 127.0.0.1 -p PORT -t 10 -J -R       (server -> client)
#   tcp_p8        iperf3 -c 127.0.0.1 -p PORT -t 10 -J -P 8
# Paths (ports in lib.sh): direct; ssh (ssh -N, default cipher); ssh-aes (aes128-gcm); ssh-tt (-tt,
# i.e. TCP_NODELAY on the ssh connection); hv-ws and hv-wss (halvarin; HTTP with Host: bench.localhost).
#
# CPU: /proc/<pid>/stat ticks of nginx, iperf3 -s, sshd (+ sessions), ssh clients, the halvarin
# agents and servers, sampled around each run, the load client through /usr/bin/time; "foreign"
# is CPU used by processes that are not ours (other jobs on the machine). Before each run it waits
# (bounded) for the machine to be quiet; a run during which others used more than NOISE_MAX cores
# is repeated (at most RETRIES times) and the last attempt is kept, flagged noisy if still so.
#
# Env: DUR=10 TESTS="..." PATHS="direct ssh ssh-aes ssh-tt hv-ws hv-wss" OUT=<dir> QUIET_MAX=0.15
#      QUIET_WAIT=20 NOISE_MAX=0.10 RETRIES=2 DEADLINE=3600 (s; past it no waits or retries)
#      KEEP=1 (leave services running if this script started them) HV_BIN=<Release build dir>.
# Output: $OUT/raw.tsv (every attempt), $OUT/logs/*, and the summary table (summarize.sh).
set -euo pipefail
cd "$(dirname "$0")"
HERE=$PWD
source ./lib.sh

REPS=${1:-${REPS:-3}}
DUR=${DUR:-10}
TESTS=${TESTS:-"http1k_c50 http1k_c1 http100k_c10 tcp_up tcp_down tcp_p8 http1k_close"}
PATHS=${PATHS:-"direct ssh ssh-aes ssh-tt hv-ws hv-wss"}
OUT=${OUT:-/tmp/halvarin-tunnel-bench/results/$(date +%Y%m%d-%H%M%S)}
QUIET_MAX=${QUIET_MAX:-0.15}
QUIET_WAIT=${QUIET_WAIT:-20}
NOISE_MAX=${NOISE_MAX:-0.10}
RETRIES=${RETRIES:-2}
DEADLINE=$((SECONDS + ${DEADLINE:-3600}))
mkdir -p "$OUT/logs"

# --- services -------------------------------------------------------------------------------
started=0
if ! pid_alive "$STATE/nginx/nginx.pid" >/dev/null || ! pid_alive "$STATE/iperf3.pid" >/dev/null ||
  ! pid_alive "$STATE/ssh/sshd.pid" >/dev/null || ! pid_alive "$STATE/ssh/ssh.pid" >/dev/null ||
  { [[ $PATHS == *ssh-aes* ]] && ! pid_alive "$STATE/ssh/ssh-aes.pid" >/dev/null; } ||
  { [[ $PATHS == *ssh-tt* ]] && ! pid_alive "$STATE/ssh/ssh-tt.pid" >/dev/null; } ||
  { [[ $PATHS == *hv-* ]] && ! pid_alive "$STATE/hv/agent-ws.pid" >/dev/null; } ||
  { [[ $PATHS == *hv-* ]] && ! pid_alive "$STATE/hv/agent-wss.pid" >/dev/null; }; then
  started=1
fi
cleanup() { if [[ $started == 1 && ${KEEP:-0} != 1 ]]; then "$HERE/stop.sh"; fi; }
trap cleanup EXIT
trap 'exit 130' INT TERM
./local-http.sh | tee "$OUT/services.txt"
./sshd.sh | tee -a "$OUT/services.txt"
if [[ $PATHS == *hv-* ]]; then ./halvarin.sh | tee -a "$OUT/services.txt"; fi

NGX=$(pid_alive "$STATE/nginx/nginx.pid")
IP3=$(pid_alive "$STATE/iperf3.pid")
SSHD=$(pid_alive "$STATE/ssh/sshd.pid")
SSH1=$(pid_alive "$STATE/ssh/ssh.pid")
SSH2=$(pid_alive "$STATE/ssh/ssh-aes.pid" || echo 0)
SSH3=$(pid_alive "$STATE/ssh/ssh-tt.pid" || echo 0)
HVA1=$(pid_alive "$STATE/hv/agent-ws.pid" || echo 0)
HVA2=$(pid_alive "$STATE/hv/agent-wss.pid" || echo 0)
HVS1=$(pid_alive "$STATE/hv/server-ws.pid" || echo 0)
HVS2=$(pid_alive "$STATE/hv/server-wss.pid" || echo 0)
ROOTS="$$:self $NGX:nginx $IP3:iperf3s $SSHD:sshd $SSH1:ssh $SSH2:ssh $SSH3:ssh $HVA1:agent $HVA2:agent $HVS1:hvsrv $HVS2:hvsrv"

{
  echo "date: $(date -Is)"
  echo "kernel: $(uname -r) cpus: $(nproc) cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
  echo "wrk: $(wrk -v 2>&1 | head -1)"
  echo "iperf3: $(iperf3 --version 2>&1 | head -1)"
  echo "nginx: $(nginx -v 2>&1)"
  echo "openssh: $(ssh -V 2>&1)"
  echo "cipher ssh: $(cat "$STATE/ssh/ssh.cipher" 2>/dev/null)"
  echo "cipher ssh-aes: $(cat "$STATE/ssh/ssh-aes.cipher" 2>/dev/null)"
  echo "cipher ssh-tt: $(cat "$STATE/ssh/ssh-tt.cipher" 2>/dev/null)"
  echo "halvarin: $("$HV_BIN/src/cli/halvarin" version 2>&1 | head -1) (build $HV_BIN)"
  echo "reps=$REPS dur=${DUR}s tests=$TESTS paths=$PATHS"
} | tee "$OUT/env.txt" >&2

http_port() { case $1 in direct) echo "$HTTP_PORT" ;; ssh) echo "$TUN_HTTP" ;; ssh-aes) echo "$TUN2_HTTP" ;; ssh-tt) echo "$TUN3_HTTP" ;;
  hv-ws) echo "$HV_WS_PORT" ;; hv-wss) echo "$HV_WSS_HTTP" ;; esac; }
tcp_port() { case $1 in direct) echo "$IPERF_PORT" ;; ssh) echo "$TUN_TCP" ;; ssh-aes) echo "$TUN2_TCP" ;; ssh-tt) echo "$TUN3_TCP" ;;
  hv-ws) echo "$HV_WS_TCP" ;; hv-wss) echo "$HV_WSS_TCP" ;; esac; }

command_for() { # TEST PATH -> the load command, one word per line
  local t=$1 p=$2 u="http://127.0.0.1:$(http_port "$2")" tp h=()
  tp=$(tcp_port "$p")
  # halvarin-server routes public HTTP by Host
  [[ $p == hv-* ]] && h=(-H "Host: $HV_HOST")
  case $t in
    http1k_c50) printf '%s\n' wrk -t2 -c50 "-d${DUR}s" --latency "${h[@]}" "$u/1k" ;;
    http1k_c1) printf '%s\n' wrk -t1 -c1 "-d${DUR}s" --latency "${h[@]}" "$u/1k" ;;
    http100k_c10) printf '%s\n' wrk -t2 -c10 "-d${DUR}s" --latency "${h[@]}" "$u/100k" ;;
    http1k_close) printf '%s\n' wrk -t2 -c10 "-d${DUR}s" --latency -H 'Connection: close' "${h[@]}" "$u/1k" ;;
    tcp_up) printf '%s\n' iperf3 -c 127.0.0.1 -p "$tp" -t "$DUR" -J ;;
    tcp_down) printf '%s\n' iperf3 -c 127.0.0.1 -p "$tp" -t "$DUR" -J -R ;;
    tcp_p8) printf '%s\n' iperf3 -c 127.0.0.1 -p "$tp" -t "$DUR" -J -P 8 ;;
    *) die "unknown test $t" ;;
  esac
}

# parse_wrk FILE -> "rps mib_s p50_us p99_us errors"
parse_wrk() {
  awk 'function us(v) { if (v ~ /us$/) return v + 0; if (v ~ /ms$/) return v * 1000; if (v ~ /m$/) return v * 60e6; if (v ~ /s$/) return v * 1e6; return v }
       function mib(v) { if (v ~ /GB$/) return v * 1024; if (v ~ /MB$/) return v + 0; if (v ~ /KB$/) return v / 1024; return v / 1048576 }
       /^ +50%/ { p50 = us($2) } /^ +99%/ { p99 = us($2) }
       /^Requests\/sec:/ { rps = $2 } /^Transfer\/sec:/ { tr = mib($2) }
       /Socket errors:/ { gsub(",", ""); err += $4 + $6 + $8 + $10 }
       /Non-2xx or 3xx/ { err += $NF }
       END { printf "%.1f %.2f %.0f %.0f %d\n", rps, tr, p50, p99, err }' "$1"
}

# parse_iperf FILE -> "gbit_s retransmits error"
parse_iperf() {
  jq -r '[((.end.sum_received.bits_per_second // 0) / 1e9 | . * 1000 | round / 1000),
          (.end.sum_sent.retransmits // 0), ((.error // "-") | gsub("\\s"; "_"))] | @tsv' "$1" 2>/dev/null |
    tr '\t' ' ' || echo "0 0 unparsable"
}

quiet_gate() { # waits (bounded) until the machine is quiet; prints the last busy figure
  local b i
  for ((i = 0; i < QUIET_WAIT; i++)); do
    b=$(sys_busy_now 1)
    awk -v b="$b" -v m="$QUIET_MAX" 'BEGIN { exit !(b <= m) }' && break
    ((SECONDS > DEADLINE)) && break
  done
  echo "$b"
}

RAW=$OUT/raw.tsv
printf 'rep\ttest\tpath\tattempt\tkept\tnoisy\trps\tmib_s\tgbit_s\tp50_us\tp99_us\terrors\tretr\tclient_pct\tnginx_pct\tiperf3s_pct\tsshd_pct\tssh_pct\tagent_pct\thvsrv_pct\tkthreads_pct\tforeign_pct\tbusy_pct\tsteal_pct\tpre_busy\twall_s\ttop_foreign\n' >"$RAW"

run_one() { # REP TEST PATH
  local rep=$1 t=$2 p=$3 a cmd pre tag s1 s2 cpu wall cl rps mib gb p50 p99 err retr ierr noisy kept
  mapfile -t cmd < <(command_for "$t" "$p")
  for ((a = 1; a <= RETRIES + 1; a++)); do
    pre=$(quiet_gate)
    tag="r${rep}-${t}-${p}-a${a}"
    s1=$OUT/logs/$tag.snap1; s2=$OUT/logs/$tag.snap2
    echo "${cmd[*]}" >"$OUT/logs/$tag.cmd"
    proc_snap "$s1" || true
    /usr/bin/time -f '%U %S %e' -o "$OUT/logs/$tag.time" \
      timeout -k 5 $((DUR + 30)) "${cmd[@]}" >"$OUT/logs/$tag.out" 2>"$OUT/logs/$tag.err" || true
    proc_snap "$s2" || true
    cpu=$(cpu_diff "$s1" "$s2" "$ROOTS" || true)
    rm -f "$s1" "$s2"
    cu=0; cs=0; wall=0
    read -r cu cs wall < <(tail -1 "$OUT/logs/$tag.time" 2>/dev/null || true) || true
    declare -A c=()
    for kv in $cpu; do c[${kv%%=*}]=${kv#*=}; done
    pct() { awk -v v="$1" -v w="$wall" 'BEGIN { printf "%.0f", (w > 0 ? 100 * v / w : 0) }'; }
    cl=$(pct "$(awk -v a="$cu" -v b="$cs" 'BEGIN { print a + b }')")
    if [[ $t == http* ]]; then
      read -r rps mib p50 p99 err < <(parse_wrk "$OUT/logs/$tag.out") || true; gb=-; retr=-
    else
      read -r gb retr ierr < <(parse_iperf "$OUT/logs/$tag.out") || true; rps=-; mib=-; p50=-; p99=-
      err=0; [[ $ierr != - ]] && err=1
    fi
    noisy=$(awk -v f="${c[foreign]}" -v s="${c[steal]}" -v w="$wall" -v m="$NOISE_MAX" \
      'BEGIN { print ((w > 0 && (f / w > m || s / w > m)) ? 1 : 0) }')
    kept=1
    if [[ $noisy == 1 && $a -le $RETRIES && $SECONDS -lt $DEADLINE ]]; then kept=0; fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' \
      "$rep" "$t" "$p" "$a" "$kept" "$noisy" "$rps" "$mib" "$gb" "$p50" "$p99" "$err" "$retr" "$cl" \
      "$(pct "${c[nginx]}")" "$(pct "${c[iperf3s]}")" "$(pct "${c[sshd]}")" "$(pct "${c[ssh]}")" \
      "$(pct "${c[agent]}")" "$(pct "${c[hvsrv]}")" \
      "$(pct "${c[kthreads]}")" "$(pct "${c[foreign]}")" "$(pct "${c[busy]}")" "$(pct "${c[steal]}")" \
      "$pre" "$wall" "${c[top_foreign]}" >>"$RAW"
    log "$tag rps=$rps MiB/s=$mib Gbit/s=$gb p50=${p50}us p99=${p99}us err=$err client=${cl}% nginx=$(pct "${c[nginx]}")% sshd=$(pct "${c[sshd]}")% ssh=$(pct "${c[ssh]}")% agent=$(pct "${c[agent]}")% hvsrv=$(pct "${c[hvsrv]}")% foreign=$(pct "${c[foreign]}")% ($(tail -c 40 <<<"${c[top_foreign]}")) noisy=$noisy"
    unset c
    sleep 1
    [[ $kept == 1 ]] && break
  done
  return 0
}

paths=($PATHS)
for ((rep = 1; rep <= REPS; rep++)); do
  # rotate the path order so that no path always runs first
  order=("${paths[@]:$(((rep - 1) % ${#paths[@]}))}" "${paths[@]:0:$(((rep - 1) % ${#paths[@]}))}")
  for t in $TESTS; do
    for p in "${order[@]}"; do run_one "$rep" "$t" "$p"; done
  done
done

"$HERE/summarize.sh" "$RAW" | tee "$OUT/summary.txt"
echo "raw: $RAW"
