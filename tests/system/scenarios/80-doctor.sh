# The installer's diagnostic command finds nothing to mend on a paired box with its devices.
needs reboot

scenario_doctor() {
  local report
  report=$(guest ombrix-doctor 2>&1) || { printf '%s\n' "$report" | mask; fail "ombrix-doctor found something to mend"; }
  printf '%s\n' "$report" | mask | sed 's/^/           /'
  check "ombrix-doctor said no secret" bash -c '! grep -qF -e "$1" -e "$2" <<<"$3"' _ \
    "$BROKER_PASSWORD" "$(backoffice token)" "$report"
}
