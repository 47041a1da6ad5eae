#!/usr/bin/env bash
# korvane-mcp-guard's added latency on an allowed call (guard vs direct, the same filesystem server
# and calls: median and p99 as ratios) and its memory. Needs the broker harness and the SDK built.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KORVANE_BUILD_DIR:-build}
[ -x "$build/tests/harness/korvane_broker_harness" ] || { echo "skipped: the broker harness is not built"; exit 0; }
[ -f sdk/node/dist/src/mcp/cli.js ] || { echo "skipped: the SDK is not built (npm run build in sdk/node)"; exit 0; }
KORVANE_BUILD_DIR="$build" exec node bench/mcp_guard.mjs
