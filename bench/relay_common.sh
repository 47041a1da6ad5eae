# Shared by the relay benchmarks (sourced, never run): a throw-away folder in $work, a CA and a
# loopback certificate in it ($work/ca.pem, cert.pem, key.pem), the servers' pids in $pids (ended
# on exit, with any extra clean-up the caller puts in bench_cleanup_extra), and `start CMD…`,
# which runs a server in the background until it says "listening on" and sets $port and $last_pid.
work=$(mktemp -d)
pids=()
bench_cleanup_extra() { :; }
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  bench_cleanup_extra
  rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" \
  -days 1 -subj /CN=bench-ca 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" -out "$work/csr.pem" \
  -subj /CN=localhost 2>/dev/null
echo "subjectAltName=IP:127.0.0.1" > "$work/ext.cnf"
openssl x509 -req -in "$work/csr.pem" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -out "$work/cert.pem" -days 1 -extfile "$work/ext.cnf" 2>/dev/null

start() {
  local out=$work/out.$RANDOM
  "$@" > "$out" 2>/dev/null &
  pids+=($!)
  last_pid=$!
  for _ in $(seq 100); do grep -q "listening on" "$out" 2>/dev/null && break; sleep 0.1; done
  port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$out")
}
