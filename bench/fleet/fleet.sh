#!/bin/bash
# Fleet benchmark: how long a chain's boxes take to be served again after a broker restart, beside
# a floor. QUEUES served queues (the service's own bus code, one connection each: fleet_serve,
# PER_PROCESS queues a process, run with `nice` below the broker as boxes with CPUs of their own
# would be) on one throw-away broker, restarted RESTARTS times. Each restart is timed twice on the
# same broker and queues:
#   floor  the fleet held stopped (SIGSTOP), the broker restarted, and fleet_floor sets the queues up
#          from THREADS threads as fast as the broker allows: seconds from its first accepted login to
#          its last subscription. Then the fleet goes on and is let come back (not timed).
#   fleet  the broker restarted under the running fleet; fleet_probe puts a request in every queue
#          as soon as the broker accepts a login and times the replies: seconds from that login to
#          the last reply.
# For each fleet restart it also prints the kernel's TCP counters over the recovery (nstat:
# connection attempts, refusals, listen-queue overflows, SYN retransmissions, the broker's accepted
# connections) and the broker's CPU seconds, and for the floor the same CPU figure. At the end:
# medians, the ratio fleet/floor, the broker's memory per served queue (its RSS with every queue
# served less its RSS when fresh, over QUEUES), and the fleet processes' threads and memory.
#
# usage: bench/fleet/fleet.sh [BUILD_DIR] [QUEUES] [RESTARTS]   (build/, 1000, 3)
# env: PER_PROCESS (1000), THREADS (8), NICE (10), PORT (21000: AMQP; +1 AMQPS, +2 epmd, +3 Erlang
#      distribution; all below the ephemeral range), BACKLOG (unset: the broker's default of 128),
#      HANDSHAKE_TIMEOUT (unset: the broker's default of 10 s), TIMEOUT (600: seconds a recovery
#      may take before the run is given up), SAMPLE (unset; 1: print the broker's established
#      connections each second during every fleet recovery), SERVE (the fleet_serve to run, say a
#      copy from an earlier build; default: BUILD_DIR's), CONNECT_TIMEOUT (ms; unset: the
#      service's own dial connect time-out).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=$(realpath "${1:-build}")
QUEUES=${2:-1000}
RESTARTS=${3:-3}
PER_PROCESS=${PER_PROCESS:-1000}
THREADS=${THREADS:-8}
NICE=${NICE:-10}
PORT=${PORT:-21000}
TIMEOUT=${TIMEOUT:-600}
PREFIX=fleet-
SERVE=$(realpath "${SERVE:-$BUILD/bench/fleet_serve}")
cmake --build "$BUILD" --target fleet_serve fleet_floor fleet_probe >/dev/null

# Every connection holds a socket, and a served one an eventfd too; the broker a socket each.
ulimit -n "$(ulimit -Hn)"
need=$((QUEUES + 1000))
[ "$(ulimit -n)" -ge "$need" ] || { echo "fd limit $(ulimit -n) is below $need" >&2; exit 1; }
low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range)
[ $((PORT + 3)) -lt "$low" ] || { echo "PORT $PORT is not below the ephemeral range ($low)" >&2; exit 1; }
for p in $PORT $((PORT + 1)) $((PORT + 2)) $((PORT + 3)); do
  if ss -Hltn "( sport = :$p )" | grep -q .; then echo "port $p is in use: set PORT" >&2; exit 1; fi
done

WORK=$(mktemp -d /tmp/ombrix-fleet-XXXXXX)
BROKER=$WORK/broker
SCRIPT=tests/support/broker.sh
FLEET=()
SAMPLER=
cleanup() {
  for p in "${FLEET[@]}"; do kill -CONT "$p" 2>/dev/null || true; kill "$p" 2>/dev/null || true; done
  for p in "${FLEET[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "$SAMPLER" ] && kill "$SAMPLER" 2>/dev/null || true
  bash "$SCRIPT" "$BROKER" stop >/dev/null 2>&1 || true
  bash "$SCRIPT" "$BROKER" stop-epmd >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$BROKER"
printf 'AMQP_PORT=%s\nAMQPS_PORT=%s\nEPMD_PORT=%s\nDIST_PORT=%s\n' $PORT $((PORT + 1)) $((PORT + 2)) $((PORT + 3)) \
  >"$BROKER/ports"
{
  echo '[{rabbit, ['
  sep=
  [ -n "${BACKLOG:-}" ] && echo "  {tcp_listen_options, [{backlog, $BACKLOG}, {nodelay, true}, {linger, {true, 0}}, {exit_on_close, false}]}" && sep=,
  [ -n "${HANDSHAKE_TIMEOUT:-}" ] && echo "  $sep{handshake_timeout, $((HANDSHAKE_TIMEOUT * 1000))}"
  echo ']}].'
} >"$BROKER/advanced.config"
URL="amqp://guest:guest@127.0.0.1:$PORT/"

beam() { cat "$BROKER/beam.pid"; }
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{printf "%.1f", ($14 + $15) / hz}' "/proc/$1/stat"; }
start_broker() {
  bash "$SCRIPT" "$BROKER" start
  "$BUILD/bench/fleet_probe" "$URL" "$PREFIX" 0 0 | awk '{print $2}'  # the login time
}
stop_broker() { bash "$SCRIPT" "$BROKER" stop; }
nstat_now() {  # the counters that show where the attempts went
  nstat -asz TcpActiveOpens TcpPassiveOpens TcpAttemptFails TcpEstabResets TcpExtListenOverflows \
    TcpExtListenDrops TcpExtTCPSynRetrans TcpExtTCPTimeouts 2>/dev/null | awk 'NR > 1 {print $1, $2}'
}
nstat_delta() {  # before-file after-file
  join <(sort "$1") <(sort "$2") | awk '{sub(/^(TcpExt|Tcp)/, "", $1); printf "%s %d  ", $1, $3 - $2} END {print ""}'
}

start_broker >/dev/null
RSS_FRESH=$(rss_kb "$(beam)")
echo "broker $(beam) on 127.0.0.1:$PORT, fresh RSS $((RSS_FRESH / 1024)) MB; $QUEUES queues, $RESTARTS restarts"
# The queues are made once, by the floor client; the fleet then starts on them.
"$BUILD/bench/fleet_floor" "$URL" "$PREFIX" "$QUEUES" "$THREADS" >/dev/null

for ((first = 0; first < QUEUES; first += PER_PROCESS)); do
  n=$((QUEUES - first < PER_PROCESS ? QUEUES - first : PER_PROCESS))
  # A session of its own: a stopped process in the script's orphaned process group would get SIGHUP.
  setsid nice -n "$NICE" "$SERVE" "$URL" "$PREFIX" "$first" "$n" ${CONNECT_TIMEOUT:-} >"$WORK/fleet-$first.log" 2>&1 &
  FLEET+=($!)
done
served() {  # waits until every queue answers (untimed)
  "$BUILD/bench/fleet_probe" "$URL" "$PREFIX" "$QUEUES" "$TIMEOUT" >"$WORK/probe.out" ||
    { echo "the fleet was not served again within $TIMEOUT s: $(tail -1 "$WORK/probe.out")" >&2; exit 1; }
}
served
sleep 2
RSS_SERVED=$(rss_kb "$(beam)")
threads=0 rss=0
for p in "${FLEET[@]}"; do
  threads=$((threads + $(ls "/proc/$p/task" | wc -l)))
  rss=$((rss + $(rss_kb "$p")))
done
echo "fleet up: ${#FLEET[@]} processes, $threads threads, RSS $((rss / 1024)) MB ($((rss / QUEUES)) kB a queue)"
echo "broker RSS served $((RSS_SERVED / 1024)) MB: $(((RSS_SERVED - RSS_FRESH) / QUEUES)) kB a served queue"

sample() {  # the broker's established AMQP connections, once a second
  while :; do printf '%s ' "$(ss -Htn state established "( sport = :$PORT )" | wc -l)"; sleep 1; done
}

for ((r = 1; r <= RESTARTS; r++)); do
  # floor: the fleet stopped, so that only the floor client dials the restarted broker
  for p in "${FLEET[@]}"; do kill -STOP "$p"; done
  stop_broker
  start_broker >/dev/null
  c0=$(cpu_s "$(beam)")
  line=$("$BUILD/bench/fleet_floor" "$URL" "$PREFIX" "$QUEUES" "$THREADS")
  c1=$(cpu_s "$(beam)")
  read -r _ _ floor_s _ floor_failed <<<"$line"
  echo "restart $r floor: $floor_s s (failed set-ups $floor_failed), broker CPU $(echo "$c1 - $c0" | bc) s"
  echo "floor $floor_s" >>"$WORK/results"
  for p in "${FLEET[@]}"; do kill -CONT "$p"; done
  served

  # fleet: the broker restarted under the running fleet
  closed_before=$(cat "$BROKER"/log/*.log | grep -ci "handshake_timeout" || true)
  stop_broker
  nstat_now >"$WORK/nstat.0"
  bash "$SCRIPT" "$BROKER" start
  if [ -n "${SAMPLE:-}" ]; then sample >"$WORK/sample" & SAMPLER=$!; fi
  "$BUILD/bench/fleet_probe" "$URL" "$PREFIX" "$QUEUES" "$TIMEOUT" >"$WORK/probe.out" &
  probe=$!
  until grep -q login "$WORK/probe.out"; do sleep 0.05; done
  c0=$(cpu_s "$(beam)")
  wait "$probe" ||
    { echo "restart $r: not every queue was served again within $TIMEOUT s: $(tail -1 "$WORK/probe.out")" >&2; exit 1; }
  nstat_now >"$WORK/nstat.1"
  c1=$(cpu_s "$(beam)")
  if [ -n "$SAMPLER" ]; then kill "$SAMPLER"; wait "$SAMPLER" 2>/dev/null || true; SAMPLER=; fi
  read -r _ _ fleet_s _ first_s _ half_s _ p90_s <<<"$(tail -1 "$WORK/probe.out")"
  echo "restart $r fleet: $fleet_s s (first reply $first_s, half $half_s, 90% $p90_s), broker CPU $(echo "$c1 - $c0" | bc) s"
  echo "    $(nstat_delta "$WORK/nstat.0" "$WORK/nstat.1")"
  closed=$(cat "$BROKER"/log/*.log | grep -ci "handshake_timeout" || true)
  echo "    broker log: $((closed - closed_before)) handshake time-outs (its log drops lines under load)"
  [ -n "${SAMPLE:-}" ] && echo "    established each second: $(cat "$WORK/sample")"
  echo "fleet $fleet_s" >>"$WORK/results"
done

awk -v q="$QUEUES" '
  function median(list,   n, i, j, t, a) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { v[$1] = v[$1] " " $2 }
  END {
    f = median(v["fleet"]); l = median(v["floor"])
    printf "%d queues: fleet median %.1f s (%s), floor median %.1f s (%s), fleet / floor %.2fx\n", \
      q, f, substr(v["fleet"], 2), l, substr(v["floor"], 2), f / l
  }' "$WORK/results"
