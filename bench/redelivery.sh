#!/bin/bash
# Redelivery load check (not a timed test): the real service serves one receipt printer (a stand-in
# lpr that appends each job to a file) while a requester sends print requests at RATE per second,
# persistent and confirmed, each with its own correlation id; meanwhile, every INTERVAL seconds,
# the broker is restarted or the service's connections are force-closed (and, with KILL=1, the
# service is killed with SIGKILL and started again; KILL=group kills its lpr too, as systemd ends
# what is left of the unit's control group when its main process dies). At the end it counts the
# confirmed requests never printed (lost) and the requests printed more than once.
#
# usage: bench/redelivery.sh [BUILD_DIR] [SECONDS] [RATE]   (build/, 180, 10; INTERVAL=10, KILL=0,
#        LPR_SLEEP=0: seconds the stand-in lpr takes before it hands the job over, as a spooler would)
# Runs as root in a network namespace of its own (loopback only); the build needs the tests enabled
# for its broker helper. Files stay in $OMBRIX_BENCH_DIR when set; OMBRIX_BIN runs another service binary.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
. bench/lib.sh
bench_in_netns "$0" "$@"
BUILD=$(realpath "${1:-build}")
SECONDS_TOTAL=${2:-180}
RATE=${3:-10}
INTERVAL=${INTERVAL:-10}
KILL=${KILL:-0}
cmake --build "$BUILD" --target ombrix ombrix_test_broker redelivery_client >/dev/null

WORK=${OMBRIX_BENCH_DIR:-$(mktemp -d /tmp/ombrix-redelivery-XXXXXX)}
mkdir -p "$WORK"/{box,bin,out}
BROKER=$WORK/broker
CTL="bash tests/support/broker.sh $BROKER ctl"
SERVICE=
CLIENT=
cleanup() {
  [ -n "$CLIENT" ] && kill "$CLIENT" 2>/dev/null || true
  [ -n "$SERVICE" ] && kill "$SERVICE" 2>/dev/null && wait "$SERVICE" 2>/dev/null || true
  "$BUILD/tests/support/ombrix_test_broker" stop "$BROKER" >/dev/null 2>&1 || true
  [ -z "${OMBRIX_BENCH_DIR:-}" ] && rm -rf "$WORK"
  true
}
trap cleanup EXIT

"$BUILD/tests/support/ombrix_test_broker" start "$BROKER" >/dev/null
. "$BROKER/ports"
$CTL add_user box pw >/dev/null
$CTL set_permissions -p / box '.*' '.*' '.*' >/dev/null

QUEUE=900-0dd4-0205
JOBS=$WORK/out/jobs
: > "$JOBS"
printf 'OMBRIX_CORE_API_URL=http://127.0.0.1:9/core/api\n' > "$WORK/box/.env"
printf 'OMBRIX_IDENTIFIER=dev-900\nOMBRIX_ACTIVATION_CODE=CODE-9\nOMBRIX_OMBRIX_ID=900\nOMBRIX_CONNECTION_STRING=%s\nOMBRIX_PERIPHERALS=0dd40205\nOMBRIX_TOKEN=tok\n' \
  "amqp://box:pw@127.0.0.1:$AMQP_PORT/" > "$WORK/box/ombrix.conf"
chmod 600 "$WORK/box/ombrix.conf"
printf '#!/bin/sh\nprintf "1 packets transmitted, 1 received, 0%% packet loss\\n"\n' > "$WORK/bin/ping"
# lpr -P PRINTER FILE: the job is "printed" once its bytes and a line feed are in the jobs file.
printf '#!/bin/sh\nsleep %s\nprintf "%%s\\n" "$(cat "$3")" >> "%s"\n' "${LPR_SLEEP:-0}" "$JOBS" > "$WORK/bin/lpr"
chmod +x "$WORK/bin/ping" "$WORK/bin/lpr"

startService() {
  # A process group of its own, so that KILL=group reaches its children.
  (cd "$WORK/box" && PATH="$WORK/bin:/usr/bin:/bin" OMBRIX_PROBE_HOST=probe.test exec setsid \
    "${OMBRIX_BIN:-$BUILD/ombrix}" -v) >> "$WORK/box/ombrix.log" 2>&1 &
  SERVICE=$!
  for _ in $(seq 100); do
    [ "$(grep -c "Open queue: $QUEUE" "$WORK/box/ombrix.log")" -ge "${1:-1}" ] && return
    sleep 0.1
  done
  echo "the service did not open its queue; see $WORK/box/ombrix.log" >&2
  exit 1
}
startService 1

"$BUILD/bench/redelivery_client" "amqp://guest:guest@127.0.0.1:$AMQP_PORT/" "$QUEUE" "$SECONDS_TOTAL" "$RATE" \
  "$WORK/out" > "$WORK/out/client" &
CLIENT=$!

restarts=0 closes=0 kills=0 starts=1 i=0
end=$((SECONDS + SECONDS_TOTAL - INTERVAL))
while [ $SECONDS -lt $end ]; do
  sleep "$INTERVAL"
  events=(restart close)
  [ "$KILL" != 0 ] && events+=(kill)
  case ${events[$((i % ${#events[@]}))]} in
  restart)
    bash tests/support/broker.sh "$BROKER" stop
    bash tests/support/broker.sh "$BROKER" start
    until $CTL await_startup >/dev/null 2>&1; do sleep 0.5; done
    restarts=$((restarts + 1));;
  close)
    $CTL list_connections -q --no-table-headers pid user | awk -F'\t' '$2 == "box" {print $1}' |
      while read -r pid; do $CTL close_connection "$pid" "forced by the load check" >/dev/null; done
    closes=$((closes + 1));;
  kill)
    if [ "$KILL" = group ]; then kill -KILL -- "-$SERVICE"; else kill -KILL "$SERVICE"; fi
    wait "$SERVICE" 2>/dev/null || true
    starts=$((starts + 1))
    startService "$starts"
    kills=$((kills + 1));;
  esac
  i=$((i + 1))
done
wait "$CLIENT"
CLIENT=

# Everything confirmed has been taken and acknowledged once the queue holds nothing.
for _ in $(seq 120); do
  [ "$($CTL list_queues -q --no-table-headers name messages | awk -v q="$QUEUE" '$1 == q {print $2}')" = 0 ] && break
  sleep 1
done
kill "$SERVICE"; wait "$SERVICE" 2>/dev/null || true
SERVICE=
replyQueue=$($CTL list_queues -q --no-table-headers name messages | awk '$1 == "redelivery-bench-replies" {print $2}')

cd "$WORK/out"
sed -n 's/^job //p' jobs | sort | uniq -c | awk '{print $2, $1}' | sort > printed
sort confirmed > confirmed.sorted
sort unconfirmed > unconfirmed.sorted
lost=$(join -v1 confirmed.sorted printed | wc -l)
twiceConfirmed=$(join confirmed.sorted printed | awk '$2 > 1' | wc -l)
twiceDoubt=$(join unconfirmed.sorted printed | awk '$2 > 1' | wc -l)
doubtPrinted=$(join unconfirmed.sorted printed | wc -l)
replyDup=$(sort replies | uniq -d | wc -l)
again=$(grep -c 'was already handled, answering again' "$WORK/box/ombrix.log" || true)
echo "$(cat client)"
echo "events: $restarts broker restarts, $closes forced closes, $kills kills of the service (every ${INTERVAL} s)"
echo "confirmed requests lost (never printed): $lost"
echo "printed twice or more: $twiceConfirmed confirmed, $twiceDoubt in doubt ($doubtPrinted in doubt were printed)"
echo "answered again from memory: $again; correlation ids answered more than once: $replyDup;" \
  "replies left in the reply queue: $replyQueue"
echo "jobs printed: $(wc -l < "$JOBS"); lines in handled-$QUEUE: $(cat "$WORK/box/handled-$QUEUE" 2>/dev/null | wc -l)"
