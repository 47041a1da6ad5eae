#!/usr/bin/env bash
# Web Push benchmark: notify → push received by a loopback push service over TLS, for one pair
# (alerts one after another) and for PAIRS pairs alerted at once; then the relay's memory with
# SUBS subscriptions, idle and after an alert for every one of them (the pool holds at most 1024
# waiting pairs; the rest are dropped and logged).
# Usage: bench/push.sh [BUILD_DIR]   (env: PAIRS ROUNDS SUBS)
set -euo pipefail
build=${1:-${KORVANE_BUILD_DIR:-build}}
relay=$build/relay/korvane-relay
tool=$build/relay/push_delivery
PAIRS=${PAIRS:-1000} ROUNDS=${ROUNDS:-200} SUBS=${SUBS:-10000}
. "$(dirname "$0")/relay_common.sh"

# $1 pairs: seeds a database, starts the sink and the relay (sets $relay_port, $relay_pid, $log).
world() {
  log=$work/pushes.$RANDOM
  : > "$log"
  start "$tool" sink "$work/cert.pem" "$work/key.pem" "$log"
  local origin=https://127.0.0.1:$port db=$work/relay.$RANDOM.db
  "$tool" seed "$db" "$1" "$origin"
  start "$relay" serve --listen 127.0.0.1:0 --cert "$work/cert.pem" --key "$work/key.pem" --db "$db" \
    --rate 1000000 --vapid-subject mailto:bench@example.org --push-test-origin "$origin" --push-test-ca "$work/ca.pem"
  relay_port=$port relay_pid=$last_pid
}

world "$PAIRS"
"$tool" drive "$relay_port" "$work/ca.pem" "$log" "$PAIRS" "$ROUNDS"

world "$SUBS"
rss_idle=$(awk '/VmRSS/ {print $2}' "/proc/$relay_pid/status")
"$tool" flood "$relay_port" "$work/ca.pem" "$log" "$SUBS"
echo "push memory: subscriptions=$SUBS rss_idle_kib=$rss_idle peak_kib=$(awk '/VmHWM/ {print $2}' "/proc/$relay_pid/status")"
