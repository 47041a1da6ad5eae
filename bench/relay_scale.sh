#!/usr/bin/env bash
# Relay scale-out benchmark, in one run: POST+GET exchanges over TLS on loopback against one
# instance on SQLite, then 1, 2 and 3 instances sharing one PostgreSQL database (a throw-away
# cluster on a unix socket), the load generator's connections spread over the instances.
# Usage: bench/relay_scale.sh [BUILD_DIR]   (env: PAIRS CLIENTS ROUNDS SIZE)
set -euo pipefail
build=${1:-${KORVANE_BUILD_DIR:-build}}
relay=$build/relay/korvane-relay
load=$build/relay/relay_load
cluster=$(dirname "$0")/../relay/tests/pg-cluster
PAIRS=${PAIRS:-300} CLIENTS=${CLIENTS:-12} ROUNDS=${ROUNDS:-5} SIZE=${SIZE:-2048}
. "$(dirname "$0")/relay_common.sh"
chmod 755 "$work"
bench_cleanup_extra() { "$cluster" stop "$work/pg" >/dev/null 2>&1 || true; }

# Starts relay instances on DB; sets $ports (comma-joined) and appends their pids to $pids.
start() {
  local db=$1 count=$2 i out
  ports=""
  for i in $(seq "$count"); do
    out=$work/out.$RANDOM
    "$relay" serve --listen 127.0.0.1:0 --cert "$work/cert.pem" --key "$work/key.pem" --db "$db" \
      --rate 1000000 > "$out" 2>/dev/null &
    pids+=($!)
    for _ in $(seq 100); do grep -q "listening on" "$out" 2>/dev/null && break; sleep 0.1; done
    ports=${ports:+$ports,}$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$out")
  done
}
stop_all() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; pids=(); }

echo "pairs=$PAIRS clients=$CLIENTS rounds=$ROUNDS envelope=${SIZE}B cores=$(nproc)"
"$load" seed "$work/relay.db" "$PAIRS" 0 0
start "$work/relay.db" 1
echo "sqlite x1:     $("$load" drive "$ports" "$work/ca.pem" "$PAIRS" "$CLIENTS" "$ROUNDS" "$SIZE")"
stop_all

"$cluster" start "$work/pg" >/dev/null
url="postgresql:///postgres?host=$work/pg&user=postgres"
"$load" seed "$url" "$PAIRS" 0 0
for n in 1 2 3; do
  start "$url" "$n"
  echo "postgresql x$n: $("$load" drive "$ports" "$work/ca.pem" "$PAIRS" "$CLIENTS" "$ROUNDS" "$SIZE")"
  stop_all
done
