#!/usr/bin/env bash
# nemlo-view with something to show: Debian's mosquitto on a loopback port,
# two gateways (hosts hall-a and hall-b) with two simulated sensors each, and
# nemlo-view serving the page, until Ctrl-C. Builds nothing: run the build
# first,
#   cmake --preset default && cmake --build --preset default && scripts/view-demo.sh
# Usage: scripts/view-demo.sh [--listen ADDR:PORT] [BUILD_DIR]
#   (default 127.0.0.1:8080 and build/default; open the address it prints)
set -euo pipefail

listen=127.0.0.1:8080
if [ "${1:-}" = "--listen" ]; then
  listen=$2
  shift 2
fi
build=${1:-build/default}
view=$build/tools/nemlo-view/nemlo-view
gateway=$build/tools/nemlo-gateway/nemlo-gateway
sim=$build/tools/nemlo-sim/nemlo-sim
for program in "$view" "$gateway" "$sim" /usr/sbin/mosquitto; do
  if [ ! -x "$program" ]; then
    echo "view-demo: $program not found; build first (cmake --build --preset default; scripts/setup.sh for mosquitto)" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/nemlo-view-demo.XXXXXX")
pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A free loopback port for the broker.
broker_port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nuser %s\n' "$broker_port" "$(id -un)" \
  >"$work/mosquitto.conf"
/usr/sbin/mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
pids+=($!)

for host in hall-a hall-b; do
  config="[broker]
host = \"127.0.0.1\"
port = $broker_port
[queue]
path = \"$work/$host.db\"
"
  for sensor in tank flow; do
    "$sim" --link "$work/$host-$sensor" --baud 115200 --stream-interval-ms 100 --waveform sine \
      >/dev/null 2>"$work/sim-$host-$sensor.log" &
    pids+=($!)
    mode="measure_every_ms = 250"
    [ "$sensor" = flow ] && mode="stream = true"
    config+="[[sensor]]
name = \"$sensor\"
port = \"$work/$host-$sensor\"
baud = 115200
$mode
"
  done
  for _ in $(seq 1 100); do
    [ -e "$work/$host-tank" ] && [ -e "$work/$host-flow" ] && break
    sleep 0.05
  done
  printf '%s' "$config" >"$work/$host.toml"
  "$gateway" --config "$work/$host.toml" --host-name "$host" 2>"$work/gateway-$host.log" &
  pids+=($!)
  last_gateway=$!
done

echo "view-demo: two gateways (hall-a, hall-b) publish to mosquitto on 127.0.0.1:$broker_port;" \
     "stop hall-b's with: kill $last_gateway" >&2
echo "view-demo: Ctrl-C stops everything" >&2
"$view" --broker "127.0.0.1:$broker_port" --listen "$listen" &
pids+=($!)
wait "${pids[-1]}"
