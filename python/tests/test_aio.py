"""nemlo.aio: the operations as coroutines, streams with async for, the loop never held up, the same stops."""

from __future__ import annotations

import asyncio
import concurrent.futures
import gc
import subprocess
import sys
import threading

import pytest

import nemlo
import nemlo.aio
from conftest import LIBRARY, child_env, open_family

START, STOP = b"\x05\x87", b"\x05\x88"


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 60))


async def cancel_a_reading_task(conn):
    """A task that reads a stream, cancelled once it has had a value."""
    first = asyncio.Event()

    async def reader():
        async for _ in conn.stream():
            first.set()

    task = asyncio.create_task(reader())
    await first.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


def test_operations_and_a_stream(simulator):
    sim = simulator("--value", "4660", "--address", "5", "--stream-interval-ms", "2")

    async def main():
        async with nemlo.aio.open_serial(sim.port, 115200, library=LIBRARY) as conn:
            sensor = conn.sensor(5)
            hello = await sensor.hello()
            value = await sensor.measure()
            await sensor.write_parameters(0x10, b"\x12\x34")
            parameters = await sensor.read_parameters(0x10, 2)
            async with sensor.stream(count=3) as values:
                streamed = [v async for v in values]
            async with sensor.stream(count=2, timestamps=True) as stamped:
                results = [r async for r in stamped]
        return conn, hello, value, parameters, streamed, results

    conn, hello, value, parameters, streamed, results = run(main())
    assert conn.closed and isinstance(hello, nemlo.Hello) and value == 4660 and parameters == b"\x12\x34"
    assert streamed == [4660] * 3
    assert [r.value for r in results] == [4660, 4660] and results[0].time < results[1].time
    frames = sim.wait_for(lambda f: f.count(STOP) == 2)
    assert frames[-4:] == [START, STOP, START, STOP]


def test_await_open_and_the_same_errors(simulator):
    sim = simulator("--silent")

    async def main():
        conn = await nemlo.aio.open_serial(sim.port, 115200, library=LIBRARY)
        try:
            with pytest.raises(nemlo.NoReply):
                await conn.measure()
            async with conn.stream(silence=0.5) as values:
                with pytest.raises(nemlo.NoReply):
                    await values.__anext__()
            values = conn.stream()
            await values.start()
            with pytest.raises(nemlo.StreamOpen):
                await conn.hello()
            await values.stop()
        finally:
            await conn.close()
        with pytest.raises(nemlo.ConnectionClosed):
            await conn.measure()
        with pytest.raises(nemlo.OpenFailed):
            await nemlo.aio.open_serial(sim.port + "-none", library=LIBRARY)

    run(main())


def test_the_loop_runs_while_a_call_waits(simulator):
    # A silent sensor keeps a measurement for 330 ms and more: other tasks go on meanwhile.
    sim = simulator("--silent")

    async def main():
        ticks = 0
        done = asyncio.Event()

        async def ticker():
            nonlocal ticks
            while not done.is_set():
                ticks += 1
                await asyncio.sleep(0.01)

        async with nemlo.aio.open_serial(sim.port, 115200, library=LIBRARY) as conn:
            task = asyncio.create_task(ticker())
            with pytest.raises(nemlo.NoReply):
                await conn.measure()
            done.set()
            await task
        return ticks

    assert run(main()) >= 5


@pytest.mark.parametrize("family", ["serial", "usb"])
@pytest.mark.parametrize("ending", ["break", "cancel", "close"])
def test_a_stream_always_ends_with_stop(ending, family, simulator, usb_double):
    sim = simulator("--stream-interval-ms", "2")
    blocking = open_family(family, sim, usb_double)

    async def main():
        conn = nemlo.aio.Connection(blocking)
        if ending == "break":
            async for _ in conn.stream():
                break
            gc.collect()
        elif ending == "cancel":
            await cancel_a_reading_task(conn)
        else:
            values = conn.stream()
            await values.__anext__()
            await conn.close()
            assert not values.running
        sim.wait_for(lambda f: b"\x01\x88" in f)
        if not conn.closed:
            assert isinstance(await conn.measure(), int)  # exchanges work again
            await conn.close()

    run(main())
    frames = sim.frames
    assert frames[:2] == [b"\x01\x87", b"\x01\x88"] and frames.count(b"\x01\x88") == 1


def test_no_thread_starts_on_the_loop_once_open(simulator, monkeypatch):
    # Starting a thread holds its caller up: the connection's workers start
    # while it opens, in the opening's own thread, never on the loop.
    sim = simulator("--stream-interval-ms", "1")
    started = []
    start = threading.Thread.start

    def recording_start(thread):
        started.append((thread.name, threading.current_thread() is threading.main_thread()))
        start(thread)

    monkeypatch.setattr(threading.Thread, "start", recording_start)

    async def main():
        async with nemlo.aio.open_serial(sim.port, 115200, library=LIBRARY) as conn:
            workers = [name for name, _ in started if name.startswith("nemlo")]
            assert len(workers) == nemlo.aio._WORKERS and not any(on_loop for name, on_loop in started if name in workers)
            started.clear()
            for _ in range(3):  # values come as fast as the workers turn over
                async with conn.stream(count=50) as values:
                    assert len([v async for v in values]) == 50
                async with conn.stream() as values:
                    async for _ in values:
                        break
            await cancel_a_reading_task(conn)
            sim.wait_for(lambda f: f.count(b"\x01\x88") == 7)
            assert isinstance(await conn.measure(), int)
        assert started == []

    run(main())
    direct = nemlo.aio.Connection(nemlo.open_serial(sim.port, 115200, library=LIBRARY))
    assert len([name for name, _ in started if name.startswith("nemlo")]) == nemlo.aio._WORKERS
    started.clear()

    async def stream_on(conn):
        async with conn.stream(count=20) as values:
            assert len([v async for v in values]) == 20
        await conn.close()

    run(stream_on(direct))
    assert started == []


def test_a_pool_short_of_workers_still_serves(simulator, monkeypatch):
    # Workers that cannot all start while the connection opens start later, as calls need them.
    sim = simulator("--value", "77", "--stream-interval-ms", "2")
    pool = concurrent.futures.ThreadPoolExecutor

    def one_worker(*args, **kwargs):
        kwargs.pop("max_workers", None)
        return pool(1, **kwargs)

    monkeypatch.setattr(concurrent.futures, "ThreadPoolExecutor", one_worker)
    monkeypatch.setattr(nemlo.aio, "_WORKERS_START_S", 0.1)

    async def main():
        async with nemlo.aio.open_serial(sim.port, 115200, library=LIBRARY) as conn:
            async with conn.stream(count=3) as values:
                streamed = [v async for v in values]
            return streamed, await conn.measure()

    assert run(main()) == ([77] * 3, 77)


FIRST_READS = """
import asyncio, sys
import nemlo.aio

async def main():
    async with nemlo.aio.open_serial(sys.argv[1], 115200, library=sys.argv[2]) as conn:
        before = set(sys.modules)
        async with conn.stream(count=3, timestamps=True) as values:
            [v async for v in values]
        print(sorted(set(sys.modules) - before))

asyncio.run(main())
"""


def test_a_streams_first_reads_import_nothing(simulator):
    # A module loaded in a worker holds the event loop up while it loads: a
    # fresh interpreter's stream has everything it needs once the package is in.
    sim = simulator("--stream-interval-ms", "2")
    done = subprocess.run(
        [sys.executable, "-c", FIRST_READS, sim.port, str(LIBRARY)],
        capture_output=True, text=True, env=child_env(), timeout=60,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"
