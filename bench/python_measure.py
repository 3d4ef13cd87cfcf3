#!/usr/bin/python3
"""The median measure() through the Python package against the same call from C.

    /usr/bin/python3 bench/python_measure.py [--build build/release] [--baud 115200] [--runs 50] [--rounds 4]

Both sides measure against one nemlo-sim (wire time emulated at --baud), in
alternating rounds so that a change in the machine's load falls on both: the
C side is nemlo_measure_loop (Nemlo_Measure through the C ABI, timed with the
steady clock), the Python side nemlo.Connection.measure() timed with
time.perf_counter_ns(), each after two warm-up calls. Prints one Markdown
table; the goal is a ratio of 1.01 or less. Exit status 1 when a measurement
fails, never for a missed goal.
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import sys
import time
from pathlib import Path
from typing import List

GOAL = 1.01
REPO = Path(__file__).resolve().parent.parent


def python_round(nemlo_module, port: str, baud: int, library: Path, runs: int) -> List[int]:
    times: List[int] = []
    with nemlo_module.open_serial(port, baud, library=library) as conn:
        for i in range(runs + 2):
            start = time.perf_counter_ns()
            conn.measure()
            end = time.perf_counter_ns()
            if i >= 2:
                times.append(end - start)
    return times


def c_round(loop: Path, port: str, baud: int, runs: int) -> List[int]:
    done = subprocess.run([str(loop), port, str(baud), str(runs)], capture_output=True, text=True, check=True)
    return [int(line) for line in done.stdout.split()]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(REPO / "build" / "release"), help="build tree (default build/release)")
    parser.add_argument("--baud", type=int, default=115200)
    parser.add_argument("--runs", type=int, default=50, help="measured calls per round and side")
    parser.add_argument("--rounds", type=int, default=4)
    args = parser.parse_args()

    build = Path(args.build).resolve()
    library = build / "src" / "libnemlo.so.1"
    simulator = build / "tools" / "nemlo-sim" / "nemlo-sim"
    loop = build / "bench" / "nemlo_measure_loop"
    for needed in (library, simulator, loop):
        if not needed.exists():
            print(f"python_measure: {needed} is missing; build it first", file=sys.stderr)
            return 1
    sys.path.insert(0, str(REPO / "python" / "src"))
    import nemlo

    sim = subprocess.Popen([str(simulator), "--baud", str(args.baud)], stdout=subprocess.PIPE, text=True)
    try:
        assert sim.stdout is not None
        port = sim.stdout.readline().strip()
        c_times: List[int] = []
        py_times: List[int] = []
        for _ in range(args.rounds):
            c_times += c_round(loop, port, args.baud, args.runs)
            py_times += python_round(nemlo, port, args.baud, library, args.runs)
    except (subprocess.CalledProcessError, nemlo.NemloError) as e:
        print(f"python_measure: {e}", file=sys.stderr)
        return 1
    finally:
        sim.terminate()
        sim.wait()

    c_median = statistics.median(c_times) / 1e6
    py_median = statistics.median(py_times) / 1e6
    ratio = py_median / c_median
    print("| Side | Baud | Operation | Runs | Median | C median | Ratio | Missed |")
    print("|---|---:|---|---:|---:|---:|---:|---|")
    print(
        f"| Python (ctypes) | {args.baud} | measure | {len(py_times)} | {py_median:.3f} ms | {c_median:.3f} ms "
        f"| {ratio:.4f} | {'-' if ratio <= GOAL else 'time'} |"
    )
    print()
    print(
        f"Python adds {(py_median - c_median) * 1e3:.1f} us to a median measure "
        f"(goal: ratio {GOAL} or less); the C side is nemlo_measure_loop against the same simulator."
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
