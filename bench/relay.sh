#!/usr/bin/env bash
# Relay benchmark: POST+GET exchanges over TLS on loopback for many pairs at once, against
# korvane-relay and against a bare Beast TLS handler answering the same sizes (the floor); then
# the relay's memory with PAIRS_MEM pairs whose phone mailboxes are full.
# Usage: bench/relay.sh [BUILD_DIR]   (env: PAIRS CLIENTS ROUNDS SIZE PAIRS_MEM FILL MEM_SIZE)
set -euo pipefail
build=${1:-${KORVANE_BUILD_DIR:-build}}
relay=$build/relay/korvane-relay
load=$build/relay/relay_load
PAIRS=${PAIRS:-1000} CLIENTS=${CLIENTS:-16} ROUNDS=${ROUNDS:-5} SIZE=${SIZE:-2048}
PAIRS_MEM=${PAIRS_MEM:-10000} FILL=${FILL:-256} MEM_SIZE=${MEM_SIZE:-64}
. "$(dirname "$0")/relay_common.sh"

value() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }

"$load" seed "$work/relay.db" "$PAIRS" 0 0
start "$relay" serve --listen 127.0.0.1:0 --cert "$work/cert.pem" --key "$work/key.pem" --db "$work/relay.db" \
  --rate 1000000
relay_out=$("$load" drive "$port" "$work/ca.pem" "$PAIRS" "$CLIENTS" "$ROUNDS" "$SIZE")
kill "$last_pid"
start "$load" bare "$work/cert.pem" "$work/key.pem"
bare_out=$("$load" drive "$port" "$work/ca.pem" "$PAIRS" "$CLIENTS" "$ROUNDS" "$SIZE")
kill "$last_pid"
echo "pairs=$PAIRS clients=$CLIENTS rounds=$ROUNDS envelope=${SIZE}B"
echo "relay: $relay_out"
echo "bare:  $bare_out"
python3 - "$relay_out" "$bare_out" <<'PY'
import re, sys
r, b = ({k: float(v) for k, v in re.findall(r"(\w+)=([0-9.]+)", s)} for s in sys.argv[1:3])
print("ratios relay/bare: throughput %.2f, p50 %.2f, p99 %.2f" % (
    r["exchanges_per_s"] / b["exchanges_per_s"], r["p50_us"] / b["p50_us"], r["p99_us"] / b["p99_us"]))
PY

# Memory: many pairs, every phone mailbox full; the relay keeps them on disk, not in memory.
"$load" seed "$work/mem.db" "$PAIRS_MEM" "$FILL" "$MEM_SIZE"
start "$relay" serve --listen 127.0.0.1:0 --cert "$work/cert.pem" --key "$work/key.pem" --db "$work/mem.db" \
  --rate 1000000 --mailbox-cap "$FILL"
idle=$(awk '/VmRSS/ {print $2}' /proc/$last_pid/status)
"$load" drive "$port" "$work/ca.pem" "$PAIRS_MEM" "$CLIENTS" 1 "$MEM_SIZE" > /dev/null || true
peak=$(awk '/VmHWM/ {print $2}' /proc/$last_pid/status)
db_kib=$(du -k "$work/mem.db" | cut -f1)
echo "memory: pairs=$PAIRS_MEM mailbox=$FILL x ${MEM_SIZE}B database=${db_kib}KiB relay_rss_idle=${idle}KiB relay_rss_peak_under_load=${peak}KiB"
kill "$last_pid"
