# The package installed as a shop's installer does (offline: every dependency is on the box
# already), configured as the README says, and ready.
scenario_install() {
  local cursor
  to_guest "$DEB" /root/
  cursor=$(mark)
  guest "DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./$(basename "$DEB")" > "$OUT/install.log" 2>&1 ||
    fail "apt-get install (see $OUT/install.log)"
  say "installed: $(guest "dpkg-query -W -f='\${Package} \${Version} \${Architecture}' ombrix")"
  # udevd reads the rules when dpkg unpacks them; every name they use must exist by then.
  check "udevd took the rules without complaint at installation" \
    no_log "$cursor" "70-ombrix\.rules" -u systemd-udevd
  check "the service's users exist" guest 'id ombrix && id ombrix-lp | grep -q lpadmin' >/dev/null
  guest "printf 'OMBRIX_CORE_API_URL=%s\nOMBRIX_PROBE_HOST=10.0.2.2\n' '$BOX_API_URL' > /var/lib/ombrix/.env"
  # Type=notify: restart returns once the service is ready (its udev loop listens).
  check "the service is ready" guest systemctl restart ombrix
  check "the box registered itself" test -n "$(backoffice activationCode)"
  say "the box is $(backoffice ombrixId), activation code $(backoffice activationCode)"
}
