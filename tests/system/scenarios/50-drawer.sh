# A cash drawer plugged in after boot is usable at once: it opens (its output report at the
# device) and tells its state; unplugged and plugged in again, it still does.
needs pairing
DRAWER=0fe0-0100

# drawer_state QUEUE STATE: the drawer is put in STATE and the box must say so. The emulated
# drawer still holds input reports made before the change (f_hid keeps one until the host polls,
# and the host polls only while a request has the drawer open), so the first answers after it may
# tell the state before; a few requests later it must be the new one.
drawer_state() {
  local reply tries
  port drawer state "$2" >/dev/null
  for tries in 1 2 3 4; do
    reply=$(request "$1" status) || fail "no reply from $1 to status"
    [ "$reply" != "$2" ] || break
  done
  [ "$reply" = "$2" ] || fail "$1 answered \"$reply\" to status with the drawer $2"
  say "ok: $1 answers \"$reply\" to status (request $tries since the change)"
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
