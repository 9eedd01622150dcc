#!/usr/bin/env bash
# Agent and server CPU per GB moved through a TCP tunnel over wss:// (or ws://),
# measured from /proc while iperf3 pushes a fixed amount each way. Less sensitive
# to a busy machine than throughput: it counts the work, not the time.
#   bench/tunnel/cpu-per-gb.sh [BUILD_DIR] [GB] [ws|wss]
# Needs iperf3 (bench/tunnel/README.md: the anchors' setup.sh installs it).
# STRACE=1 also counts both processes' system calls during each transfer
# (strace -c -f; slows the transfer, the counts stay exact) and prints calls
# per MB; PERF=DIR records both with perf (cpu-clock samples, call graphs)
# into DIR/{agent,server}-{up,down}.data. The CPU figures of such a run
# include the tracer's cost: take them from a run without.
set -euo pipefail
bin=${1:-build/release}
gb=${2:-2}
mode=${3:-wss}
server=$bin/src/server/halvarin-server
agent=$bin/src/cli/halvarin
[[ -x $server && -x $agent ]] || { echo "build halvarin and halvarin-server into $bin first" >&2; exit 1; }
dir=$(mktemp -d)
base=$((20000 + RANDOM % 20000))
sport=$base iperf=$((base + 1)) tport=$((base + 2)) pub=$((base + 3))
pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT

iperf3 -s -B 127.0.0.1 -p "$iperf" >/dev/null 2>&1 & pids+=($!)
if [[ $mode == wss ]]; then
  "$server" --authtoken hvat_cpu-0001 --listen "" --tls-listen "127.0.0.1:$sport" --public-listen "127.0.0.1:$pub" \
    --log "$dir/server.log" >/dev/null 2>&1 & pids+=($!)
  url="wss://127.0.0.1:$sport/_halvarin/tunnel"; extra=(--insecure)
else
  "$server" --authtoken hvat_cpu-0001 --listen "127.0.0.1:$sport" --log "$dir/server.log" >/dev/null 2>&1 & pids+=($!)
  url="ws://127.0.0.1:$sport/_halvarin/tunnel"; extra=()
fi
spid=${pids[-1]}
sleep 0.5
"$agent" tcp "$iperf" --remote-port "$tport" --server "$url" --authtoken hvat_cpu-0001 --web-addr false \
  --log stdout --log-level warn "${extra[@]}" </dev/null >"$dir/agent.log" 2>&1 & pids+=($!)
apid=${pids[-1]}
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$tport) 2>/dev/null && break; sleep 0.1; done

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
for dirn in up down; do
  flag=(); [[ $dirn == down ]] && flag=(-R)
  tracers=()
  if [[ -n ${STRACE:-} ]]; then
    strace -c -f -o "$dir/strace-agent-$dirn" -p "$apid" 2>/dev/null & tracers+=($!)
    strace -c -f -o "$dir/strace-server-$dirn" -p "$spid" 2>/dev/null & tracers+=($!)
    sleep 1
  fi
  if [[ -n ${PERF:-} ]]; then
    mkdir -p "$PERF"
    perf record -q -e cpu-clock -g -o "$PERF/agent-$dirn.data" -p "$apid" 2>/dev/null & tracers+=($!)
    perf record -q -e cpu-clock -g -o "$PERF/server-$dirn.data" -p "$spid" 2>/dev/null & tracers+=($!)
    sleep 1
  fi
  a0=$(ticks "$apid"); s0=$(ticks "$spid")
  iperf3 -c 127.0.0.1 -p "$tport" -n "${gb}G" "${flag[@]}" -J >"$dir/iperf-$dirn.json"
  a1=$(ticks "$apid"); s1=$(ticks "$spid")
  if ((${#tracers[@]})); then
    kill -INT "${tracers[@]}" 2>/dev/null || true
    wait "${tracers[@]}" 2>/dev/null || true
  fi
  bytes=$(python3 -c "import json,sys; print(json.load(open('$dir/iperf-$dirn.json'))['end']['sum_received']['bytes'])")
  python3 - "$dirn" "$bytes" "$((a1 - a0))" "$((s1 - s0))" "$hz" "$mode" <<'PY'
import sys
d, b, a, s, hz, mode = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
gb = b / 1e9
print(f"{mode} tcp_{d}: {gb:.2f} GB  agent {a/hz/gb:.2f} core-s/GB  server {s/hz/gb:.2f} core-s/GB")
PY
  if [[ -n ${STRACE:-} ]]; then
    for who in agent server; do
      python3 - "$dir/strace-$who-$dirn" "$bytes" "$who" <<'PY'
import sys
path, b, who = sys.argv[1], int(sys.argv[2]), sys.argv[3]
mb = b / 1e6
rows = []
for line in open(path):
    f = line.split()
    # "% time seconds usecs/call calls [errors] syscall"
    if len(f) >= 5 and f[0][0].isdigit() and f[-1] != "total":
        rows.append((int(f[3]), f[-1]))
rows.sort(reverse=True)
total = sum(c for c, _ in rows)
top = ", ".join(f"{n} {c/mb:.1f}" for c, n in rows[:6])
print(f"  {who}: {total/mb:.1f} syscalls/MB ({top})")
PY
    done
  fi
done
