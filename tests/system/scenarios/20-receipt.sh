# A receipt printer plugged in before the box is paired prints the whole activation receipt, once.
needs install
PRINTER=04b8-0202

# The activation receipt's bytes for CODE, as the printer gets them.
receipt_bytes() {
  printf '\x1b@\x1bd\x05\x1d!\x10Aktiveringskode\x1bd\x01\x1d!\x30%s\x1bd\x01\x1bd\x08\n\x1bi' "$1"
}

# printed_since OFFSET FILE: the bytes the printer got after its first OFFSET ones, into FILE.
printed_since() {
  guest "tail -c +$(($1 + 1)) /run/gadget/printer.bin" > "$2"
}

# spooler_done SECONDS: the spooler has no job left for the printer, so whatever it was given has
# come out. cupsd tells of a job's end only to a subscriber; asking is cheaper here.
spooler_done() {
  guest "timeout $1 sh -c 'while lpstat -o $PRINTER | grep -q .; do sleep 0.5; done'"
}

scenario_receipt() {
  local code expected
  code=$(backoffice activationCode)
  receipt_bytes "$code" > "$OUT/receipt.expected"
  expected=$(stat -c %s "$OUT/receipt.expected")
  gadget plug printer
  say "printer plugged in; waiting for the receipt"
  # Every job is handed to the spooler once the box waits for its store.
  check "the box printed its code and waits for the store" guest "timeout 600 sh -c 'until systemctl show -p StatusText --value ombrix | grep -q \"waiting for the store\"; do sleep 0.5; done'"
  check "the spooler has printed every job" spooler_done 300
  port printer wait "$expected" 30 >/dev/null
  printed_since 0 "$OUT/receipt.printed"
  check "the whole activation receipt came out, once ($expected bytes)" \
    cmp "$OUT/receipt.expected" "$OUT/receipt.printed"
}
