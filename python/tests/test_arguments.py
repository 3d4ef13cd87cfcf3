"""Bad arguments and closed connections are refused in Python: nothing reaches the sensor or the library."""

from __future__ import annotations

import array
import threading

import numpy

import pytest

import nemlo
from conftest import LIBRARY, double, open_family

BAD_CALLS = [
    (lambda c: c.measure(address=256), ValueError),
    (lambda c: c.measure(address=-1), ValueError),
    (lambda c: c.measure(address="1"), TypeError),
    (lambda c: c.hello(address=True), TypeError),
    (lambda c: c.sensor(300), ValueError),
    (lambda c: c.lock_result(address=1.0), TypeError),
    (lambda c: c.read_parameters(0, 0), ValueError),
    (lambda c: c.read_parameters(0, 256), ValueError),
    (lambda c: c.read_parameters(256, 1), ValueError),
    (lambda c: c.read_parameters(-1, 1), ValueError),
    (lambda c: c.write_parameters(0, b""), ValueError),
    (lambda c: c.write_parameters(0, bytes(256)), ValueError),
    (lambda c: c.write_parameters(0, "text"), TypeError),
    (lambda c: c.write_parameters(0, [1, 256]), ValueError),
    (lambda c: c.write_parameters(0, [1, "2"]), TypeError),
    (lambda c: c.write_parameters(0, [True]), TypeError),
    # A wider array's raw bytes are not its values.
    (lambda c: c.write_parameters(0x10, array.array("i", [1, 2])), TypeError),
    (lambda c: c.write_parameters(0x10, numpy.array([1, 2], dtype=numpy.int32)), TypeError),
    (lambda c: c.write_parameters(0x10, memoryview(bytes(8)).cast("H")), TypeError),
    (lambda c: c.measure(address=numpy.float64(1)), TypeError),
    (lambda c: c.write_parameters(0, 5), TypeError),
    (lambda c: c.write_parameters(256, b"\x01"), ValueError),
    (lambda c: c.read_parameter_code(0x0010), ValueError),  # count 0
    (lambda c: c.read_parameter_code(0x0510), ValueError),  # count 5
    (lambda c: c.read_parameter_code(0x10000), ValueError),
    (lambda c: c.write_parameter_code(0x0110, 256), ValueError),  # does not fit one byte
    (lambda c: c.write_parameter_code(0x0110, -1), ValueError),
    (lambda c: c.write_parameter_code(0x0000, 0), ValueError),
    (lambda c: c.save_to_flash(address=1000), ValueError),
    (lambda c: c.restore_from_flash(address=None), TypeError),
    (lambda c: c.raw("0181", 2), TypeError),
    (lambda c: c.raw(b"\x01\x81", -1), ValueError),
    (lambda c: c.raw(b"\x01\x81", nemlo.MAX_RAW_REPLY + 1), ValueError),
    (lambda c: c.stream(count=-1), ValueError),
    (lambda c: c.stream(address=256), ValueError),
    (lambda c: c.stream(silence=-1), ValueError),
    (lambda c: c.stream(silence="3"), TypeError),
    (lambda c: c.raw(b"\x01\x81", 4000), ValueError),
    (lambda c: nemlo.parameter_code(0, 5), ValueError),
]

OPERATIONS = [
    lambda c: c.hello(),
    lambda c: c.measure(),
    lambda c: c.lock_result(),
    lambda c: c.read_parameters(0, 1),
    lambda c: c.write_parameters(0, b"\x01"),
    lambda c: c.read_parameter_code(0x0100),
    lambda c: c.write_parameter_code(0x0100, 1),
    lambda c: c.save_to_flash(),
    lambda c: c.restore_from_flash(),
    lambda c: c.raw(b"\x01\x86", 4),
    lambda c: next(c.stream()),
    lambda c: c.sensor(2).measure(),
]


@pytest.mark.parametrize("family", ["serial", "usb"])
def test_bad_arguments_send_nothing(family, simulator, usb_double):
    sim = simulator()
    with open_family(family, sim, usb_double) as conn:
        calls_before = double.ftdouble_call_count()
        for call, error in BAD_CALLS:
            with pytest.raises(error):
                call(conn)
        if family == "usb":
            assert double.ftdouble_call_count() == calls_before
        conn.measure()
    # The only request the sensor saw is the good one after them.
    assert sim.wait_for(lambda f: len(f) >= 1) == [b"\x01\x86"]


@pytest.mark.parametrize("family", ["serial", "usb"])
def test_use_after_close_never_reaches_the_library(family, simulator, usb_double):
    sim = simulator()
    conn = open_family(family, sim, usb_double)
    conn.measure()
    conn.close()
    conn.close()
    assert conn.closed and "closed" in repr(conn)
    calls_after_close = double.ftdouble_call_count()
    for operation in OPERATIONS:
        with pytest.raises(nemlo.ConnectionClosed):
            operation(conn)
    # The double records every call, stale handles included: there was none.
    assert double.ftdouble_call_count() == calls_after_close
    assert sim.frames == [b"\x01\x86"]
    with conn:
        pass


def test_open_arguments():
    with pytest.raises(TypeError):
        nemlo.open_serial(3, library=LIBRARY)
    with pytest.raises(ValueError):
        nemlo.open_serial("/dev/ttyS0\0x", library=LIBRARY)
    with pytest.raises(ValueError):
        nemlo.open_serial("/dev/null", 0, library=LIBRARY)
    with pytest.raises(TypeError):
        nemlo.open_usb(b"Nemlo Sensor", library=LIBRARY)


def test_close_waits_for_a_call_in_progress(simulator):
    # hello on a silent sensor holds the connection for about 0.9 s; close()
    # from another thread waits for it instead of pulling the handle away.
    sim = simulator("--silent")
    conn = open_family("serial", sim, None)
    outcome = []

    def hello():
        try:
            conn.hello()
        except nemlo.NoReply as e:
            outcome.append(e)

    worker = threading.Thread(target=hello)
    worker.start()
    sim.wait_for_frame(b"\x01\x81")
    conn.close()
    worker.join()
    assert len(outcome) == 1 and conn.closed
