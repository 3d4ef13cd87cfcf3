"""While a stream runs on a connection, nothing else may read from it: the replies would be stream results."""

from __future__ import annotations

import threading

import pytest

import nemlo
from conftest import open_family

START, STOP, MEASURE = b"\x01\x87", b"\x01\x88", b"\x01\x86"

# Every operation but the stream's own, and a second stream.
OTHERS = [
    ("hello", lambda c: c.hello()),
    ("measure", lambda c: c.measure()),
    ("lock result", lambda c: c.lock_result()),
    ("read parameters", lambda c: c.read_parameters(0, 2)),
    ("write parameters", lambda c: c.write_parameters(0, b"\x01")),
    ("read parameter", lambda c: c.read_parameter_code(0x0100)),
    ("write parameter", lambda c: c.write_parameter_code(0x0100, 1)),
    ("save to flash", lambda c: c.save_to_flash()),
    ("restore from flash", lambda c: c.restore_from_flash()),
    ("raw", lambda c: c.raw(b"\x01\x86", 4)),
    ("measure", lambda c: c.sensor(2).measure()),
    ("stream", lambda c: c.stream(address=2)),
]


@pytest.mark.parametrize("family", ["serial", "usb"])
def test_other_operations_are_refused_while_a_stream_runs(family, simulator, usb_double):
    sim = simulator("--value", "12345", "--stream-interval-ms", "5")
    with open_family(family, sim, usb_double) as conn:
        idle = conn.stream(count=1)  # made before: refused when it would start
        with conn.stream() as values:
            next(values)
            for operation, call in OTHERS:
                with pytest.raises(nemlo.StreamOpen) as caught:
                    call(conn)
                error = caught.value
                assert isinstance(error, nemlo.NemloError) and error.operation == operation
                assert str(error) == f"{operation}: stream open on {error.port}: stop it first"
            with pytest.raises(nemlo.StreamOpen):
                next(idle)
            assert not idle.running
            assert values.running and next(values) == 12345
            assert "streaming" in repr(conn)
        # Straight after the stop: its frame must reach the sensor before the
        # measure's purge (the library drains it first).
        assert conn.measure() == 12345
        assert next(idle) == 12345
    frames = sim.wait_for(lambda f: f.count(STOP) == 2)
    # Nothing of the refused operations reached the sensor.
    assert frames == [START, STOP, MEASURE, START, STOP]


def test_another_thread_is_refused_while_a_stream_runs(simulator):
    sim = simulator("--value", "12345", "--stream-interval-ms", "5")
    outcome = []
    with open_family("serial", sim, None) as conn:
        with conn.stream() as values:
            next(values)

            def other() -> None:
                try:
                    outcome.append(conn.hello().word1)
                except nemlo.StreamOpen as e:
                    outcome.append(e)

            worker = threading.Thread(target=other)
            worker.start()
            for _ in range(5):
                next(values)
            worker.join(10)
        assert len(outcome) == 1 and isinstance(outcome[0], nemlo.StreamOpen)
        sim.wait_for_frame(STOP)
        assert conn.hello().to_bytes()  # a real hello once the stream is over
    assert sim.wait_for(lambda f: len(f) >= 3) == [START, STOP, b"\x01\x81"]


def test_two_threads_iterating_one_stream_both_end(simulator):
    sim = simulator("--value", "777", "--stream-interval-ms", "2")
    total = 40
    got = {0: [], 1: []}
    errors = []
    with open_family("serial", sim, None) as conn:
        values = conn.stream(count=total)
        barrier = threading.Barrier(2)

        def read(i: int) -> None:
            barrier.wait()
            try:
                for value in values:
                    got[i].append(value)
            except BaseException as e:  # noqa: B902 - any failure is the finding
                errors.append(e)

        threads = [threading.Thread(target=read, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        assert not any(t.is_alive() for t in threads)
        assert errors == [] and len(got[0]) + len(got[1]) == total
        assert set(got[0] + got[1]) == {777} and not values.running
        sim.wait_for_frame(STOP)
        assert conn.measure() == 777
    assert sim.wait_for(lambda f: MEASURE in f) == [START, STOP, MEASURE]


def test_a_break_in_one_thread_ends_the_other(simulator):
    sim = simulator("--stream-interval-ms", "2")
    ended = threading.Event()
    with open_family("serial", sim, None) as conn:
        values = conn.stream()
        next(values)

        def read() -> None:
            for _ in values:
                pass
            ended.set()

        worker = threading.Thread(target=read)
        worker.start()
        values.stop()
        worker.join(10)
        assert ended.is_set()
    assert sim.wait_for(lambda f: STOP in f) == [START, STOP]
