#!/bin/bash
# Bus benchmark: sequential "version" round trips against a served device queue (bus_serve, the
# service's own server and handler, on the connection's thread as the service runs it) beside the floor, a minimal single-threaded rabbitmq-c echo
# server doing the same declaration, prefetch, consume, reply and acknowledgement, on one
# throw-away broker on loopback. Floor and service take turns for ROUNDS rounds, so that load from
# elsewhere on the machine falls on both alike. Each run prints the requester's median and p99
# latency and request rate, and the server's CPU time and context switches per request (summed
# over all its threads from /proc/PID/task/*/schedstat and .../status) and its thread count; the
# service's resident memory too. The summary gives the median over the rounds and the ratios, and
# the median of each round's own ratios (service over the floor run just before it), which load
# from elsewhere disturbs least.
#
# usage: bench/bus.sh [BUILD_DIR] [REQUESTS] [ROUNDS]   (build/, 5000, 3)
# The build needs the tests enabled (the default) for its broker helper. With BEFORE=PATH, the
# bus_serve binary at PATH (say, a copy from an earlier build) takes its turn in every round too;
# with QUORUM=1, the service on a quorum queue (each reply confirmed before its request is
# acknowledged, as OMBRIX_QUEUE_TYPE=quorum serves) does too.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath "${1:-build}")
REQUESTS=${2:-5000}
ROUNDS=${3:-3}
WARMUP=200  # bus_bench_client's unmeasured first round trips; the server handles them too
cmake --build "$BUILD" --target bus_serve bus_floor_echo bus_bench_client ombrix_test_broker >/dev/null

WORK=$(mktemp -d /tmp/ombrix-bench-XXXXXX)
. bench/lib.sh
bench_broker

# "<ns on CPU> <context switches> <threads>" of a process, summed over its threads.
usage() {
  local pid=$1 ns=0 cs=0 threads=0 task a b c
  for task in /proc/"$pid"/task/*; do
    read -r a b c <"$task/schedstat"
    ns=$((ns + a))
    cs=$((cs + $(awk '/ctxt_switches/ {s += $2} END {print s}' "$task/status")))
    threads=$((threads + 1))
  done
  echo "$ns $cs $threads"
}

run() {  # name program queue [server argument]
  local name=$1 program=$2 queue=$3 before after line
  "$program" "$URL" "$queue" ${4:+"$4"} 2>/dev/null &
  SERVER=$!
  sleep 1
  before=$(usage "$SERVER")
  line=$("$BUILD/bench/bus_bench_client" "$URL" "$queue" "$REQUESTS")
  after=$(usage "$SERVER")
  read -r cpu cs threads <<<"$(echo "$before $after" | awk -v n=$((REQUESTS + WARMUP)) \
    '{printf "%.1f %.2f %d", ($4 - $1) / n / 1000, ($5 - $2) / n, $6}')"
  printf '%-7s %s\n        cpu %s us/request  %s context switches/request  %s threads' \
    "$name" "$line" "$cpu" "$cs" "$threads"
  if [ "$name" != floor ]; then printf '  RSS %s' "$(awk '/VmRSS/ {print $2, $3}' "/proc/$SERVER/status")"; fi
  echo
  echo "$name $(sed -E 's/^median ([0-9]+) us.*/\1/' <<<"$line") $cpu $cs" >>"$WORK/results"
  kill "$SERVER"; wait "$SERVER" 2>/dev/null || true
  SERVER=
}

for ((round = 1; round <= ROUNDS; round++)); do
  run floor "$BUILD/bench/bus_floor_echo" bench-floor
  run ombrix "$BUILD/bench/bus_serve" 1-main
  if [ -n "${BEFORE:-}" ]; then run before "$BEFORE" 2-main; fi
  if [ -n "${QUORUM:-}" ]; then run quorum "$BUILD/bench/bus_serve" 3-main quorum; fi
done

# Medians over the rounds, and the service's figures as multiples of the floor's.
awk '
  function median(list, n,   i, j, t, a) {
    split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  {
    lat[$1] = lat[$1] " " $2; cpu[$1] = cpu[$1] " " $3; cs[$1] = cs[$1] " " $4; n[$1]++
    if ($1 == "floor") { fl = $2; fc = $3 } else { rl[$1] = rl[$1] " " $2 / fl; rc[$1] = rc[$1] " " $3 / fc }
  }
  END {
    for (p in n) { L[p] = median(lat[p], n[p]); C[p] = median(cpu[p], n[p]); S[p] = median(cs[p], n[p]) }
    printf "median of %d rounds: floor %d us, %.1f us CPU, %.2f cs; ombrix %d us, %.1f us CPU, %.2f cs\n", \
      n["floor"], L["floor"], C["floor"], S["floor"], L["ombrix"], C["ombrix"], S["ombrix"]
    printf "ombrix / floor: latency %.2fx  CPU %.2fx  (median of the rounds\x27 own ratios: %.2fx, %.2fx)\n", \
      L["ombrix"] / L["floor"], C["ombrix"] / C["floor"], median(rl["ombrix"], n["ombrix"]), median(rc["ombrix"], n["ombrix"])
    split("before quorum", others, " ")
    for (i = 1; i in others; i++) {
      p = others[i]
      if (!(p in n)) continue
      printf "%s: %d us, %.1f us CPU, %.2f cs; %s / floor: latency %.2fx  CPU %.2fx  (rounds: %.2fx, %.2fx)\n", \
        p, L[p], C[p], S[p], p, L[p] / L["floor"], C[p] / C["floor"], median(rl[p], n[p]), median(rc[p], n[p])
    }
  }' "$WORK/results"
