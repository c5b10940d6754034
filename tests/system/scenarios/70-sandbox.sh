# The service runs with the unit's sandbox in force: no capability at all in effect, only the one
# the bounding set must keep for ping's file capability, no new privileges, the system-call filter
# on, and nothing killed or refused by it.
needs queues

scenario_sandbox() {
  local pid status
  pid=$(guest systemctl show -p MainPID --value ombrix)
  status=$(guest cat /proc/"$pid"/status)
  field() { sed -n "s/^$1:[[:space:]]*//p" <<<"$status"; }
  check "no capability in effect, permitted or inheritable" \
    test "$(field CapEff)$(field CapPrm)$(field CapInh)$(field CapAmb)" = "$(printf '%016x' 0 0 0 0)"
  # CAP_NET_RAW is capability 13.
  check "the bounding set holds CAP_NET_RAW alone" test "$(field CapBnd)" = "$(printf '%016x' $((1 << 13)))"
  check "no new privileges" test "$(field NoNewPrivs)" = 1
  check "the system-call filter is on" test "$(field Seccomp)" = 2
  check "the service never ended this boot" test "$(guest systemctl show -p NRestarts --value ombrix)" = 0
  # A call the filter kills would end the process with SIGSYS and the kernel would log it; one it
  # refuses with EPERM (SystemCallErrorNumber) shows as an error the service logs.
  check "no process killed by a system-call filter" no_log "" "SIGSYS|type=1326|audit.*seccomp" -b -k
  check "the units' runs all ended well" \
    test -z "$(guest systemctl list-units --failed --plain --no-legend 'ombrix*')"
  check "not a single \"Operation not permitted\" in the service's log" \
    no_log "" "Operation not permitted|EPERM" -b -u ombrix -u 'ombrix-printer-queue@*'
}
