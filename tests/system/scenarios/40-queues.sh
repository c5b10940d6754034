# Every queue answers every kind of request, and a print comes out byte for byte, once.
needs pairing

# ask QUEUE EXPECTED TEXT...: the reply must be EXPECTED.
ask() {
  local queue=$1 expected=$2 reply
  shift 2
  reply=$(request "$queue" "$@") || fail "no reply from $queue to $*"
  [ "$reply" = "$expected" ] || fail "$queue answered \"$reply\" to $*, not \"$expected\""
  say "ok: $queue answers \"$reply\" to $*"
}

# print_raw QUEUE: random bytes of every value through the printer's queue, compared at the printer.
print_raw() {
  local before
  before=$(port printer count)
  { printf '\x1b@'; head -c 300 /dev/urandom; printf '\x00\xff\n\x1bi'; } > "$OUT/raw.expected"
  ask "$1" OK -f "$OUT/raw.expected"
  port printer wait $((before + $(stat -c %s "$OUT/raw.expected"))) 300 >/dev/null
  check "the spooler has printed every job" spooler_done 120
  printed_since "$before" "$OUT/raw.printed"
  check "the raw bytes came out exactly, once" cmp "$OUT/raw.expected" "$OUT/raw.printed"
}

# healthy HEALTH ID QUEUE...: the answer is the box's; these queues, and no others, are served;
# every peripheral is ok (present; a printer's spooler queue ready, a drawer's node opens).
healthy() {
  python3 - "$@" <<'PY'
import json, sys
h = json.loads(sys.argv[1])
assert h["id"] == int(sys.argv[2]), h
assert sorted(q["name"] for q in h["queues"]) == sorted(sys.argv[3:]), h["queues"]
assert all(q["state"] == "served" and q["ok"] for q in h["queues"]), h["queues"]
assert h["peripherals"] and all(p["ok"] for p in h["peripherals"]), h["peripherals"]
PY
}

scenario_queues() {
  local id health
  id=$(backoffice ombrixId)
  ask "$id-main" "v$(guest "dpkg-query -W -f='\${Version}' ombrix")" version
  health=$(request "$id-main" health) || fail "no reply to health"
  check "health: the box's, every queue served, every peripheral ok" healthy "$health" "$id" "$id-main" "$id-$PRINTER"
  print_raw "$id-$PRINTER"
}
