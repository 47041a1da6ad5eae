#!/usr/bin/env bash
# Live pages in the real window: refresh cost per page and click latency while polling, with a
# full store. Runs in a private desktop session (Xvfb). KORVANE_BUILD_DIR names the build folder
# (default build); KORVANE_LIVE_SECONDS and KORVANE_LIVE_CLICKS size each page's run,
# KORVANE_LIVE_STORE=small fills a typical store instead of the full one.
set -euo pipefail
cd "$(dirname "$0")/.."
export KORVANE_BIN=${KORVANE_BIN:-$(realpath "${KORVANE_BUILD_DIR:-build}")/src/shell/korvane}
exec scripts/test-env node bench/live_window.mjs
