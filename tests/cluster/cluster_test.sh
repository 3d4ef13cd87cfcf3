#!/usr/bin/env bash
# nemlo-gateway on a three-node RabbitMQ cluster (MQTT plugin, quorum
# queues), all on loopback: 32 streaming simulated sensors, each node killed
# (SIGKILL) and restarted in turn while a durable subscriber (clean session
# off, QoS 1) on another node records every value. Passes when every
# (epoch, seq) the gateway's queue gave arrived (duplicates allowed), no value
# is left queued, and every node holds the host's retained status and every
# sensor's info. Prints the figures: values, duplicates, the time the
# gateway took to move to another node.
#
#   tests/cluster/cluster_test.sh [BUILD_DIR]   (default build/default)
#
# Skips (exit 0, saying why) when rabbitmq-server or python3-paho-mqtt is
# missing. Everything it starts is stopped on exit, on failure or a signal.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build/default}" && pwd)
sensors=${NEMLO_CLUSTER_SENSORS:-32}
interval_ms=50

if [ ! -x /usr/lib/rabbitmq/bin/rabbitmq-server ]; then
  echo "SKIP: rabbitmq-server is not installed (scripts/setup.sh installs it)"
  exit 0
fi
if ! /usr/bin/python3 -c 'import paho.mqtt.client' 2>/dev/null; then
  echo "SKIP: python3-paho-mqtt is not installed (scripts/setup.sh installs it)"
  exit 0
fi
gateway_bin=$build/tools/nemlo-gateway/nemlo-gateway
sim_bin=$build/tools/nemlo-sim/nemlo-sim
for b in "$gateway_bin" "$sim_bin"; do
  [ -x "$b" ] || { echo "FAIL: $b is not built"; exit 1; }
done

# shellcheck source=tests/cluster/rabbitmq.sh
source "$here/rabbitmq.sh"

work=$(mktemp -d /tmp/nemlo-cluster.XXXXXX)
sim_pids=()
gateway_pid=
sub_pid=
cleanup() {
  local status=$?
  set +e
  trap - EXIT INT TERM
  [ -n "$gateway_pid" ] && kill -TERM "$gateway_pid" 2>/dev/null
  [ -n "$gateway_pid" ] && { timeout 20 tail --pid="$gateway_pid" -f /dev/null || kill -KILL "$gateway_pid"; } 2>/dev/null
  [ -n "$sub_pid" ] && kill -TERM "$sub_pid" 2>/dev/null
  local p
  for p in "${sim_pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  cluster_stop
  wait 2>/dev/null
  if [ "$status" -ne 0 ] && [ -z "${NEMLO_CLUSTER_KEEP:-}" ]; then
    echo "== the gateway's log (end)"; tail -n 60 "$work/gateway.log" 2>/dev/null
  fi
  if [ -n "${NEMLO_CLUSTER_KEEP:-}" ]; then
    echo "kept $work"
  else
    rm -rf "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() { echo "FAIL: $*"; exit 1; }
now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

started=$SECONDS
cluster_setup "$work/rabbit"
node_start 1
node_wait 1
node_start 2
node_start 3
node_wait 2
node_wait 3
boot=$((SECONDS - started))
echo "cluster of 3 nodes up in $boot s (MQTT ports $(node_mqtt_port 1), $(node_mqtt_port 2), $(node_mqtt_port 3))"

# The sensors: nemlo-sim each on a pseudo-terminal reached through a link.
for ((i = 1; i <= sensors; i++)); do
  "$sim_bin" --link "$work/tty$i" --stream-interval-ms "$interval_ms" >/dev/null 2>"$work/sim$i.log" &
  sim_pids+=($!)
done
for ((i = 1; i <= sensors; i++)); do
  for ((t = 0; t < 100; t++)); do
    [ -e "$work/tty$i" ] && break
    sleep 0.1
  done
  [ -e "$work/tty$i" ] || fail "nemlo-sim $i did not start"
done

host=cluster-gw
{
  echo "[broker]"
  echo "hosts = [\"127.0.0.1:$(node_mqtt_port 1)\", \"127.0.0.1:$(node_mqtt_port 2)\", \"127.0.0.1:$(node_mqtt_port 3)\"]"
  echo "client_id = \"nemlo-cluster-gateway\""
  echo "keepalive_s = 10"
  echo "[queue]"
  echo "path = \"$work/queue.db\""
  for ((i = 1; i <= sensors; i++)); do
    echo "[[sensor]]"
    echo "name = \"s$i\""
    echo "port = \"$work/tty$i\""
    echo "stream = true"
  done
} >"$work/gateway.toml"

# The subscriber, on node 3 first; its session stays while it moves.
coproc SUB { exec /usr/bin/python3 "$here/subscriber.py" "nemlo/$host/+/value" "$work/seen.json" 2>"$work/sub.log"; }
# shellcheck disable=SC2153 # coproc's own variable
sub_pid=$SUB_PID
exec {sub_in}>&"${SUB[1]}" {sub_out}<&"${SUB[0]}"
ask() {
  local reply
  echo "$*" >&"$sub_in"
  read -r -t 120 reply <&"$sub_out" || fail "the subscriber did not answer '$*'"
  echo "$reply"
}
sub_node=3
[ "$(ask connect "$(node_mqtt_port 3)")" = connected ] || fail "the subscriber cannot connect to node 3"

# The gateway, its log lines stamped with the time they came.
: >"$work/gateway.log"
"$gateway_bin" --config "$work/gateway.toml" --host-name "$host" 2> >(
  while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done >"$work/gateway.log") &
gateway_pid=$!

# The time of the first line after T that holds TEXT, waiting LIMIT s.
log_after() {
  local t=$1 text=$2 limit=$3 i line
  for ((i = 0; i < limit * 10; i++)); do
    line=$(awk -v t="$t" -v text="$text" '$1 > t && index($0, text) { print $1; exit }' "$work/gateway.log")
    [ -n "$line" ] && { echo "$line"; return 0; }
    sleep 0.1
  done
  return 1
}
values_now() { ask report | awk '{ print $2 }'; }
# The node of the gateway's latest connection.
gateway_node() {
  local port n
  port=$(sed -n 's/.*connected to the broker 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/gateway.log" | tail -n 1)
  for n in 1 2 3; do
    [ "$port" = "$(node_mqtt_port "$n")" ] && echo "$n"
  done
  return 0
}
log_after 0 "connected to the broker" 60 >/dev/null || fail "the gateway did not connect"
first=$(gateway_node)
[ -n "$first" ] || fail "the gateway connected to none of the nodes"
echo "the gateway is on node $first"
for ((i = 0; i < 300; i++)); do
  [ "$(values_now)" -gt $((sensors * 20)) ] && break
  sleep 0.1
done
[ "$(values_now)" -gt $((sensors * 20)) ] || fail "no values reach the subscriber"

# Each node in turn, from the gateway's: the node it moves to goes next.
moves=()
for k in "$first" $((first % 3 + 1)) $(((first + 1) % 3 + 1)); do
  # The subscriber on a node that stays: off node k, to the one the gateway
  # will not take next (its session, and the values waiting in it, move with it).
  if [ "$sub_node" -eq "$k" ]; then
    s=$(((k + 1) % 3 + 1))
    [ "$(ask connect "$(node_mqtt_port "$s")")" = connected ] || fail "the subscriber cannot connect to node $s"
    sub_node=$s
  fi
  sleep 3
  before=$(values_now)
  killed_at=$(now)
  node_kill "$k"
  echo "node $k killed (the gateway on node $(gateway_node), the subscriber on node $sub_node, $before values so far)"
  moved_at=$(log_after "$killed_at" "connected to the broker" 90) || fail "the gateway did not move off node $k"
  moves+=("$(elapsed "$killed_at" "$moved_at")")
  echo "  the gateway connected to another node $(elapsed "$killed_at" "$moved_at") s after the kill: $(
    awk -v t="$moved_at" '$1 == t { sub(/^[^ ]* nemlo-gateway: /, ""); print; exit }' "$work/gateway.log")"
  sleep 3
  node_start "$k"
  node_wait "$k"
  echo "  node $k back after $(elapsed "$killed_at" "$(now)") s"
  sleep 3
done

# Every node holds the host's retained status and every sensor's info
# (RabbitMQ 3.10 keeps them per node, and gives them only to a
# subscription naming the exact topic).
topics=("nemlo/$host/status")
for ((i = 1; i <= sensors; i++)); do topics+=("nemlo/$host/s$i/info"); done
for n in 1 2 3; do
  reply=$(ask retained "$(node_mqtt_port "$n")" "nemlo/$host/status" "${topics[@]}")
  echo "node $n: $reply"
  [ "$reply" = "retained $((sensors + 1)) status online" ] || fail "node $n lacks retained records: $reply"
done

# A clean stop: the gateway waits for the queue to empty.
kill -TERM "$gateway_pid"
timeout 60 tail --pid="$gateway_pid" -f /dev/null || fail "the gateway did not stop"
wait "$gateway_pid" || fail "the gateway exited with $?"
gateway_pid=
# The subscriber until nothing more comes (2 s quiet, at most 60 s).
last=-1
for ((i = 0; i < 60; i++)); do
  count=$(values_now)
  [ "$count" = "$last" ] && break
  last=$count
  sleep 2
done
ask quit >/dev/null
wait "$sub_pid" 2>/dev/null || true
sub_pid=

/usr/bin/python3 - "$work/queue.db" "$work/seen.json" "$sensors" "${moves[*]}" "$((SECONDS - started))" "$boot" <<'PY'
import json, sqlite3, sys
db, seen_file, sensors, moves, took, boot = sys.argv[1:7]
q = sqlite3.connect(db)
epoch = q.execute("SELECT value FROM meta WHERE key = 'epoch'").fetchone()[0]
last = dict(q.execute("SELECT sensor, last FROM sequence"))
pending = q.execute("SELECT COUNT(*) FROM pending").fetchone()[0]
aside = q.execute("SELECT COUNT(*) FROM set_aside").fetchone()[0]
seen = {}
dups = 0
total = 0
for s, e, seq, n in json.load(open(seen_file)):
    total += n
    dups += n - 1
    if e == epoch:
        seen.setdefault(s, set()).add(seq)
lost = 0
for s, n in sorted(last.items()):
    missing = [q for q in range(1, n + 1) if q not in seen.get(s, set())]
    if missing:
        print("sensor %s: %d of %d values lost, first seqs %s" % (s, len(missing), n, missing[:10]))
    lost += len(missing)
given = sum(last.values())
print("values given seqs: %d over %d sensors; received: %d, %d duplicates; lost: %d; left queued: %d; "
      "set aside: %d" % (given, len(last), total, dups, lost, pending, aside))
print("time to another node after a kill (s): %s" % ", ".join(moves.split()))
print("cluster start: %s s; whole run: %s s" % (boot, took))
ok = lost == 0 and pending == 0 and aside == 0 and len(last) == int(sensors) and given > 0
print("PASS" if ok else "FAIL")
sys.exit(0 if ok else 1)
PY
