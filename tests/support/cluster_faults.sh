#!/bin/bash
# The cluster fault run: a 3-node RabbitMQ cluster behind HAProxy (cluster.sh), boxes (the real
# service, each in a working directory of its own) serving their queues with OMBRIX_QUEUE_TYPE=TYPE,
# and a requester sending RATE requests a second to every queue, persistent, mandatory and
# confirmed (cluster_requester). Through the run: one node stopped for 60 s, one node killed and
# started again 20 s later, then a rolling restart of the three (each node in turn once no quorum
# queue depends on it). Prints what it measured and writes it to OUTDIR/figures (KEY=VALUE lines):
# requests sent, confirmed, returned unroutable, in doubt; confirmed requests lost (never answered);
# acted on twice; replies repeated from memory; prints printed twice; the longest gap per queue.
#
# usage: cluster_faults.sh BUILD_DIR classic|quorum OUTDIR   (in a network namespace of its own;
#        DOWN=60 seconds the stopped node stays down, BOXES=6 device boxes beside the printer's,
#        RATE=2 requests a second to each queue: a gap is measured to within 1/RATE s)
set -euo pipefail
export LC_ALL=C
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(realpath "$1")
TYPE=$2
OUT=$(realpath -m "$3")
DOWN=${DOWN:-60}
BOXES=${BOXES:-6}
RATE=${RATE:-2}
CLUSTER="bash $ROOT/tests/support/cluster.sh $OUT/cluster"
rm -rf "$OUT"
mkdir -p "$OUT"/{bin,load}

PIDS=()
REQUESTER=
cleanup() {
  [ -n "$REQUESTER" ] && kill "$REQUESTER" 2>/dev/null || true
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  $CLUSTER stop >/dev/null 2>&1 || true
}
trap cleanup EXIT
say() { echo "$(date +%T) $*"; }

begin=$SECONDS
$CLUSTER start
say "cluster of 3 nodes behind HAProxy up in $((SECONDS - begin)) s"

JOBS=$OUT/jobs
: > "$JOBS"
printf '#!/bin/sh\nprintf "1 packets transmitted, 1 received, 0%% packet loss\\n"\n' > "$OUT/bin/ping"
# lpr -P PRINTER FILE: "printed" once its bytes and a line feed are in the jobs file.
printf '#!/bin/sh\nprintf "%%s\\n" "$(cat "$3")" >> "%s"\n' "$JOBS" > "$OUT/bin/lpr"
chmod +x "$OUT/bin/ping" "$OUT/bin/lpr"

QUEUES=()
startBox() {  # ID [PERIPHERALS]
  local id=$1 peripherals=${2:-} dir=$OUT/box$1
  mkdir -p "$dir"
  printf 'OMBRIX_CORE_API_URL=http://127.0.0.1:9/core/api\nOMBRIX_QUEUE_TYPE=%s\n' "$TYPE" > "$dir/.env"
  printf 'OMBRIX_IDENTIFIER=dev-%s\nOMBRIX_ACTIVATION_CODE=C\nOMBRIX_OMBRIX_ID=%s\nOMBRIX_CONNECTION_STRING=%s\nOMBRIX_PERIPHERALS=%s\nOMBRIX_TOKEN=t\n' \
    "$id" "$id" "amqp://guest:guest@127.0.0.1:5672/" "$peripherals" > "$dir/ombrix.conf"
  chmod 600 "$dir/ombrix.conf"
  (cd "$dir" && PATH="$OUT/bin:/usr/bin:/bin" OMBRIX_PROBE_HOST=probe.test exec "$BUILD/ombrix" -v) >> "$dir/ombrix.log" 2>&1 &
  PIDS+=($!)
  QUEUES+=("$id-main")
  [ -n "$peripherals" ] && QUEUES+=("$id-0dd4-0205")
  true
}
startBox 900 0dd40205
for i in $(seq "$BOXES"); do startBox $((900 + i)); done
for q in "${QUEUES[@]}"; do
  box=$OUT/box${q%%-*}
  for _ in $(seq 1200); do grep -q "Open queue: $q" "$box/ombrix.log" && break; sleep 0.1; done
  grep -q "Open queue: $q" "$box/ombrix.log" || { echo "queue $q was not opened; see $box/ombrix.log" >&2; exit 1; }
done
say "${#QUEUES[@]} queues served by $((BOXES + 1)) boxes ($TYPE); $RATE requests a second to each"

"$BUILD/tests/support/cluster_requester" amqp://guest:guest@127.0.0.1:5672/ 0 "$RATE" "$OUT/load" "${QUEUES[@]}" \
  > "$OUT/requester.out" &
REQUESTER=$!
sleep 10
fault() { say "$*"; echo "$(date +%s%3N) $*" >> "$OUT/faults"; }
fault "node 2 stopped for $DOWN s"
$CLUSTER stop-node 2
sleep "$DOWN"
$CLUSTER start-node 2
fault "node 2 back"
sleep 10
fault "node 3 killed"
$CLUSTER kill-node 3
sleep 20
$CLUSTER start-node 3
fault "node 3 back"
sleep 10
for n in 1 2 3; do
  $CLUSTER await-synced "$n" || true  # a classic queue's node is never "quorum critical"
  fault "rolling restart: node $n"
  $CLUSTER stop-node "$n"
  $CLUSTER start-node "$n"
done
fault "rolling restart done"
sleep 10
touch "$OUT/load/stop"
wait "$REQUESTER"
REQUESTER=
say "$(cat "$OUT/requester.out")"
for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
PIDS=()
cat "$OUT"/box*/ombrix.log > "$OUT/boxes.log"

python3 - "$OUT" <<'PY'
import collections, re, sys
out = sys.argv[1]
sent = {}
for line in open(f"{out}/load/sent"):
    i, q, t, how = line.split()
    sent[i] = (q, int(t), how)
replies = collections.defaultdict(list)
for line in open(f"{out}/load/replies"):
    i, t = line.split()
    replies[i].append(int(t))
log = open(f"{out}/boxes.log", errors="replace").read()
memory = collections.Counter(m.group(1) for m in re.finditer(r"Request \S+ on (\S+) was already handled, answering again", log))
jobs = collections.Counter(l[4:].strip() for l in open(f"{out}/jobs") if l.startswith("job "))
count = collections.Counter(how for _, _, how in sent.values())
confirmed = [i for i, (_, _, how) in sent.items() if how == "confirmed"]
lost = [i for i in confirmed if not replies.get(i)]
queues = sorted({q for q, _, _ in sent.values()})
repeated = {q: sum(len(replies[i]) - 1 for i, (qq, _, _) in sent.items() if qq == q and len(replies.get(i, [])) > 1) for q in queues}
twice = {}
for q in queues:
    if q.endswith("-main"):
        twice[q] = max(0, repeated[q] - memory[q])  # "version" has no effect to count: an extra reply not from memory
    else:
        twice[q] = sum(1 for i, (qq, _, _) in sent.items() if qq == q and jobs[i] > 1)
printedMissing = sum(1 for i in confirmed if not sent[i][0].endswith("-main") and jobs[i] == 0)
gap = {}
for q in queues:
    times = sorted(min(replies[i]) for i, (qq, _, _) in sent.items() if qq == q and replies.get(i))
    first = min(t for qq, t, _ in sent.values() if qq == q)
    last = max(t for qq, t, _ in sent.values() if qq == q)
    points = [first] + times + [last]
    gap[q] = max(b - a for a, b in zip(points, points[1:])) / 1000
figures = {
    "sent": len(sent), "confirmed": count["confirmed"], "returned": count["returned"], "nacked": count["nacked"],
    "in_doubt": count["doubt"], "lost": len(lost), "acted_twice": sum(twice.values()),
    "repeated_from_memory": sum(memory.values()), "replies_repeated": sum(repeated.values()),
    "prints_missing": printedMissing, "longest_gap_s": max(gap.values()),
}
with open(f"{out}/figures", "w") as f:
    for k, v in figures.items(): f.write(f"{k}={v}\n")
    for q in queues: f.write(f"gap_s.{q}={gap[q]:.1f}\n")
print("requests: %(sent)d sent, %(confirmed)d confirmed, %(returned)d returned unroutable, %(nacked)d refused, "
      "%(in_doubt)d in doubt" % figures)
print("confirmed and never answered (lost): %(lost)d; acted on twice: %(acted_twice)d; "
      "answered again from memory: %(repeated_from_memory)d; confirmed prints never printed: %(prints_missing)d" % figures)
print("longest gap without an answer, per queue: " + ", ".join(f"{q} {gap[q]:.1f} s" for q in queues))
if lost: print("lost: " + " ".join(lost[:20]))
PY
