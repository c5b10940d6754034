#!/bin/bash
# A chain's broker as a 3-node RabbitMQ cluster behind HAProxy, through the same faults for classic
# and for quorum queues (tests/support/cluster_faults.sh: a node stopped for DOWN s, a node killed,
# a rolling restart), with boxes of the real service and a requester sending RATE requests a second
# to every queue, persistent, mandatory and confirmed. Prints, per queue type, the requests lost
# (confirmed, never answered), acted on twice, answered again from memory, returned unroutable,
# and the longest gap without an answer per queue; then the broker's memory per served quorum queue.
#
# usage: bench/cluster.sh [BUILD_DIR]   (DOWN=60, BOXES=6, RATE=2, QUEUES=500; about 7.5 minutes; runs as root in a
#        network namespace of its own; the build needs the tests enabled)
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
. bench/lib.sh
bench_in_netns "$0" "$@"
BUILD=$(realpath "${1:-build}")
cmake --build "$BUILD" --target ombrix cluster_requester >/dev/null
WORK=${OMBRIX_BENCH_DIR:-$(mktemp -d /tmp/ombrix-cluster-bench-XXXXXX)}
for type in classic quorum; do
  echo "=== $type queues"
  bash tests/support/cluster_faults.sh "$BUILD" "$type" "$WORK/$type" | sed 's/^/  /'
done
echo "=== the same faults, side by side"
printf '%-34s %10s %10s\n' "" classic quorum
for key in sent confirmed returned in_doubt lost acted_twice repeated_from_memory prints_missing longest_gap_s; do
  printf '%-34s %10s %10s\n' "$key" "$(sed -n "s/^$key=//p" "$WORK/classic/figures")" \
    "$(sed -n "s/^$key=//p" "$WORK/quorum/figures")"
done
for q in $(sed -n 's/^gap_s\.\([^=]*\)=.*/\1/p' "$WORK/quorum/figures"); do
  printf '%-34s %10s %10s\n' "longest gap (s) $q" "$(sed -n "s/^gap_s\.$q=//p" "$WORK/classic/figures")" \
    "$(sed -n "s/^gap_s\.$q=//p" "$WORK/quorum/figures")"
done

# Memory: the three nodes' resident memory summed, on a fresh cluster idle and then with QUEUES
# served queues of one type (the service's own bus code, one connection each, through HAProxy).
QUEUES=${QUEUES:-500}
CLUSTER="bash tests/support/cluster.sh $WORK/memory"
rss() { local kb=0; for n in 1 2 3; do kb=$((kb + $(awk '/VmRSS/ {print $2}' "/proc/$(cat "$WORK/memory/node$n/beam.pid")/status"))); done; echo "$kb"; }
trap '$CLUSTER stop >/dev/null 2>&1 || true' EXIT
echo "=== broker memory (the three nodes summed), $QUEUES served queues"
for type in classic quorum; do
  rm -rf "$WORK/memory"
  $CLUSTER start >/dev/null
  sleep 15
  idle=$(rss)
  QUEUE_TYPE=$type "$BUILD/bench/fleet_serve" amqp://guest:guest@127.0.0.1:5672/ "mem-$type-" 0 "$QUEUES" \
    > "$WORK/fleet-$type.out" 2>&1 &
  fleet=$!
  until grep -q started "$WORK/fleet-$type.out"; do
    kill -0 "$fleet" 2>/dev/null || { echo "fleet_serve ended; see $WORK/fleet-$type.out" >&2; exit 1; }
    sleep 1
  done
  sleep 15
  served=$(rss)
  echo "$type: idle $((idle / 1024)) MB; served $((served / 1024)) MB: $(((served - idle) / QUEUES)) kB per served queue"
  kill "$fleet"; wait "$fleet" 2>/dev/null || true
  $CLUSTER stop >/dev/null
done
[ -z "${OMBRIX_BENCH_DIR:-}" ] && rm -rf "$WORK"
true
