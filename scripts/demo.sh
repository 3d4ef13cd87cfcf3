#!/usr/bin/env bash
# Shows nemlo against the simulated sensor: identify it, take three
# measurements, stream twenty results. Builds nothing: run the build first,
#   cmake --preset default && cmake --build --preset default && scripts/demo.sh
# Usage: scripts/demo.sh [BUILD_DIR]   (default build/default)
set -euo pipefail

build=${1:-build/default}
nemlo=$build/tools/nemlo/nemlo
sim=$build/tools/nemlo-sim/nemlo-sim

for program in "$nemlo" "$sim"; do
    if [ ! -x "$program" ]; then
        echo "demo: $program not found; build first (cmake --build --preset default)" >&2
        exit 1
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/nemlo-demo.XXXXXX")
sim_pid=

# The simulator serves until told to stop; whatever happens here, it is.
stop_simulator() {
    if [ -n "$sim_pid" ]; then
        kill -TERM "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
        sim_pid=
    fi
    rm -rf "$work"
}
trap stop_simulator EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$sim" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!

# Its first line on stdout is the pseudo-terminal to open.
port=
for _ in $(seq 1 100); do
    if [ -s "$work/sim.out" ] && [ "$(wc -l <"$work/sim.out")" -ge 1 ]; then
        port=$(head -n 1 "$work/sim.out")
        break
    fi
    if ! kill -0 "$sim_pid" 2>/dev/null; then
        break
    fi
    sleep 0.05
done
if [ -z "$port" ]; then
    echo "demo: nemlo-sim did not start" >&2
    cat "$work/sim.err" >&2
    exit 1
fi

failed=0
step() {
    echo "\$ nemlo $*"
    if ! "$nemlo" "$@"; then
        echo "demo: 'nemlo $*' failed" >&2
        failed=1
    fi
    echo
}

step "$port" hello
step "$port" measure --count 3
step "$port" stream --count 20

exit "$failed"
