#!/usr/bin/python3
"""What the nemlo command costs on top of the library's own exchanges, against
one nemlo-sim at 115200 baud (its wire time emulated): a single measure, a
loop of measurements, a parameter run, and the process start on its own.

The library's time for an exchange is read from the tool's own --trace (from
the purge that begins it to the end of its last pause or read), so the
difference is what the tool adds: its start, the listening before the first
request and after the reply.

Usage: cli_bench.py --build BUILD_DIR [--runs N]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

TRACE = re.compile(r"^\+(\d+\.\d+) (\w+)(.*)$")


def timed(argv, runs):
    """Median wall time of `argv` over `runs` runs, in ms."""
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def trace_of(argv):
    """The --trace events of one run: (seconds, op, rest)."""
    done = subprocess.run(argv + [], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    events = []
    for line in done.stderr.splitlines():
        m = TRACE.match(line)
        if m:
            events.append((float(m.group(1)), m.group(2), m.group(3)))
    return events


def library_time(events):
    """The library's exchanges: from the end of the listening before the
    first request (the event before its purge, flags 12) to the end of the
    last call before the listening after the reply (the last listening
    read: 16 bytes asked, none received), in ms; and the listening before
    the first request. A call's trace line carries the time it ended, a
    pause's the time it began."""
    first = next(i for i, e in enumerate(events) if e[1] == "purge" and e[2].strip() == "12")
    last_listen = max(i for i, e in enumerate(events) if e[1] == "read" and e[2].startswith(" 16, got 0"))
    before = events[first - 1][0] - events[first - 2][0]
    t, op, rest = events[last_listen - 1]
    end = t + (float(rest.split()[0]) / 1000 if op == "sleep" else 0)
    return (end - events[first - 1][0]) * 1000, before * 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--runs", type=int, default=30)
    args = parser.parse_args()
    nemlo = os.path.join(args.build, "tools/nemlo/nemlo")
    sim_path = os.path.join(args.build, "tools/nemlo-sim/nemlo-sim")
    link = os.path.join(tempfile.mkdtemp(prefix="nemlo-cli-bench-"), "sensor")
    sim = subprocess.Popen([sim_path, "--baud", "115200", "--value", "4660", "--link", link],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        sim.stdout.readline()
        port = [nemlo, link, "--baud", "115200"]
        start = timed([nemlo, "--version"], args.runs)

        measure = timed(port + ["measure"], args.runs)
        exchange, before = library_time(trace_of(port + ["--trace", "measure"]))

        count = 100
        t0 = time.perf_counter()
        subprocess.run(port + ["measure", "--count", str(count), "--interval-ms", "0"], check=True,
                       stdout=subprocess.DEVNULL)
        rate = count / (time.perf_counter() - t0)

        run = ["param", "set", "0x10", "1", "2", "3", "4"]
        param = timed(port + run, max(5, args.runs // 3))
        param_library, _ = library_time(trace_of(port + ["--trace"] + run))

        print("| case (nemlo-sim at 115200) | tool | library | tool adds |")
        print("|---|---|---|---|")
        print(f"| process start (`nemlo --version`) | {start:.1f} ms | - | {start:.1f} ms |")
        print(f"| `measure` | {measure:.1f} ms | {exchange:.1f} ms | {measure - exchange:.1f} ms "
              f"(listening before the request {before:.1f} ms) |")
        print(f"| `measure --count {count} --interval-ms 0` | {rate:.1f} values/s | "
              f"{1000 / exchange:.1f} values/s | - |")
        print(f"| `param set` of 4 bytes | {param:.1f} ms | {param_library:.1f} ms | {param - param_library:.1f} ms |")
    finally:
        sim.terminate()
        sim.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
