#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs every test:
# first a release build, its tests and its Debian packages' checks, then the
# unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh

# Clones in other folders share the compiler cache.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
jobs=${JOBS:-$(nproc)}

echo "== release build"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build build/release -j "$jobs"
echo "== tests (release)"
ctest --test-dir build/release --output-on-failure -j "$jobs"

if [[ "${HALVARIN_PACKAGING:-1}" == 1 ]]; then
  echo "== Debian packages (lintian, unpacked programs, service unit, manual pages, completion)"
  bash packaging/check.sh build/release
fi

if [[ "${HALVARIN_BROWSER:-1}" == 1 ]]; then
  echo "== browser tests (inspector page in Chromium)"
  if bash tests/browser/run.sh; then
    echo "browser tests: passed"
  else
    echo "browser tests: FAILED"
    exit 1
  fi
fi

if [[ "${HALVARIN_SKIP_SANITIZE:-0}" != 1 ]]; then
  echo "== unit tests under ASan+UBSan"
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALVARIN_SANITIZE=ON >/dev/null
  targets=$(ctest --test-dir build/release -N -L unit | sed -n 's/^ *Test *#[0-9]*: *//p')
  # shellcheck disable=SC2086
  cmake --build build/asan -j "$jobs" --target $targets
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/asan -L unit --output-on-failure -j "$jobs"
fi
