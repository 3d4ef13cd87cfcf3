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


# A sensor streaming as fast as it can at 115200 baud, with the wire's time:
# a stop lands while a result is on its way, and its tail must never become
# the next reply.
FAST = ("--baud", "115200", "--stream-interval-ms", "1", "--waveform", "sawtooth")
HELLO = nemlo.Hello(byte0=0x4E, byte1=0x01, word0=0x0102, word1=0x3039, word2=0x0010)


def sawtooth(value: int) -> bool:
    # The simulator's sawtooth: 0x1000 on, 0x10 a sample, 256 samples a cycle.
    return 0x1000 <= value <= 0x1FF0 and value % 0x10 == 0


def one_sawtooth(values: list) -> bool:
    return all(map(sawtooth, values)) and all((b - a) % 0x1000 == 0x10 for a, b in zip(values, values[1:]))


@pytest.mark.parametrize("family", ["serial", "usb"])
@pytest.mark.parametrize(
    "ending", [exhaust, break_in_with, break_without_with, exception_in_with, close_connection_mid_stream]
)
def test_stop_is_sent(ending, family, simulator, usb_double):
    sim = simulator(*FAST)
    with open_family(family, sim, usb_double) as conn:
        ending(conn)
        assert ends_with_stop(sim).count(STOP) == 1
        if not conn.closed:
            # The stream is over: exchanges work again, with their own replies.
            assert sawtooth(conn.measure())


@pytest.mark.parametrize("family", ["serial", "usb"])
def test_no_wrong_values_after_a_stop(family, simulator, usb_double):
    sim = simulator(*FAST)
    with open_family(family, sim, usb_double) as conn:
        conn.write_parameters(0x10, b"\x12\x34")
        checks = [
            lambda: conn.hello() == HELLO,
            lambda: sawtooth(conn.measure()),
            lambda: conn.read_parameters(0x10, 2) == b"\x12\x34",
            lambda: one_sawtooth(list(conn.stream(count=5))),
        ]
        wrong = []
        for round in range(24):
            # Left at any moment: after some values, by break or by count.
            with conn.stream(count=1 + round % 5) as values:
                for i, value in enumerate(values):
                    if i == round % 3:
                        break
            if not checks[round % len(checks)]():
                wrong.append(round)
        assert wrong == []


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
