#!/usr/bin/env bash
# Practice history at scale in the real window: click to next frame and a broker round trip
# during a snapshot, at 10 000 and 100 000 events (KORVANE_PRACTICE_EVENTS, comma-separated).
# Runs in a private desktop session (Xvfb). KORVANE_BUILD_DIR names the build folder (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
export KORVANE_BIN=${KORVANE_BIN:-$(realpath "${KORVANE_BUILD_DIR:-build}")/src/shell/korvane}
exec scripts/test-env node bench/practice_window.mjs
