# A cash drawer plugged in after boot is usable at once: it opens (its output report at the
# device) and tells its state; unplugged and plugged in again, it still does.
needs pairing
DRAWER=0fe0-0100

# drawer_state QUEUE STATE: the drawer is put in STATE and the box must say so.
drawer_state() {
  port drawer state "$2" >/dev/null
  ask "$1" "$2" status
}

# opens QUEUE: an "open" request reaches the drawer as its one-byte output report 0x01.
opens() {
  local before
  before=$(port drawer count)
  ask "$1" OK open
  [ "$(port drawer wait $((before + 1)) 30)" -gt "$before" ] || fail "no output report at the drawer"
  check "the drawer got the open report 0x01" \
    test "$(guest "tail -n 1 /run/gadget/drawer.out")" = 01
}

scenario_drawer() {
  local id cursor
  id=$(backoffice ombrixId)
  cursor=$(mark)
  gadget plug drawer
  check "the drawer's queue $id-$DRAWER is served" await 120 "$cursor" "Open queue: $id-$DRAWER\$" -u ombrix >/dev/null
  opens "$id-$DRAWER"
  drawer_state "$id-$DRAWER" open
  drawer_state "$id-$DRAWER" closed
  gadget unplug drawer
  # Known already: served on the same queue, no new registration.
  gadget plug drawer
  opens "$id-$DRAWER"
  drawer_state "$id-$DRAWER" open
}
