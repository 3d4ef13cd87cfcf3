# shellcheck shell=bash
# A RabbitMQ cluster of three nodes on loopback, started without systemd:
# each node is /usr/lib/rabbitmq/bin/rabbitmq-server with a HOME of its own
# (one shared .erlang.cookie), its own ports, data and log directories, and
# an epmd on a port of this run's own. Sourced by cluster_test.sh.
#
#   cluster_setup DIR   ports and files (sets rabbit_* variables)
#   node_start N        starts node N (1-3) in the background
#   node_wait N         until its MQTT listener takes connections
#   node_kill N         SIGKILL to its beam.smp (the node dies)
#   cluster_stop        every node, then epmd
rabbit_server=/usr/lib/rabbitmq/bin/rabbitmq-server

# Ports: epmd at BASE, node N's AMQP at BASE+10N, its distribution at
# BASE+10N+1, its MQTT at BASE+10N+2. The command-line tools take
# distribution ports 10000 above the node's. All of them stay below the
# system's ephemeral ports: a node killed and started again must find its
# ports free, and a client's connection (the gateway's to another node)
# could otherwise have taken one as its own end meanwhile.
port_free() {
  python3 -c 'import socket,sys
s=socket.socket()
try: s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError: sys.exit(1)' "$1"
}

cluster_setup() {
  rabbit_dir=$1
  local base ok p ephemeral slots
  ephemeral=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  slots=$(((ephemeral - 10040 - 12000) / 10))
  [ "$slots" -ge 100 ] || slots=2400  # an unusual range: as before, in the open
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    base=$((12000 + (RANDOM % slots) * 10))
    ok=1
    for p in $base $((base + 11)) $((base + 12)) $((base + 21)) $((base + 22)) $((base + 31)) $((base + 32)) \
             $((base + 10)) $((base + 20)) $((base + 30)) $((base + 10011)) $((base + 10021)) $((base + 10031)); do
      port_free "$p" || { ok=0; break; }
    done
    [ "$ok" -eq 1 ] && break
  done
  [ "$ok" -eq 1 ] || { echo "no free ports for the cluster" >&2; return 1; }
  rabbit_base=$base
  rabbit_epmd_port=$base
  mkdir -p "$rabbit_dir"
  local cookie n
  cookie=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
  for n in 1 2 3; do
    mkdir -p "$rabbit_dir/r$n/home" "$rabbit_dir/r$n/mnesia" "$rabbit_dir/r$n/log"
    printf '%s' "$cookie" >"$rabbit_dir/r$n/home/.erlang.cookie"
    chmod 400 "$rabbit_dir/r$n/home/.erlang.cookie"
    echo "[rabbitmq_mqtt]." >"$rabbit_dir/r$n/enabled_plugins"
    cat >"$rabbit_dir/r$n/rabbitmq.conf" <<CONF
listeners.tcp.default = 127.0.0.1:$(node_amqp_port "$n")
mqtt.listeners.tcp.default = 127.0.0.1:$(node_mqtt_port "$n")
mqtt.durable_queue_type = quorum
mqtt.allow_anonymous = true
cluster_formation.peer_discovery_backend = classic_config
cluster_formation.classic_config.nodes.1 = r1@localhost
cluster_formation.classic_config.nodes.2 = r2@localhost
cluster_formation.classic_config.nodes.3 = r3@localhost
log.file.level = info
log.console = false
CONF
  done
}

node_amqp_port() { echo $((rabbit_base + 10 * $1)); }
node_dist_port() { echo $((rabbit_base + 10 * $1 + 1)); }
node_mqtt_port() { echo $((rabbit_base + 10 * $1 + 2)); }

# The environment of node N (for the server and for rabbitmqctl), into
# the array node_vars.
node_env() {
  local n=$1 d=$rabbit_dir/r$1
  node_vars=(HOME="$d/home" RABBITMQ_NODENAME="r$n@localhost" RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
    RABBITMQ_NODE_PORT="$(node_amqp_port "$n")" RABBITMQ_DIST_PORT="$(node_dist_port "$n")"
    ERL_EPMD_PORT="$rabbit_epmd_port" ERL_EPMD_ADDRESS=127.0.0.1
    RABBITMQ_MNESIA_BASE="$d/mnesia" RABBITMQ_LOG_BASE="$d/log"
    RABBITMQ_CONFIG_FILE="$d/rabbitmq.conf" RABBITMQ_ENABLED_PLUGINS_FILE="$d/enabled_plugins"
    RABBITMQ_PID_FILE="$d/beam.pid"
    RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}")
}

node_start() {
  local n=$1 d=$rabbit_dir/r$1
  rm -f "$d/beam.pid"
  node_env "$n"
  (cd "$d" && exec env "${node_vars[@]}" "$rabbit_server" >>"$d/server.out" 2>&1) &
  echo $! >"$d/launcher.pid"
}

node_pid() { cat "$rabbit_dir/r$1/beam.pid" 2>/dev/null; }

# Until node N's MQTT listener takes connections, at most LIMIT s (120).
node_wait() {
  local n=$1 limit=${2:-120} i
  for ((i = 0; i < limit * 4; i++)); do
    if python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' \
         "$(node_mqtt_port "$n")" 2>/dev/null; then
      return 0
    fi
    sleep 0.25
  done
  echo "node r$n did not start within $limit s; its log:" >&2
  tail -n 40 "$rabbit_dir/r$n/log/"*.log "$rabbit_dir/r$n/server.out" >&2 2>/dev/null
  return 1
}

# SIGKILL to node N's beam.smp: the node dies as on a power cut.
node_kill() {
  local n=$1 pid
  pid=$(node_pid "$n")
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  local i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  # The launcher shell ends with it.
  wait "$(cat "$rabbit_dir/r$n/launcher.pid")" 2>/dev/null || true
}

# rabbitmqctl against node N.
node_ctl() {
  local n=$1
  shift
  node_env "$n"
  env "${node_vars[@]}" /usr/lib/rabbitmq/bin/rabbitmqctl -n "r$n@localhost" "$@"
}

# Every node (SIGTERM, then SIGKILL after 10 s), then the run's epmd.
cluster_stop() {
  [ -n "${rabbit_dir:-}" ] || return 0
  local n pid i
  for n in 1 2 3; do
    pid=$(node_pid "$n")
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null
  done
  for n in 1 2 3; do
    pid=$(node_pid "$n")
    [ -n "$pid" ] || continue
    for ((i = 0; i < 100; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  done
  # epmd was started by the first node, with this run's port.
  local epmd
  for epmd in $(pgrep -x epmd 2>/dev/null); do
    if tr '\0' '\n' <"/proc/$epmd/environ" 2>/dev/null | grep -qx "ERL_EPMD_PORT=$rabbit_epmd_port"; then
      kill -TERM "$epmd" 2>/dev/null || true
    fi
  done
}
