# Sourced by the install tests. start_simulator WORK SIM [ARGS...] starts
# nemlo-sim with ARGS and waits for its first line: sets sim_pid, and port to
# the pseudo-terminal; returns 1 (with its stderr shown) when it did not start.
# stop_simulator ends it again.
sim_pid=
port=
start_simulator() {
  local work=$1 sim=$2
  shift 2
  "$sim" "$@" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  port=
  for _ in $(seq 1 200); do
    port=$(head -n 1 "$work/sim.out" 2>/dev/null || true)
    [ -n "$port" ] && return 0
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$work/sim.err" >&2
  return 1
}
stop_simulator() {
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
  fi
}
