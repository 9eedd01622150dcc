#!/usr/bin/env bash
# Builds halvarin and shows what this version does end to end on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target halvarin
bin=build/release/src/cli/halvarin
echo
echo "== $bin version"
"$bin" version
echo
echo "== $bin --help"
"$bin" --help
echo
echo "This build has the command line; the tunnel server and the tunnel commands"
echo "(halvarin http / tcp / start) are still being built and say so when run."
