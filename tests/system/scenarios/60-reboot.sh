# A reboot with both devices plugged in: the box comes back serving every queue, and prints and
# opens the drawer as before.
needs drawer

scenario_reboot() {
  local id boot
  id=$(backoffice ombrixId)
  gadget boot printer drawer
  boot=$(guest cat /proc/sys/kernel/random/boot_id)
  guest systemctl reboot || true
  say "rebooting"
  # ssh may still answer for a moment from the boot that is ending.
  local deadline=$((SECONDS + 400))
  until [ "$(guest cat /proc/sys/kernel/random/boot_id 2>/dev/null)" != "$boot" ] &&
        [ -n "$(guest cat /proc/sys/kernel/random/boot_id 2>/dev/null)" ]; do
    kill -0 "$QEMU_PID" 2>/dev/null || fail "qemu ended"
    ((SECONDS < deadline)) || fail "the box did not come back within 400 s"
    sleep 1
  done
  say "box up again"
  for queue in "$id-main" "$id-$PRINTER" "$id-$DRAWER"; do
    check "$queue is served again" await 300 "" "Open queue: $queue\$" -b -u ombrix >/dev/null
  done
  ask "$id-main" "v$(guest "dpkg-query -W -f='\${Version}' ombrix")" version
  opens "$id-$DRAWER"
  drawer_state "$id-$DRAWER" open
  print_raw "$id-$PRINTER"
  check "health: every queue served, every peripheral ok" \
    healthy "$(request "$id-main" health)" "$id" "$id-main" "$id-$PRINTER" "$id-$DRAWER"
}
