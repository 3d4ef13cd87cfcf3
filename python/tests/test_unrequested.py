"""A sensor that sends what nobody asked for: left streaming by a program that ended, or replying late.

A connection's first request, and every request after a failed or short
exchange, must find the line quiet, or fail saying what is going on and how to
stop it; a program that ends with a stream running stops it on its way out.
"""

from __future__ import annotations

import signal
import subprocess
import sys
import textwrap

import pytest

import nemlo
from conftest import LIBRARY, child_env, open_family

START, STOP = b"\x01\x87", b"\x01\x88"
# The simulator's default hello record.
HELLO = nemlo.Hello(byte0=0x4E, byte1=0x01, word0=0x0102, word1=0x3039, word2=0x0010)

# A program that streams until it is told to end, in one of the ways programs end.
STREAMING = textwrap.dedent(
    """
    import signal, sys, threading, time
    import nemlo

    conn = nemlo.open_serial(sys.argv[1], 115200)
    how = sys.argv[2]

    def acquire():
        for value in conn.stream(silence=600):
            pass

    if how == "daemon thread":
        # The acquisition runs in a daemon thread; the main thread just returns.
        threading.Thread(target=acquire, daemon=True).start()
        time.sleep(0.5)
        print("main returns", flush=True)
    else:
        threading.Thread(target=lambda: (time.sleep(0.5), print("streaming", flush=True)), daemon=True).start()
        acquire()
    """
)


def run_streaming_program(sim, how: str) -> subprocess.CompletedProcess:
    child = subprocess.Popen(
        [sys.executable, "-c", STREAMING, sim.port, how],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=child_env(),
    )
    try:
        assert child.stdout is not None
        line = child.stdout.readline()
        assert line in ("main returns\n", "streaming\n"), child.stderr.read() if child.stderr else ""
        sim.wait_for(lambda f: START in f)
        if how == "SIGTERM":
            child.send_signal(signal.SIGTERM)
        out, err = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    return subprocess.CompletedProcess(child.args, child.returncode, line + out, err)


def test_a_daemon_acquisition_thread_is_stopped_when_the_main_thread_returns(simulator):
    sim = simulator("--baud", "115200", "--stream-interval-ms", "1")
    done = run_streaming_program(sim, "daemon thread")
    assert done.returncode == 0, done.stderr
    assert sim.wait_for(lambda f: STOP in f) == [START, STOP]
    with nemlo.open_serial(sim.port, 115200, library=LIBRARY) as conn:
        assert conn.hello() == HELLO


def test_a_sensor_left_streaming_is_refused_until_stopped(simulator):
    sim = simulator("--baud", "115200", "--stream-interval-ms", "1")
    done = run_streaming_program(sim, "SIGTERM")
    assert done.returncode == -signal.SIGTERM
    # Killed by a signal with no handler: nothing could send a stop.
    assert STOP not in sim.frames
    with nemlo.open_serial(sim.port, 115200, library=LIBRARY) as conn:
        sensor = conn.sensor(1)
        for attempt in range(2):  # the connection stays in doubt until the line is quiet
            with pytest.raises(nemlo.Unrequested) as caught:
                sensor.hello()
            error = caught.value
            assert isinstance(error, nemlo.LineError) and isinstance(error, OSError)
            assert (error.operation, error.port, error.address) == ("hello", sim.port, 1)
            assert "sensor 1 is sending unrequested data (still streaming?)" in str(error)
            assert "conn.sensor(1).stop_stream()" in str(error) and f"nemlo {sim.port} stop" in str(error)
            assert error.dropped > 0
        # No hello went out while the line was busy.
        assert b"\x01\x81" not in sim.frames
        sensor.stop_stream()
        assert sensor.hello() == HELLO
        assert sensor.measure() >= 0
    frames = sim.wait_for(lambda f: b"\x01\x86" in f)
    assert frames[-3:] == [STOP, b"\x01\x81", b"\x01\x86"]


def test_stop_stream_on_a_quiet_sensor_is_harmless(simulator):
    sim = simulator("--baud", "115200", "--value", "4660")
    with nemlo.open_serial(sim.port, 115200, library=LIBRARY) as conn:
        conn.sensor(1).stop_stream()
        assert conn.measure() == 4660
    assert sim.wait_for(lambda f: len(f) >= 2) == [STOP, b"\x01\x86"]


def test_stop_stream_stops_the_connections_own_stream(simulator):
    sim = simulator("--baud", "115200", "--stream-interval-ms", "2", "--value", "4660")
    with nemlo.open_serial(sim.port, 115200, library=LIBRARY) as conn:
        values = conn.stream()
        next(values)
        conn.sensor(1).stop_stream()
        assert not values.running
        assert conn.measure() == 4660
    assert sim.wait_for(lambda f: b"\x01\x86" in f)[:2] == [START, STOP]


def test_a_late_reply_never_becomes_the_next_one(simulator):
    # Every reply comes after the library stopped waiting for it. Unchecked,
    # the second request would read the first one's reply and succeed.
    sim = simulator("--baud", "115200", "--latency-ms", "360")
    with nemlo.open_serial(sim.port, 115200, library=LIBRARY) as conn:
        for _ in range(3):
            with pytest.raises(nemlo.NoReply):
                conn.measure()


@pytest.mark.parametrize("family", ["serial", "usb"])
def test_a_stream_started_behind_the_packages_back_is_found_at_the_next_open(family, simulator, usb_double):
    sim = simulator("--baud", "115200", "--stream-interval-ms", "1", "--address", "2")
    # Another program's stream: started with a raw request, and closed without a stop.
    with open_family(family, sim, usb_double) as conn:
        conn.raw(b"\x02\x87", 0)
    reopen = (lambda: nemlo.open_usb("Nemlo Sensor", 115200, library=LIBRARY)) if family == "usb" else (
        lambda: nemlo.open_serial(sim.port, 115200, library=LIBRARY))
    with reopen() as conn:
        with pytest.raises(nemlo.Unrequested) as caught:
            conn.measure(address=2)
        assert "sensor 2 is sending unrequested data (still streaming?)" in str(caught.value)
        assert "conn.sensor(2).stop_stream()" in str(caught.value)
        conn.sensor(2).stop_stream()
        assert conn.hello(address=2) == HELLO
    frames = sim.wait_for(lambda f: b"\x02\x81" in f)
    assert frames == [b"\x02\x87", b"\x02\x88", b"\x02\x81"]
