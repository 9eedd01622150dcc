#!/usr/bin/env bash
# Runs each fuzz target for a while (default 180 s each), one after another,
# starting from the checked-in seeds. Crashes land in build-fuzz/artifacts/.
#   tests/fuzz/run.sh [seconds] [outdir] [target...]
# The targets over whole modules come from build-net.sh's build
# (build-fuzz-net/, or $FUZZ_NET_OUT) and run when it has been made.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
secs=${1:-180}
out=${2:-$root/build-fuzz}
mkdir -p "$out/artifacts"
net=${FUZZ_NET_OUT:-$root/build-fuzz-net}
shift $(( $# > 2 ? 2 : $# ))
only=" $* "
run() {  # target seeds max_len [binary]
  local name=$1 seeds=$2 maxlen=$3 bin=${4:-$out/$1} corpus="$out/corpus/$1"
  [[ "$only" == "  " || "$only" == *" $name "* ]] || return 0
  [[ -x "$bin" ]] || { echo "$name: not built"; return 0; }
  mkdir -p "$corpus"
  cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
  "$bin" -max_total_time="$secs" -max_len="$maxlen" -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$name-" "$corpus" >"$out/$name.log" 2>&1 || echo "$name: FAILED (see $out/$name.log)"
  tail -n 12 "$out/$name.log" | grep -E 'stat::|Done|ERROR|SUMMARY' || true
}
run fuzz_read_msg "$root/tests/fuzz/proto/seeds/read_msg" 8192
run fuzz_stream_header "$root/tests/fuzz/proto/seeds/stream_header" 4096
run fuzz_stream_header_quick "$root/tests/fuzz/proto/seeds/stream_header_quick" 4096
run fuzz_normalize_hostname "$root/tests/fuzz/names/seeds/hostname" 2048
f=$root/tests/fuzz
run fuzz_ws_stream "$f/wsock/seeds" 16384 "$net/tests/fuzz/wsock/fuzz_ws_stream"
run fuzz_broker_answer "$f/agent/seeds" 16384 "$net/tests/fuzz/agent/fuzz_broker_answer"
run fuzz_server_head "$f/httpd/seeds/server_head" 16384 "$net/tests/fuzz/httpd/fuzz_server_head"
run fuzz_proxy_answer "$f/httpd/seeds/proxy_answer" 16384 "$net/tests/fuzz/httpd/fuzz_proxy_answer"
