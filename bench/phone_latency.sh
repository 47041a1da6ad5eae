#!/usr/bin/env bash
# Phone approval latency over the real relay on loopback: from an SDK request's submission to the
# request on the phone's screen, and from "Allow once" on the phone to the command line's exit,
# as milliseconds and as multiples of the 2500 ms tick that bounds them. Runs in a private desktop
# session (Xvfb). KORVANE_BUILD_DIR names the build folder (default build); KORVANE_PHONE_ROUNDS
# sets the number of requests (default 8).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${KORVANE_BUILD_DIR:-build}")
export KORVANE_BIN=${KORVANE_BIN:-$build/src/shell/korvane}
export KORVANE_RELAY_BIN=${KORVANE_RELAY_BIN:-$build/relay/korvane-relay}
export KORVANE_PHONE_DIST=${KORVANE_PHONE_DIST:-$PWD/phone/dist}
[ -f "$KORVANE_PHONE_DIST/index.html" ] || (cd phone && npx vite build >/dev/null)
[ -f sdk/node/dist/src/cli.js ] || (cd sdk/node && npm run build >/dev/null)
exec scripts/test-env node bench/phone_latency.mjs
