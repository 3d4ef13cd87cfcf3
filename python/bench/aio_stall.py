#!/usr/bin/env python3
"""How long the event loop stalls while nemlo.aio streams, against a blocking call in a coroutine.

    NEMLO_BUILD_DIR=build/default python3 python/bench/aio_stall.py [SECONDS] [--runs N]

Starts nemlo-sim (wire time at 115200 baud, a result every millisecond) and
runs a ticker task that sleeps 0.5 ms at a time and notes how late each wake
is. Each run measures, for SECONDS each:

- an idle loop, a control: nothing but the ticker, so its lateness is the
  sleep's own granularity (the selector waits in whole milliseconds, rounded
  up, so a 0.5 ms sleep usually ends 0.5-0.6 ms late) and the machine's
  scheduling;
- a loop that a thread wakes every millisecond, the other control: the
  wakes a stream's results bring, without the library. A wake re-arms the
  selector with what is left of the ticker's sleep, rounded up to 1 ms, so
  a tick can end up to 1 ms late with nothing holding the loop, and later
  still when the machine is slow to schedule the loop's thread;
- the stream, from before ``async with conn.stream()`` (the start and the
  connection's first read included) to after its stop: the longest stall,
  the ticks later than 1 ms and when they came after the stream's start,
  and the first 100 ms apart.

Each part also gives the loop's busy stretches, from one wait in its selector
to the next (its callbacks, and any wait for the GIL or a lock within them):
what holds the loop up, apart from its thread's being late to run after a
wait; the garbage collections meanwhile; how much CPU the loop's thread used (the ticker's share included), and
for the stream how much its workers used a value. Each run opens a
connection of its own, so its stream starts as a program's first would. The
last run ends with a coroutine calling the blocking measure() directly (what
nemlo.aio is for).
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import os
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "src"))

import nemlo  # noqa: E402
import nemlo.aio  # noqa: E402

BUILD = Path(os.environ.get("NEMLO_BUILD_DIR", HERE.parent.parent / "build" / "default")).resolve()
LIBRARY = BUILD / "src" / "libnemlo.so.1"
SIMULATOR = BUILD / "tools" / "nemlo-sim" / "nemlo-sim"
TICK = 0.0005
LATE = 0.001
START_WINDOW = 0.1
BUSY = 0.0002


class Ticks:
    """The ticker's wakes: when each came (perf_counter) and how late. Floats only, so no garbage to collect."""

    def __init__(self) -> None:
        self.at: List[float] = []
        self.late: List[float] = []
        self.done = asyncio.Event()
        #: CPU seconds the loop's thread used meanwhile (the ticker's own share included).
        self.loop_cpu = 0.0
        #: The loop's stretches between two waits in its selector: its own
        #: work (callbacks, and the waits for the GIL or a lock within them).
        self.busy: List[float] = []
        self.longest_busy = 0.0
        self._selected: Optional[float] = None
        #: How long each garbage collection took, in any thread.
        self.collections: List[float] = []
        self._collection: Optional[float] = None

    def clear(self) -> None:
        self.at.clear()
        self.late.clear()
        self.busy.clear()
        self.longest_busy = 0.0
        self._selected = None
        self.collections.clear()

    def _watch(self, select: Callable[..., Any]) -> Callable[..., Any]:
        def watched(timeout: Optional[float] = None) -> Any:
            now = time.perf_counter()
            if self._selected is not None:
                stretch = now - self._selected
                self.longest_busy = max(self.longest_busy, stretch)
                if stretch > BUSY:
                    self.busy.append(stretch)
            try:
                return select(timeout)
            finally:
                self._selected = time.perf_counter()

        return watched

    def _collecting(self, phase: str, info: Dict[str, int]) -> None:
        if phase == "start":
            self._collection = time.perf_counter()
        elif self._collection is not None:
            self.collections.append(time.perf_counter() - self._collection)
            self._collection = None

    async def run(self) -> None:
        selector = getattr(asyncio.get_running_loop(), "_selector")
        selector.select = self._watch(type(selector).select.__get__(selector))
        gc.callbacks.append(self._collecting)
        try:
            while not self.done.is_set():
                before = time.perf_counter()
                await asyncio.sleep(TICK)
                now = time.perf_counter()
                self.at.append(now)
                self.late.append(now - before - TICK)
        finally:
            del selector.select
            gc.callbacks.remove(self._collecting)


def busy(ticks: Ticks) -> str:
    over = sum(1 for stretch in ticks.busy if stretch > LATE)
    return (f"loop busy at a stretch {ticks.longest_busy * 1000:.2f} ms at most, {len(ticks.busy)} stretches over "
            f"{BUSY * 1000:.1f} ms, {over} over 1 ms; {len(ticks.collections)} garbage collections"
            + (f" ({max(ticks.collections) * 1000:.2f} ms at most)" if ticks.collections else ""))


def summary(lateness: List[float]) -> str:
    if not lateness:
        return "no wakes"
    ordered = sorted(lateness)
    p99 = ordered[int(len(ordered) * 0.99)]
    over = sum(1 for late in lateness if late > LATE)
    return (
        f"{len(lateness)} wakes, longest stall {ordered[-1] * 1000:.2f} ms, {over} over 1 ms, "
        f"99% within {p99 * 1000:.2f} ms, median {statistics.median(lateness) * 1000:.3f} ms"
    )


def cpu_share(loop_cpu: float, seconds: float) -> str:
    return f"loop's thread used {loop_cpu / seconds * 1000:.0f} ms CPU a second"


def cpu(threads: List[threading.Thread]) -> float:
    """CPU seconds the threads have used."""
    return sum(time.clock_gettime(time.pthread_getcpuclockid(t.ident)) for t in threads if t.ident is not None)


async def idle(seconds: float) -> Ticks:
    ticks = Ticks()
    task = asyncio.create_task(ticks.run())
    await asyncio.sleep(0.2)
    ticks.clear()
    loop_cpu = time.thread_time()
    await asyncio.sleep(seconds)
    ticks.loop_cpu = time.thread_time() - loop_cpu
    ticks.done.set()
    await task
    return ticks


def _nothing() -> None:
    pass


async def woken(seconds: float) -> Ticks:
    # What a stream's results do to the loop, without the library: a thread
    # wakes it every millisecond. Each wake re-arms the selector with what is
    # left of the ticker's sleep, rounded up to a whole millisecond.
    loop = asyncio.get_running_loop()
    stop = threading.Event()

    def waker() -> None:
        while not stop.wait(0.001):
            loop.call_soon_threadsafe(_nothing)

    thread = threading.Thread(target=waker, name="waker")
    thread.start()
    try:
        return await idle(seconds)
    finally:
        stop.set()
        thread.join()


async def stream(conn: nemlo.aio.Connection, seconds: float) -> None:
    ticks = Ticks()
    task = asyncio.create_task(ticks.run())
    await asyncio.sleep(0.2)
    ticks.clear()
    count = 0
    workers = list(conn._executor._threads)
    loop_cpu, workers_cpu = time.thread_time(), cpu(workers)
    began = time.perf_counter()
    until = time.monotonic() + seconds
    async with conn.stream() as values:
        async for _ in values:
            count += 1
            if time.monotonic() >= until:
                break
    ended = time.perf_counter()
    loop_cpu, workers_cpu = time.thread_time() - loop_cpu, cpu(workers) - workers_cpu
    ticks.done.set()
    await task
    wall = ended - began
    print(f"  async for over the stream: {summary(ticks.late)}")
    print(f"    {busy(ticks)}; {cpu_share(loop_cpu, wall)}; {count / wall:.0f} values/s, "
          f"{workers_cpu / max(count, 1) * 1e6:.0f} us CPU a value in the workers")
    early = [late for at, late in zip(ticks.at, ticks.late) if at - began < START_WINDOW]
    print(f"    its first {START_WINDOW * 1000:.0f} ms (start, first reads): {summary(early)}")
    where = [
        f"{late * 1000:.2f} ms at +{(at - began) * 1000:.0f} ms"
        for at, late in zip(ticks.at, ticks.late)
        if late > LATE
    ]
    after = (ended - began) * 1000
    print(f"    later than 1 ms: {', '.join(where) or 'none'} (stream left at +{after:.0f} ms)")


async def blocking_measure(conn: nemlo.aio.Connection) -> None:
    ticks = Ticks()
    task = asyncio.create_task(ticks.run())
    await asyncio.sleep(0.2)
    ticks.clear()
    for _ in range(20):
        conn.blocking.measure()  # the blocking call, on the loop
        await asyncio.sleep(0.01)
    ticks.done.set()
    await task
    print(f"blocking measure() in a coroutine: {summary(ticks.late)}")
    print(f"    {busy(ticks)}; 20 measurements")


async def main(seconds: float, runs: int, port: str) -> None:
    print(f"{sys.executable} {sys.version.split()[0]}, {seconds:g} s a part, {os.cpu_count()} CPUs, "
          f"load {os.getloadavg()[0]:.1f}")
    for run in range(1, runs + 1):
        # A connection of its own each run: its first stream starts as a program's would.
        async with nemlo.aio.open_serial(port, 115200, library=LIBRARY) as conn:
            print(f"run {run}:")
            ticks = await idle(seconds)
            print(f"  idle loop (control, nothing else running): {summary(ticks.late)}")
            print(f"    {busy(ticks)}; {cpu_share(ticks.loop_cpu, seconds)}")
            ticks = await woken(seconds)
            print(f"  loop woken every 1 ms by a thread (control, no library): {summary(ticks.late)}")
            print(f"    {busy(ticks)}; {cpu_share(ticks.loop_cpu, seconds)}")
            await stream(conn, seconds)
            if run == runs:
                await blocking_measure(conn)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("seconds", nargs="?", type=float, default=3.0, help="seconds for each part (3)")
    parser.add_argument("--runs", type=int, default=1, help="idle and stream parts to run (1)")
    arguments = parser.parse_args()
    sim = subprocess.Popen([str(SIMULATOR), "--baud", "115200", "--stream-interval-ms", "1"],
                           stdout=subprocess.PIPE, text=True)
    try:
        assert sim.stdout is not None
        asyncio.run(main(arguments.seconds, arguments.runs, sim.stdout.readline().strip()))
    finally:
        sim.terminate()
        sim.wait()
