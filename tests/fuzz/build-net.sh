#!/usr/bin/env bash
# Builds the libFuzzer targets that run over whole modules (the WebSocket
# byte stream, the broker answer, the HTTP server and the reverse proxy) with
# clang into build-fuzz-net/ (or $1): a CMake build of the project whose
# libraries all carry the fuzzer instrumentation and ASan+UBSan.
# Needs: apt-get install clang libclang-rt-14-dev.   tests/fuzz/build-net.sh [outdir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build-fuzz-net}
targets=(fuzz_ws_stream fuzz_broker_answer fuzz_server_head fuzz_proxy_answer)
CC=clang CXX=clang++ cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DHALVARIN_TESTS=OFF -DHALVARIN_FUZZ=ON >/dev/null
cmake --build "$out" -j "${JOBS:-2}" --target "${targets[@]}"
for t in "${targets[@]}"; do echo "built $out/$t"; done
