#!/usr/bin/env bash
# Floods the integration service's guard with wrk (64 connections, 2 threads) on one endpoint:
# after the first 600 requests of the minute every answer is a 429 from the guard. Prints wrk's
# figures, the answers by status and the service's resident memory before, during and after.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KORVANE_BUILD_DIR:-build}
seconds=${FLOOD_SECONDS:-10}
harness=$build/tests/harness/korvane_broker_harness
[ -x "$harness" ] || { echo "skipped: $harness is not built"; exit 0; }
command -v wrk >/dev/null || { echo "skipped: wrk is not installed"; exit 0; }

work=$(mktemp -d)
mkfifo "$work/in"
"$harness" "$work/data" <"$work/in" >"$work/out" &
pid=$!
exec 3>"$work/in"
cleanup() {
  echo quit >&3 || true
  exec 3>&-
  wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 100); do [ -s "$work/out" ] && break; sleep 0.1; done
read -r endpoint token < <(python3 -c 'import json,sys; d=json.loads(sys.stdin.readline()); print(d["endpoint"], d["token"])' <"$work/out")

cat >"$work/count.lua" <<'LUA'
local threads = {}
counts = {}
function setup(thread) table.insert(threads, thread) end
function response(status, headers, body) counts[status] = (counts[status] or 0) + 1 end
function done(summary, latency, requests)
  local total = {}
  for _, t in ipairs(threads) do
    for k, v in pairs(t:get("counts")) do total[k] = (total[k] or 0) + v end
  end
  for k, v in pairs(total) do io.write(string.format("answers %d: %d\n", k, v)) end
end
LUA

rss() { ps -o rss= -p "$pid" | tr -d ' '; }
before=$(rss)
peak=$before
( while kill -0 "$pid" 2>/dev/null; do rss; sleep 0.5; done ) >"$work/rss" &
sampler=$!
wrk -t2 -c64 -d"${seconds}s" -s "$work/count.lua" -H "Authorization: Bearer $token" "$endpoint/v1/requests/x"
kill "$sampler" 2>/dev/null || true
peak=$(sort -n "$work/rss" | tail -1)
sleep 1
after=$(rss)
echo "resident memory (KiB): before $before, peak during flood $peak, after $after"
