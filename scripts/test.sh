#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs every test:
# first a release build, its tests and its Debian packages' checks, then the
# unit and integration tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer (fuzz replays included), and the suites where
# threads meet under ThreadSanitizer.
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
  # Each sanitizer build makes only the programs its tests run. The
  # sanitized suites run several times slower, next to each other on the
  # machine's cores; a suite whose timing-sensitive check missed once (seen:
  # it_cli's full-screen reconnect under ASan while it_faults ran) gets one
  # more run; the first run's output stays in the log. Fix such checks
  # rather than lean on this.
  suites() {  # ctest arguments -> the test names, which are also the target names
    ctest --test-dir build/release -N "$@" | sed -n 's/^ *Test *#[0-9]*: *//p'
  }
  echo "== unit and integration tests under ASan+UBSan"
  t0=$SECONDS
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALVARIN_SANITIZE=ON >/dev/null
  # shellcheck disable=SC2046
  cmake --build build/asan -j "$jobs" --target $(suites -L 'unit|integration')
  t1=$SECONDS
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/asan -L 'unit|integration' --output-on-failure --repeat until-pass:2 -j "$jobs"
  echo "asan+ubsan: build $((t1 - t0)) s, tests $((SECONDS - t1)) s"

  echo "== multiplexer, event bus, session and server suites under TSan"
  t0=$SECONDS
  tsan_suites='^(unit_mux|unit_agent|unit_server|it_session|it_server)$'
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALVARIN_TSAN=ON >/dev/null
  # shellcheck disable=SC2046
  cmake --build build/tsan -j "$jobs" --target $(suites -R "$tsan_suites")
  t1=$SECONDS
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
    ctest --test-dir build/tsan -R "$tsan_suites" --output-on-failure --repeat until-pass:2 -j "$jobs"
  echo "tsan: build $((t1 - t0)) s, tests $((SECONDS - t1)) s"
fi
