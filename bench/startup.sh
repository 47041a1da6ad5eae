#!/usr/bin/env bash
# Start-up benchmark: time to the first get_snapshot answered in the page and peak RSS of the
# whole process tree, side by side with a bare WebKitGTK window. Runs in a private desktop
# session (Xvfb). KORVANE_BUILD_DIR names the build folder (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
export KORVANE_BUILD_DIR=${KORVANE_BUILD_DIR:-build}
exec scripts/test-env node bench/startup.mjs
