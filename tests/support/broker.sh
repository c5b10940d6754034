#!/bin/bash
# A throw-away RabbitMQ for tests: everything it writes lives in DIR, every listener is on
# 127.0.0.1, no systemd and no plugins. Several instances run side by side with other ports.
#
# usage: broker.sh DIR start|wait|stop|stop-epmd|ctl ARGS...
# Ports come from DIR/ports (lines AMQP_PORT=..., AMQPS_PORT=..., EPMD_PORT=..., DIST_PORT=...), which
# the test helper writes after choosing free ones.
# `start` makes a private CA and a certificate for "localhost" in DIR/tls on the first start, plus
# a second CA that signed nothing (DIR/tls/other-ca.crt), and listens for amqps on AMQPS_PORT.
set -euo pipefail
D=$(realpath -m "$1")
cmd=$2
shift 2
[ -f "$D/ports" ] && . "$D/ports"
: "${AMQP_PORT:?}" "${AMQPS_PORT:?}" "${EPMD_PORT:?}" "${DIST_PORT:?}"
BIN=/usr/lib/rabbitmq/bin

# Without these a rabbitmqctl call would start an epmd listening on every interface.
export HOME=$D                                  # private .erlang.cookie
export RABBITMQ_CONF_ENV_FILE=$D/none-env.conf  # ignore /etc/rabbitmq/rabbitmq-env.conf
export RABBITMQ_NODENAME=ombrixtest@localhost
export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
export RABBITMQ_NODE_PORT=$AMQP_PORT
export RABBITMQ_DIST_PORT=$DIST_PORT
export ERL_EPMD_ADDRESS=127.0.0.1
export ERL_EPMD_PORT=$EPMD_PORT
export RABBITMQ_MNESIA_BASE=$D/mnesia
export RABBITMQ_LOG_BASE=$D/log
export RABBITMQ_PID_FILE=$D/beam.pid
export RABBITMQ_CONFIG_FILE=$D/rabbitmq.conf
export RABBITMQ_ADVANCED_CONFIG_FILE=$D/advanced.config
export RABBITMQ_ENABLED_PLUGINS_FILE=$D/enabled_plugins
export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
export RABBITMQ_CTL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"

make_tls() {
  local t=$D/tls
  mkdir -p "$t"
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Ombrix Test CA" \
    -keyout "$t/ca.key" -out "$t/ca.crt" 2>/dev/null
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Ombrix Other CA" \
    -keyout "$t/other-ca.key" -out "$t/other-ca.crt" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$t/server.key" -out "$t/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost\n' > "$t/server.ext"
  openssl x509 -req -in "$t/server.csr" -CA "$t/ca.crt" -CAkey "$t/ca.key" -CAcreateserial -days 3650 \
    -extfile "$t/server.ext" -out "$t/server.crt" 2>/dev/null
  chmod 644 "$t"/*
}

case "$cmd" in
start)
  mkdir -p "$D/log" "$D/mnesia"
  [ -f "$D/enabled_plugins" ] || echo '[].' > "$D/enabled_plugins"
  [ -f "$D/tls/server.crt" ] || make_tls
  cat > "$D/rabbitmq.conf" <<CONF
listeners.tcp.1 = 127.0.0.1:$AMQP_PORT
listeners.ssl.1 = 127.0.0.1:$AMQPS_PORT
ssl_options.cacertfile = $D/tls/ca.crt
ssl_options.certfile   = $D/tls/server.crt
ssl_options.keyfile    = $D/tls/server.key
ssl_options.verify     = verify_none
ssl_options.fail_if_no_peer_cert = false
log.console = false
log.file.level = info
CONF
  # BROKER_ALSO_ON=127.0.0.N: the AMQP and AMQPS ports on that loopback address too (a test's "node").
  if [ -n "${BROKER_ALSO_ON:-}" ]; then
    printf 'listeners.tcp.2 = %s:%s\nlisteners.ssl.2 = %s:%s\n' "$BROKER_ALSO_ON" "$AMQP_PORT" "$BROKER_ALSO_ON" \
      "$AMQPS_PORT" >> "$D/rabbitmq.conf"
  fi
  setsid "$BIN/rabbitmq-server" >"$D/log/stdout" 2>&1 </dev/null &
  echo $! > "$D/script.pid";;
stop)  # graceful: TERM the wrapper script, which stops the node and waits for it
  [ -f "$D/script.pid" ] || exit 0
  p=$(cat "$D/script.pid")
  kill -TERM "$p" 2>/dev/null || true
  while kill -0 "$p" 2>/dev/null; do sleep 0.05; done
  rm -f "$D/script.pid";;
stop-epmd)  # epmd daemonises and outlives the node: end the one on our private port, by its PID
  p=$(ss -ltnpH "sport = :$EPMD_PORT" | grep -o 'epmd",pid=[0-9]*' | head -1 | cut -d= -f2 || true)
  if [ -n "$p" ]; then
    kill -TERM "$p"
    while kill -0 "$p" 2>/dev/null; do sleep 0.05; done
  fi;;
ctl) exec "$BIN/rabbitmqctl" "$@";;
*) echo "usage: broker.sh DIR start|stop|stop-epmd|ctl ARGS..." >&2; exit 2;;
esac
