#!/usr/bin/env python3
"""How long the event loop stalls while nemlo.aio streams, against a blocking call in a coroutine.

    NEMLO_BUILD_DIR=build/default python3 python/bench/aio_stall.py [SECONDS]

Starts nemlo-sim (wire time at 115200 baud, a result every millisecond),
runs a ticker task that sleeps 0.5 ms at a time and notes how late each wake
is, and reports the longest and the 99th percentile lateness: first on an
idle loop (the sleep's own granularity, to subtract), then while
`async for` reads the stream, then while a coroutine calls the blocking
measure() directly (what nemlo.aio is for).
"""

from __future__ import annotations

import asyncio
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "src"))

import nemlo  # noqa: E402
import nemlo.aio  # noqa: E402

BUILD = Path(os.environ.get("NEMLO_BUILD_DIR", HERE.parent.parent / "build" / "default")).resolve()
LIBRARY = BUILD / "src" / "libnemlo.so.1"
SIMULATOR = BUILD / "tools" / "nemlo-sim" / "nemlo-sim"
TICK = 0.0005


async def ticker(lateness: list, done: asyncio.Event) -> None:
    while not done.is_set():
        before = time.perf_counter()
        await asyncio.sleep(TICK)
        lateness.append(time.perf_counter() - before - TICK)


def report(what: str, lateness: list, extra: str) -> None:
    ordered = sorted(lateness)
    p99 = ordered[int(len(ordered) * 0.99)] if ordered else 0.0
    over = sum(1 for late in lateness if late > 0.001)
    print(f"{what}: {len(lateness)} wakes, longest stall {max(lateness) * 1000:.2f} ms, "
          f"99% within {p99 * 1000:.2f} ms, median {statistics.median(lateness) * 1000:.3f} ms, "
          f"{over} over 1 ms; {extra}")


async def main(seconds: float, port: str) -> None:
    async with nemlo.aio.open_serial(port, 115200, library=LIBRARY) as conn:
        lateness: list = []
        done = asyncio.Event()
        task = asyncio.create_task(ticker(lateness, done))
        await asyncio.sleep(0.2)
        lateness.clear()
        await asyncio.sleep(seconds)
        idle = list(lateness)
        report("idle loop (the sleep's own granularity)", idle, "nothing else running")
        lateness.clear()
        count = 0
        until = time.monotonic() + seconds
        async with conn.stream() as values:
            async for _ in values:
                count += 1
                if time.monotonic() >= until:
                    break
        done.set()
        await task
        report("async for over the stream", lateness, f"{count / seconds:.0f} values/s")

        lateness = []
        done = asyncio.Event()
        task = asyncio.create_task(ticker(lateness, done))
        await asyncio.sleep(0.2)
        lateness.clear()
        for _ in range(20):
            conn.blocking.measure()  # the blocking call, on the loop
            await asyncio.sleep(0.01)
        done.set()
        await task
        report("blocking measure() in a coroutine", lateness, "20 measurements")


if __name__ == "__main__":
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
    sim = subprocess.Popen([str(SIMULATOR), "--baud", "115200", "--stream-interval-ms", "1"],
                           stdout=subprocess.PIPE, text=True)
    try:
        assert sim.stdout is not None
        asyncio.run(main(seconds, sim.stdout.readline().strip()))
    finally:
        sim.terminate()
        sim.wait()
