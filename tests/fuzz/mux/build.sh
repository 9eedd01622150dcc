#!/usr/bin/env bash
# Builds the multiplexer core fuzz target with clang alone and, with "run",
# fuzzes for a while: tests/fuzz/mux/build.sh [run SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
out=${FUZZ_OUT:-$root/build-fuzz-mux}
mkdir -p "$out/corpus"
# clang 14 reports an older __cpp_concepts than libstdc++ 12 wants for <expected>.
clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -U__cpp_concepts -D__cpp_concepts=202002L -I"$root/src" \
  "$here/core_fuzz.cpp" "$root/src/mux/core.cpp" "$root/src/mux/errors.cpp" \
  "$root/src/base/error.cpp" \
  -o "$out/fuzz_mux_core"
if [[ "${1:-}" == run ]]; then
  "$out/fuzz_mux_core" -max_total_time="${2:-180}" -rss_limit_mb=2048 -max_len=65536 "$out/corpus"
fi
