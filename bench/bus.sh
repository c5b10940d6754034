#!/bin/bash
# Bus benchmark: sequential "version" round trips against a served device queue (bus_serve, the
# service's own Serve and Action) beside the floor, a minimal single-threaded rabbitmq-c echo
# server doing the same declaration, prefetch, consume, reply and acknowledgement, on one
# throw-away broker on loopback. Prints median and p99 latency, requests per second, and the
# resident memory of the service side while it serves its queue.
#
# usage: bench/bus.sh [BUILD_DIR] [REQUESTS]   (BUILD_DIR defaults to build/, REQUESTS to 5000)
# The build needs the tests enabled (the default) for its broker helper.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath "${1:-build}")
REQUESTS=${2:-5000}
cmake --build "$BUILD" --target bus_serve bus_floor_echo bus_bench_client ombrix_test_broker >/dev/null

WORK=$(mktemp -d /tmp/ombrix-bench-XXXXXX)
SERVER=
cleanup() {
  [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null && wait "$SERVER" 2>/dev/null || true
  "$BUILD/tests/support/ombrix_test_broker" stop "$WORK/broker" >/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

"$BUILD/tests/support/ombrix_test_broker" start "$WORK/broker"
. "$WORK/broker/ports"
URL="amqp://guest:guest@127.0.0.1:$AMQP_PORT/"

run() {  # name program queue
  local name=$1 program=$2 queue=$3
  "$BUILD/bench/$program" "$URL" "$queue" 2>/dev/null &
  SERVER=$!
  sleep 1
  printf '%-8s ' "$name"
  "$BUILD/bench/bus_bench_client" "$URL" "$queue" "$REQUESTS"
  if [ "$name" = ombrix ]; then
    echo "         service RSS while serving: $(awk '/VmRSS/ {print $2, $3}' "/proc/$SERVER/status")"
  fi
  kill "$SERVER"; wait "$SERVER" 2>/dev/null || true
  SERVER=
}

for round in 1 2; do
  run floor bus_floor_echo bench-floor
  run ombrix bus_serve 1-main
done
