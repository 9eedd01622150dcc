#!/usr/bin/env bash
# The inspector page's browser tests: Debian's Chromium driven by playwright-core
# (no browser download), first against a stand-in API server, then against a
# real halvarin agent, halvarin-server and a local app (built under build/release
# unless HALVARIN_BIN and HALVARIN_SERVER_BIN say otherwise). Screenshots go to
# build/browser-shots.
set -euo pipefail
cd "$(dirname "$0")"

export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
exec node --test --test-concurrency=1 page.test.js system.test.js share.test.js
