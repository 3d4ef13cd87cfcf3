#!/usr/bin/env bash
# Runs a Windows test program under Wine against a simulated sensor:
#   run_with_sensor.sh --sim NEMLO_SIM --run WINE_RUN [--win32] --prefix PREFIX
#                      --com N [--sim-args ARGS...] -- PROGRAM [ARGUMENTS...]
# nemlo-sim serves a pseudo-terminal, linked into the prefix as COMN (Wine
# maps \\.\COMN to $PREFIX/dosdevices/comN); the program finds the port's
# name in NEMLO_TEST_PORT. Exits 77 (skipped) when there is no nemlo-sim.
set -euo pipefail

sim="" run="" prefix="" com=""
run_args=()
sim_args=()
while [ $# -gt 0 ]; do
  case $1 in
    --sim) sim=$2; shift 2 ;;
    --run) run=$2; shift 2 ;;
    --win32) run_args+=(--win32); shift ;;
    --prefix) prefix=$2; shift 2 ;;
    --com) com=$2; shift 2 ;;
    --sim-args)
      shift
      while [ $# -gt 0 ] && [ "$1" != "--" ]; do sim_args+=("$1"); shift; done ;;
    --) shift; break ;;
    *) echo "run_with_sensor.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] && [ -n "$run" ] && [ -n "$prefix" ] && [ -n "$com" ] || {
  echo "run_with_sensor.sh: missing arguments" >&2; exit 2; }

if [ -z "$sim" ] || [ ! -x "$sim" ]; then
  echo "nemlo-sim for the build machine not found ('$sim'): set NEMLO_HOST_SIM" >&2
  exit 77
fi

# The prefix must exist before the link goes into it.
"$run" "${run_args[@]}" "$prefix" --prepare

work=$(mktemp -d)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/out"
"$sim" --link "$prefix/dosdevices/com$com" "${sim_args[@]}" >"$work/out" &
sim_pid=$!
# The first line is the pseudo-terminal's path, printed once the link exists.
if ! read -r -t 10 pty <"$work/out"; then
  echo "nemlo-sim did not start" >&2
  exit 1
fi
echo "sensor on $pty as COM$com" >&2

export NEMLO_TEST_PORT="\\\\.\\COM$com"
status=0
timeout 100 "$run" "${run_args[@]}" "$prefix" "$@" || status=$?
exit "$status"
