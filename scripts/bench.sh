#!/usr/bin/env bash
# Builds the release preset's benchmark and runs it against the simulated
# sensor, printing one Markdown table on stdout (progress and the build's
# output go to stderr):
#   scripts/bench.sh > bench.md
# Arguments go to the benchmark: --quick, --baud N, --family serial|usb,
# --op hello|measure|read|write|flash|stream, --timer-slack-ns N, --slow-drain
# (only the serial exchanges with a drain that costs a jiffy, as on a real
# UART; a full run has them after the others).
# A full run takes about two minutes; it never fails on a missed
# target, only when an operation does. Without arguments a second table
# follows: measure() through the Python package against the same call from C
# (bench/python_measure.py, Debian's /usr/bin/python3); --python runs only that.
# --gateway [--seconds N] [--baud N] [--sensors N] [--gateway PATH] runs only
# the gateway's benchmark (bench/gateway_bench.cpp): eight (or N) simulated
# sensors through nemlo-gateway to Debian's mosquitto on a loopback port, 20 s
# by default; the second --gateway runs it against another build of
# nemlo-gateway (e.g. an older one, to compare).
# --view [--seconds N] [--hosts N] [--sensors N] [--rate N] [--streams N]
# runs only nemlo-view's benchmark (bench/view_bench.cpp): two hosts of 32
# sensors at 100 values/s each through mosquitto to nemlo-view, first with one
# open event stream, then with 200, 15 s each by default. --view-page [same
# arguments] runs it with the page open in headless Chromium and adds the
# page's own memory over the runs (bench/view_page.py).
# --cli [--runs N] runs only what the nemlo command adds to the library's
# exchanges (bench/cli_bench.py); without arguments it follows the Python table.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >&2
# Only what the benchmarks need: the library, the simulator, the D2XX test
# double and the C side of the Python comparison.
cmake --build --preset release --target nemlo_bench nemlo-sim nemlo_measure_loop >&2
if [ "${1:-}" = "--gateway" ]; then
  shift
  cmake --build --preset release --target nemlo_gateway_bench >&2
  exec build/release/bench/nemlo_gateway_bench "$@"
fi
if [ "${1:-}" = "--view-page" ]; then
  shift
  cmake --build --preset release --target nemlo_view_bench >&2
  exec /usr/bin/python3 bench/view_page.py --build build/release "$@"
fi
if [ "${1:-}" = "--view" ]; then
  shift
  cmake --build --preset release --target nemlo_view_bench >&2
  exec build/release/bench/nemlo_view_bench "$@"
fi
if [ "${1:-}" = "--cli" ]; then
  shift
  cmake --build --preset release --target nemlo_tool >&2
  exec /usr/bin/python3 bench/cli_bench.py --build build/release "$@"
fi
if [ "${1:-}" = "--python" ]; then
  exec /usr/bin/python3 bench/python_measure.py --build build/release
fi
build/release/bench/nemlo_bench "$@"
if [ $# -eq 0 ]; then
  echo
  /usr/bin/python3 bench/python_measure.py --build build/release
  echo
  cmake --build --preset release --target nemlo_tool >&2
  /usr/bin/python3 bench/cli_bench.py --build build/release
fi
