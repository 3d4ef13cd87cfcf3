"""The simulator's faults raise the right errors, after the library's own time-outs."""

from __future__ import annotations

import errno
import time

import pytest

import nemlo
from conftest import open_family

# (family, simulator fault, operation, expected error, at least this long in seconds: the time-outs)
# Serial: a measure waits 300 ms for its 4 bytes after 20 ms of pacing and 10 ms;
# a hello 900 ms for 16 bytes. USB: a measure reads twice, 1.2 s each.
CASES = [
    ("serial", ["--silent"], "measure", nemlo.NoReply, 0.33),
    ("serial", ["--silent"], "hello", nemlo.NoReply, 0.92),
    ("usb", ["--silent"], "measure", nemlo.NoReply, 2.4),
    ("serial", ["--silent"], "save_to_flash", nemlo.NoReply, 0.2),
    ("serial", ["--silent"], "stream", nemlo.NoReply, 0.3),
    ("usb", ["--silent"], "stream", nemlo.NoReply, 1.2),
    ("serial", ["--garbage"], "save_to_flash", nemlo.NoReply, 0.0),
    ("usb", ["--garbage"], "restore_from_flash", nemlo.NoReply, 0.0),
    ("serial", ["--truncate-replies", "3"], "measure", nemlo.NoReply, 0.0),
    ("usb", ["--truncate-replies", "3"], "measure", nemlo.NoReply, 0.0),
    ("serial", ["--truncate-replies", "15"], "hello", nemlo.NoReply, 0.0),
    ("serial", ["--truncate-replies", "1"], "read_parameters", nemlo.NoReply, 0.0),
    # A serial line that hung up says so; USB cannot tell.
    ("serial", ["--hang-up-after", "2"], "measure", nemlo.HungUp, 0.0),
    ("usb", ["--hang-up-after", "2"], "measure", nemlo.NoReply, 0.0),
]


def run(conn: nemlo.Connection, operation: str) -> object:
    if operation == "read_parameters":
        return conn.read_parameters(0, 2)
    if operation == "stream":
        with conn.stream() as values:
            return next(values)
    return getattr(conn, operation)()


@pytest.mark.parametrize("family,fault,operation,error,at_least", CASES)
def test_fault_raises(family, fault, operation, error, at_least, simulator, usb_double):
    sim = simulator(*fault)
    with open_family(family, sim, usb_double) as conn:
        start = time.monotonic()
        with pytest.raises(error) as caught:
            run(conn, operation)
        elapsed = time.monotonic() - start
    assert type(caught.value) is error
    assert elapsed >= at_least
    assert caught.value.port == (sim.port if family == "serial" else "USB 'Nemlo Sensor'")
    assert caught.value.address == 1
    assert operation.replace("_", " ").split()[0] in caught.value.operation


def test_garbage_decodes_to_wrong_values(simulator):
    # Only a reply's length and a flash acknowledgement are checked: garbage of
    # the right length decodes, wrongly.
    sim = simulator("--value", "4660", "--garbage")
    with open_family("serial", sim, None) as conn:
        assert conn.measure() != 4660


def test_usb_measure_retries_a_truncated_reply_once(simulator, usb_double):
    sim = simulator("--truncate-replies", "3")
    with open_family("usb", sim, usb_double) as conn:
        with pytest.raises(nemlo.NoReply):
            conn.measure()
    assert sim.wait_for(lambda f: len(f) >= 2) == [b"\x01\x86", b"\x01\x86"]


def test_after_a_hang_up_every_exchange_says_so(simulator):
    sim = simulator("--hang-up-after", "2")
    with open_family("serial", sim, None) as conn:
        with pytest.raises(nemlo.HungUp):
            conn.measure()
        for call in (
            conn.lock_result,
            lambda: conn.write_parameters(0, b"\x01"),
            lambda: conn.read_parameters(0, 1),
            lambda: conn.stream().start(),
            lambda: conn.raw(b"\x01\x86", 4),
        ):
            with pytest.raises(nemlo.HungUp) as caught:
                call()
            # An OSError with the system's errno, as pyserial's errors are; not a
            # ValueError, which a loop skipping unparsable values would swallow.
            assert isinstance(caught.value, OSError) and isinstance(caught.value, nemlo.NemloError)
            assert not isinstance(caught.value, ValueError)
            assert caught.value.errno == errno.EIO and caught.value.filename == sim.port
            assert caught.value.port == sim.port and "hung up" in str(caught.value)
        assert not conn.closed
