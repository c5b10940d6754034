# Nothing in the box's journal (every boot, every unit, the kernel) holds the broker's password or
# the box's token.
needs pairing

scenario_secrets() {
  local token
  token=$(backoffice token)
  check "the box has a token" test -n "$token"
  guest journalctl -q -o verbose --no-pager > "$OUT/journal-verbose.txt"
  check "the journal holds neither the broker password nor the token" \
    bash -c '! grep -qF -e "$1" -e "$2" "$3"' _ "$BROKER_PASSWORD" "$token" "$OUT/journal-verbose.txt"
}
