"""A stream always ends with stop on the wire: exhaustion, break, exceptions, failed reads, SIGINT."""

from __future__ import annotations

import gc
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import nemlo
from conftest import child_env, open_family

START, STOP = b"\x01\x87", b"\x01\x88"


def ends_with_stop(sim) -> list:
    frames = sim.wait_for(lambda f: STOP in f)
    assert frames[-2:] == [START, STOP]
    return frames


def exhaust(conn):
    with conn.stream(count=3) as values:
        assert len(list(values)) == 3


def break_in_with(conn):
    with conn.stream() as values:
        for _ in values:
            break


def break_without_with(conn):
    for _ in conn.stream():
        break
    gc.collect()


def exception_in_with(conn):
    with pytest.raises(RuntimeError):
        with conn.stream() as values:
            next(values)
            raise RuntimeError("caller's own failure")


def close_connection_mid_stream(conn):
    values = conn.stream()
    next(values)
    conn.close()
    assert not values.running


@pytest.mark.parametrize("family", ["serial", "usb"])
@pytest.mark.parametrize(
    "ending", [exhaust, break_in_with, break_without_with, exception_in_with, close_connection_mid_stream]
)
def test_stop_is_sent(ending, family, simulator, usb_double):
    sim = simulator("--stream-interval-ms", "2")
    with open_family(family, sim, usb_double) as conn:
        ending(conn)
        assert ends_with_stop(sim).count(STOP) == 1
        if not conn.closed:
            conn.measure()  # the stream is over: exchanges work again


def test_failed_read_sends_stop(simulator):
    sim = simulator("--silent")
    with open_family("serial", sim, None) as conn:
        with pytest.raises(nemlo.NoReply):
            with conn.stream() as values:
                next(values)
    ends_with_stop(sim)


def test_a_slow_sensor_streams_within_the_default_silence(simulator):
    # 0.7 s between results: longer than the library's own stream read waits.
    sim = simulator("--stream-interval-ms", "700", "--value", "321")
    with open_family("serial", sim, None) as conn:
        with conn.stream(count=2) as values:
            assert list(values) == [321, 321]
    ends_with_stop(sim)


@pytest.mark.parametrize("family", ["serial", "usb"])
def test_silence_is_how_long_a_read_waits(family, simulator, usb_double):
    sim = simulator("--silent")
    with open_family(family, sim, usb_double) as conn:
        start = time.monotonic()
        with pytest.raises(nemlo.NoReply) as caught:
            with conn.stream(silence=2.5) as values:
                next(values)
        waited = time.monotonic() - start
    assert caught.value.operation == "stream read" and "2.5 s" in str(caught.value)
    assert 2.5 <= waited < 20
    ends_with_stop(sim)


def test_stream_without_entering_starts_on_first_value(simulator):
    sim = simulator()
    with open_family("serial", sim, None) as conn:
        values = conn.stream(count=1)
        assert not values.running
        assert isinstance(next(values), int)
        with pytest.raises(StopIteration):
            next(values)
        assert not values.running
    ends_with_stop(sim)


CHILD = textwrap.dedent(
    """
    import sys
    import nemlo
    with nemlo.open_serial(sys.argv[1], 115200) as conn:
        with conn.stream() as values:
            for value in values:
                print("value", value, flush=True)
    """
)


def test_sigint_in_a_child_sends_stop(simulator):
    sim = simulator("--stream-interval-ms", "5")
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, sim.port],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=child_env(),
    )
    try:
        assert child.stdout is not None
        for _ in range(5):
            assert child.stdout.readline().startswith("value ")
        sim.wait_for(lambda f: START in f)
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=20)
    finally:
        if child.poll() is None:
            child.kill()
    assert child.returncode != 0 and "KeyboardInterrupt" in err
    assert ends_with_stop(sim) == [START, STOP]
