# Shared by the benchmark scripts (sourced, after `cd` to the project's root).

# Runs the calling script again inside a network namespace of its own, loopback only (as root).
bench_in_netns() {  # "$0" "$@" of the caller
  if [ -z "${OMBRIX_BENCH_NETNS:-}" ]; then
    exec env OMBRIX_BENCH_NETNS=1 unshare -n -- sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
  fi
}

# A throw-away broker in $WORK/broker, stopped (with the server $SERVER, when set) and $WORK
# removed at exit; sets URL and the broker's ports (AMQP_PORT, ...).
bench_broker() {
  SERVER=
  trap bench_cleanup EXIT
  "$BUILD/tests/support/ombrix_test_broker" start "$WORK/broker"
  . "$WORK/broker/ports"
  URL="amqp://guest:guest@127.0.0.1:$AMQP_PORT/"
}
bench_cleanup() {
  [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null && wait "$SERVER" 2>/dev/null || true
  "$BUILD/tests/support/ombrix_test_broker" stop "$WORK/broker" >/dev/null || true
  rm -rf "$WORK"
}
