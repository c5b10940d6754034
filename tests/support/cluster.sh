#!/bin/bash
# A throw-away 3-node RabbitMQ cluster with HAProxy in front, for the fault tests and the bench.
# Meant for a network namespace of its own (every listener is on 127.0.0.1, the ports are fixed):
# node N (1-3) is rabbitN@localhost, AMQP on 127.0.0.1:568N, distribution on 2568N, one epmd on
# 4369 for the three, one cookie, data in DIR/nodeN; HAProxy takes 127.0.0.1:5672 round robin over
# the nodes that pass its check.
#
# usage: cluster.sh DIR start | stop-node N | start-node N | kill-node N | ctl N ARGS... |
#                       queues N ARGS... | await N | await-synced N | stop
set -euo pipefail
D=$(realpath -m "$1")
cmd=$2
shift 2
BIN=/usr/lib/rabbitmq/bin

node_env() {  # N: the environment of node N and of every rabbitmqctl aimed at it
  local n=$1
  export HOME=$D/node$n
  export RABBITMQ_CONF_ENV_FILE=$D/none-env.conf
  export RABBITMQ_NODENAME=rabbit$n@localhost
  export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
  export RABBITMQ_NODE_PORT=$((5680 + n))
  export RABBITMQ_DIST_PORT=$((25680 + n))
  export ERL_EPMD_ADDRESS=127.0.0.1
  export ERL_EPMD_PORT=4369
  export RABBITMQ_MNESIA_BASE=$D/node$n/mnesia
  export RABBITMQ_LOG_BASE=$D/node$n/log
  export RABBITMQ_PID_FILE=$D/node$n/beam.pid
  export RABBITMQ_CONFIG_FILE=$D/node$n/rabbitmq.conf
  export RABBITMQ_ADVANCED_CONFIG_FILE=$D/node$n/advanced.config
  export RABBITMQ_ENABLED_PLUGINS_FILE=$D/node$n/enabled_plugins
  export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
  export RABBITMQ_CTL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
}

start_node() {
  local n=$1
  mkdir -p "$D/node$n/log" "$D/node$n/mnesia"
  [ -f "$D/node$n/enabled_plugins" ] || echo '[].' > "$D/node$n/enabled_plugins"
  # One cookie for the three: the nodes and every rabbitmqctl talk to each other with it.
  printf '%s' "$(cat "$D/cookie")" > "$D/node$n/.erlang.cookie"
  chmod 400 "$D/node$n/.erlang.cookie"
  cat > "$D/node$n/rabbitmq.conf" <<CONF
listeners.tcp.1 = 127.0.0.1:$((5680 + n))
loopback_users = none
log.console = false
log.file.level = info
cluster_formation.peer_discovery_backend = classic_config
cluster_formation.classic_config.nodes.1 = rabbit1@localhost
cluster_formation.classic_config.nodes.2 = rabbit2@localhost
cluster_formation.classic_config.nodes.3 = rabbit3@localhost
CONF
  (node_env "$n"; setsid "$BIN/rabbitmq-server" >>"$D/node$n/log/stdout" 2>&1 </dev/null & echo $! > "$D/node$n/script.pid")
}

await_node() {  # until node N runs its rabbit app and accepts AMQP
  local n=$1
  for _ in $(seq 600); do
    if (node_env "$n"; "$BIN/rabbitmqctl" -q await_startup --timeout 5 >/dev/null 2>&1) &&
       (exec 3<>"/dev/tcp/127.0.0.1/$((5680 + n))") 2>/dev/null; then return 0; fi
    sleep 0.2
  done
  echo "node $n did not start; see $D/node$n/log" >&2
  return 1
}

case "$cmd" in
start)
  mkdir -p "$D"
  [ -f "$D/cookie" ] || head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$D/cookie"
  for n in 1 2 3; do start_node "$n"; done
  for n in 1 2 3; do await_node "$n"; done
  # The three must have found each other before anything is declared on them.
  for _ in $(seq 300); do
    running=$(node_env 1; "$BIN/rabbitmqctl" -q cluster_status --formatter json 2>/dev/null |
              python3 -c 'import json,sys; print(len(json.load(sys.stdin)["running_nodes"]))' 2>/dev/null || echo 0)
    [ "$running" = 3 ] && break
    sleep 0.2
  done
  [ "$running" = 3 ] || { echo "the nodes did not form a cluster" >&2; exit 1; }
  cat > "$D/haproxy.cfg" <<CFG
global
  maxconn 4096
defaults
  mode tcp
  timeout connect 2s
  timeout client 120s
  timeout server 120s
  retries 2
  option redispatch
frontend amqp
  bind 127.0.0.1:5672
  default_backend nodes
backend nodes
  balance roundrobin
  option tcp-check
  tcp-check connect
  tcp-check send-binary 414d515000000901
  tcp-check expect binary 0100000000
  default-server check inter 1s fall 2 rise 2 on-marked-down shutdown-sessions
  server rabbit1 127.0.0.1:5681
  server rabbit2 127.0.0.1:5682
  server rabbit3 127.0.0.1:5683
CFG
  setsid haproxy -db -f "$D/haproxy.cfg" >"$D/haproxy.log" 2>&1 </dev/null &
  echo $! > "$D/haproxy.pid"
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/5672) 2>/dev/null && exit 0; sleep 0.1; done
  echo "haproxy did not listen" >&2; exit 1;;
stop-node)  # graceful, as an upgrade stops a node
  n=$1; p=$(cat "$D/node$n/script.pid")
  kill -TERM "$p" 2>/dev/null || true
  while kill -0 "$p" 2>/dev/null; do sleep 0.05; done;;
kill-node)  # the node's Erlang VM ends at once, as on a crash or a power loss
  n=$1; beam=$(cat "$D/node$n/beam.pid"); p=$(cat "$D/node$n/script.pid")
  kill -KILL "$beam" 2>/dev/null || true
  while kill -0 "$p" 2>/dev/null; do sleep 0.05; done;;
start-node) start_node "$1"; await_node "$1";;
await) await_node "$1";;
await-synced)  # until stopping node N leaves every quorum queue with a majority (a rolling restart's step)
  n=$1
  for _ in $(seq 600); do
    (node_env "$n"; "$BIN/rabbitmq-queues" -q check_if_node_is_quorum_critical >/dev/null 2>&1) && exit 0
    sleep 0.5
  done
  echo "node $n stayed quorum critical" >&2; exit 1;;
ctl) n=$1; shift; node_env "$n"; exec "$BIN/rabbitmqctl" "$@";;
queues) n=$1; shift; node_env "$n"; exec "$BIN/rabbitmq-queues" "$@";;
stop)  # everything, by the PIDs it wrote
  [ -f "$D/haproxy.pid" ] && kill -TERM "$(cat "$D/haproxy.pid")" 2>/dev/null || true
  for n in 1 2 3; do
    [ -f "$D/node$n/script.pid" ] || continue
    p=$(cat "$D/node$n/script.pid"); kill -TERM "$p" 2>/dev/null || true
  done
  for n in 1 2 3; do
    [ -f "$D/node$n/script.pid" ] || continue
    p=$(cat "$D/node$n/script.pid"); while kill -0 "$p" 2>/dev/null; do sleep 0.05; done
  done
  p=$(ss -ltnpH "sport = :4369" | grep -o 'epmd",pid=[0-9]*' | head -1 | cut -d= -f2 || true)
  [ -n "$p" ] && kill -TERM "$p" 2>/dev/null || true;;
*) echo "usage: cluster.sh DIR start|stop-node N|start-node N|kill-node N|await N|await-synced N|ctl N ...|queues N ...|stop" >&2; exit 2;;
esac
