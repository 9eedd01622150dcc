#!/usr/bin/env bash
# Runs each fuzz target for a while (default 180 s each), one after another,
# starting from the checked-in seeds. Crashes land in build-fuzz/artifacts/.
#   tests/fuzz/run.sh [seconds] [outdir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
secs=${1:-180}
out=${2:-$root/build-fuzz}
mkdir -p "$out/artifacts"
run() {  # target seeds max_len
  local name=$1 seeds=$2 maxlen=$3 corpus="$out/corpus/$1"
  mkdir -p "$corpus"
  cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
  "$out/$name" -max_total_time="$secs" -max_len="$maxlen" -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$name-" "$corpus" >"$out/$name.log" 2>&1 || echo "$name: FAILED (see $out/$name.log)"
  tail -n 12 "$out/$name.log" | grep -E 'stat::|Done|ERROR|SUMMARY' || true
}
run fuzz_read_msg "$root/tests/fuzz/proto/seeds/read_msg" 8192
run fuzz_stream_header "$root/tests/fuzz/proto/seeds/stream_header" 4096
run fuzz_normalize_hostname "$root/tests/fuzz/names/seeds/hostname" 2048
