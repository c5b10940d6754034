# A printer out of paper, offline or in error: health says so within 5 s and the log once; a receipt
# sent meanwhile is answered "OK" and comes out once, when the printer is ready again.
needs queues
KEY=04b80202

# printer_field HEALTH FIELD: the printer's FIELD in a health answer, as JSON ("null" without it).
printer_field() {
  python3 -c 'import json,sys; p=[p for p in json.loads(sys.argv[1])["peripherals"] if p["key"]==sys.argv[2]]; print(json.dumps(p[0].get(sys.argv[3]) if p else None))' \
    "$1" "$KEY" "$2"
}

# now_ms: the time in milliseconds (bash's SECONDS counts whole seconds only).
now_ms() { echo $((${EPOCHREALTIME/[.,]/} / 1000)); }

# health_shows SECONDS FIELD VALUE...: health gives the printer these FIELD VALUE pairs (JSON values)
# within SECONDS; the last answer is in $HEALTH.
health_shows() {
  local deadline=$(($(now_ms) + $1 * 1000)) pairs=("${@:2}") i good
  while :; do
    if HEALTH=$(request "$ID-main" health); then
      good=1
      for ((i = 0; i < ${#pairs[@]}; i += 2)); do
        [ "$(printer_field "$HEALTH" "${pairs[i]}")" = "${pairs[i + 1]}" ] || good=
      done
      [ -z "$good" ] || return 0
    fi
    (($(now_ms) < deadline)) || { say "health said: $HEALTH"; return 1; }
    sleep 0.2
  done
}

# lines CURSOR TEXT: how many of the service's lines after CURSOR say TEXT (after their time).
lines() { guest journalctl -q -o cat -u ombrix --after-cursor "'$1'" | grep -c -- "^[0-9/]* [0-9:]* $2\$" || true; }
# logged SECONDS CURSOR TEXT: the service logs the line TEXT after CURSOR within SECONDS.
logged() {
  local deadline=$((SECONDS + $1))
  until (($(lines "$2" "$3") > 0)); do
    ((SECONDS < deadline)) || return 1
    sleep 0.5
  done
}

# not_ready BYTE WHAT FIELD VALUE WENT_WRONG CAME_RIGHT: the printer's port status set to BYTE
# (not ready) and back to ready, with a receipt sent in between.
not_ready() {
  local byte=$1 what=$2 field=$3 value=$4 wrong="Printer $PRINTER $5" right="Printer $PRINTER $6"
  local cursor before start took size reply
  cursor=$(mark)
  start=${EPOCHREALTIME/[.,]/}
  port printer status "$byte" >/dev/null
  check "$what: health says $field $value within 5 s" health_shows 5 "$field" "$value" ok false
  took=$(((${EPOCHREALTIME/[.,]/} - start) / 1000))
  say "$what: health said it ${took} ms after the printer did"
  check "$what: the log says \"$wrong\"" logged 30 "$cursor" "$wrong"

  if [ "$byte" = 0x38 ]; then
    report=$(guest ombrix-doctor 2>&1 || true)
    check "ombrix-doctor says the printer is out of paper" grep -q "receipt printer ${PRINTER/-/:}: .*; out of paper -> Load paper" <<<"$report"
  fi

  before=$(port printer count)
  { printf '\x1b@%s receipt %s\n' "$what" "$(date +%s%N)"; head -c 200 /dev/urandom; printf '\n\x1bi'; } > "$OUT/$what.expected"
  size=$(stat -c %s "$OUT/$what.expected")
  reply=$(request "$ID-$PRINTER" -f "$OUT/$what.expected") || fail "no reply to a print while $what"
  check "$what: a print request is answered OK" test "$reply" = OK
  # The spooler sends the job; the printer takes nothing while it is not ready.
  check "$what: the spooler has sent the job" spooler_done 120
  check "$what: nothing came out yet" test "$(port printer count)" = "$before"
  check "$what: health still says $field $value" health_shows 30 "$field" "$value"

  port printer status 0x18 >/dev/null
  port printer wait $((before + size)) 120 >/dev/null
  printed_since "$before" "$OUT/$what.printed"
  check "$what: the receipt came out once it was ready, byte for byte, once" cmp "$OUT/$what.expected" "$OUT/$what.printed"
  # Back once the spooler gives the printer back to its driver.
  check "$what: health says all is well again" health_shows 60 paper '"ok"' online true error false ok true
  check "$what: the log says \"$right\"" logged 30 "$cursor" "$right"
  check "$what: each said once, not at every look" test "$(lines "$cursor" "$wrong")/$(lines "$cursor" "$right")" = 1/1
  check "$what: still only that receipt" test "$(port printer count)" = $((before + size))
}

scenario_paper() {
  ID=$(backoffice ombrixId)
  check "the printer's node is readable by the service's group alone beside lp" \
    guest 'n=$(ls /dev/usb/lp*); stat -c %G:%a "$n" | grep -qx lp:660 && getfacl -cp "$n" | grep -qx group:ombrix:r--'
  check "health reads the printer: paper ok, online, no error" health_shows 30 paper '"ok"' online true error false ok true
  not_ready 0x38 "paper empty" paper '"empty"' "is out of paper" "has paper again"
  not_ready 0x08 "offline" online false "is offline" "is online again"
  not_ready 0x10 "error" error true "reports an error" "no longer reports an error"
}
