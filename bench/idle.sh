#!/bin/bash
# Idle cost of a box: QUEUES served queues (default 33: the box's own and 32 peripherals) with no
# request, on a throw-away broker; prints the thread wake-ups (context switches summed over every
# thread, from /proc/PID/task/*/status) per second over SECONDS, and the threads and memory.
# BEFORE=path/to/fleet_serve measures an older build's server the same way, after this one.
#
# usage: bench/idle.sh [BUILD_DIR] [QUEUES] [SECONDS]   (build/, 33, 30)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath "${1:-build}")
QUEUES=${2:-33}
SECONDS_MEASURED=${3:-30}
cmake --build "$BUILD" --target fleet_serve ombrix_test_broker >/dev/null

WORK=$(mktemp -d /tmp/ombrix-idle-XXXXXX)
. bench/lib.sh
bench_broker

switches() {  # the context switches of every thread of a process
  cat /proc/"$1"/task/*/status | awk '/ctxt_switches/ {s += $2} END {print s}'
}

measure() {  # name program
  local name=$1 program=$2 before after
  "$program" "$URL" "idle-$name-" 0 "$QUEUES" >"$WORK/out" 2>/dev/null &
  SERVER=$!
  until grep -q started "$WORK/out"; do
    kill -0 "$SERVER" 2>/dev/null || { echo "$program ended before it served" >&2; exit 1; }
    sleep 0.2
  done
  sleep 3  # the starts' own traffic settles
  before=$(switches "$SERVER")
  sleep "$SECONDS_MEASURED"
  after=$(switches "$SERVER")
  printf '%-7s %d queues: %.1f wake-ups/s  %d threads  RSS %s\n' "$name" "$QUEUES" \
    "$(echo "$before $after" | awk -v s="$SECONDS_MEASURED" '{print ($2 - $1) / s}')" \
    "$(ls /proc/"$SERVER"/task | wc -l)" "$(awk '/VmRSS/ {print $2, $3}' /proc/"$SERVER"/status)"
  kill "$SERVER"; wait "$SERVER" 2>/dev/null || true
  SERVER=
}

measure ombrix "$BUILD/bench/fleet_serve"
if [ -n "${BEFORE:-}" ]; then measure before "$BEFORE"; fi
