#!/usr/bin/env bash
# Builds the release preset's benchmark and runs it against the simulated
# sensor, printing one Markdown table on stdout (progress and the build's
# output go to stderr):
#   scripts/bench.sh > bench.md
# Arguments go to the benchmark: --quick, --baud N, --family serial|usb,
# --op hello|measure|read|write|flash|stream, --timer-slack-ns N.
# A full run takes about a minute and a half; it never fails on a missed
# target, only when an operation does.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >&2
# Only what the benchmark needs: the library, the simulator and the D2XX
# test double.
cmake --build --preset release --target nemlo_bench >&2
exec build/release/bench/nemlo_bench "$@"
