# An operator attaches the box's code to a store: the box serves its own queue and its printer's
# at once, without a restart.
needs receipt

service_pid() { guest systemctl show -p MainPID --value ombrix; }

scenario_pairing() {
  local cursor pid id
  id=$(backoffice ombrixId)
  pid=$(service_pid)
  cursor=$(mark)
  python3 "$ROOT/tools/backoffice-dev/ombrix-backoffice-dev" attach --server "$OPERATOR_URL" \
    "$(backoffice activationCode)" "Test store" > "$OUT/attach.log" 2>&1 || fail "attach (see $OUT/attach.log)"
  say "attached to a store; waiting for the box's queues"
  check "the box's own queue $id-main is served" await 120 "$cursor" "Open queue: $id-main\$" -u ombrix >/dev/null
  check "the printer's queue $id-$PRINTER is served" await 120 "$cursor" "Open queue: $id-$PRINTER\$" -u ombrix >/dev/null
  check "by the same process, not restarted" test "$(service_pid)" = "$pid"
}
