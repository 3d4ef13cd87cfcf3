"""Values as Python programs pass them, and what the package shows of itself: docstrings, reprs, logging."""

from __future__ import annotations

import array
import inspect
import logging

import numpy
import pytest

import nemlo
from conftest import open_family

# (data as given, the bytes that must reach parameters 0x10 on)
ACCEPTED = [
    (b"\x01\x02", b"\x01\x02"),
    (bytearray(b"\x01\x02"), b"\x01\x02"),
    (memoryview(b"\x00\x01\x02")[1:], b"\x01\x02"),
    (array.array("B", [1, 2]), b"\x01\x02"),
    (numpy.array([1, 2], dtype=numpy.uint8), b"\x01\x02"),
    ([1, 2], b"\x01\x02"),
    ((numpy.int64(1), 2), b"\x01\x02"),
]


def test_parameter_data_as_python_programs_pass_it(simulator):
    sim = simulator("--value", "4660")
    with open_family("serial", sim, None) as conn:
        for data, expected in ACCEPTED:
            conn.write_parameters(0x10, b"\x00\x00")
            conn.write_parameters(numpy.uint8(0x10), data, address=numpy.int32(1))
            assert conn.read_parameters(0x0F, 4) == b"\x00" + expected + b"\x00", data
        assert conn.read_parameter_code(numpy.uint16(0x0210)) == 0x0201
        assert conn.sensor(numpy.int16(1)).measure() == 4660


def test_reprs_name_what_they_are(simulator):
    sim = simulator("--stream-interval-ms", "5")
    with open_family("serial", sim, None) as conn:
        values = conn.sensor(1).stream(count=2)
        assert repr(values) == f"<nemlo.Stream address 1 on {sim.port!r}, not started, 0 of 2 received>"
        next(values)
        assert repr(values) == f"<nemlo.Stream address 1 on {sim.port!r}, running, 1 of 2 received>"
        values.stop()
        assert "stopped" in repr(values)
        assert repr(conn.sensor(3)) == f"<nemlo.Sensor 3 on {sim.port!r}>"
    assert "closed" in repr(conn)
    assert repr(nemlo.Hello(1, 2, 3, 4, 5)) == "Hello(byte0=1, byte1=2, word0=3, word1=4, word2=5)"


PUBLIC = [nemlo.Connection, nemlo.Sensor, nemlo.Stream, nemlo.Hello, nemlo.Library]


@pytest.mark.parametrize("kind", PUBLIC, ids=lambda k: k.__name__)
def test_every_public_method_has_a_docstring(kind):
    missing = [
        name
        for name, member in inspect.getmembers(kind)
        if not name.startswith("_") and (inspect.isfunction(member) or isinstance(member, property))
        and not (member.__doc__ or "").strip()
    ]
    assert missing == []


def test_sensor_has_every_operation_of_the_connection():
    operations = {n for n, m in inspect.getmembers(nemlo.Connection, inspect.isfunction) if not n.startswith("_")}
    assert operations - {"sensor", "close"} <= set(dir(nemlo.Sensor))


def test_the_nemlo_logger_records_calls_and_failures(simulator, caplog):
    sim = simulator("--silent")
    with caplog.at_level(logging.DEBUG, logger="nemlo"):
        with open_family("serial", sim, None) as conn:
            with pytest.raises(nemlo.NoReply) as caught:
                conn.measure(address=7)
    messages = [r.getMessage() for r in caplog.records if r.name == "nemlo"]
    assert messages[0] == f"opened {sim.port} at 115200 baud"
    assert messages[1] == f"measure on {sim.port} (address 7)"
    assert messages[2] == str(caught.value)
    assert messages[-1] == f"closed {sim.port}"


def test_numpy_numbers_for_a_stream(simulator):
    sim = simulator("--value", "4660", "--stream-interval-ms", "2")
    with open_family("serial", sim, None) as conn:
        for silence in (numpy.int32(2), numpy.float32(2.5), numpy.float64(2), numpy.uint8(3)):
            with conn.sensor(numpy.int64(1)).stream(count=numpy.int16(2), silence=silence) as values:
                assert list(values) == [4660, 4660] and type(values.silence) is float
        with pytest.raises(TypeError):
            conn.stream(silence=numpy.bool_(True))


def test_pickling_says_what_to_do_instead(simulator):
    import pickle

    sim = simulator()
    with open_family("serial", sim, None) as conn:
        for thing in (conn, conn.sensor(1), conn.stream()):
            with pytest.raises(TypeError) as caught:
                pickle.dumps(thing)
            assert f"cannot pickle a nemlo {type(thing).__name__}" in str(caught.value)
            assert "pass the port name" in str(caught.value)


def test_an_unclosed_connection_warns_as_an_unclosed_file_does(simulator):
    import gc
    import warnings

    sim = simulator()
    conn = open_family("serial", sim, None)
    described = repr(conn)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del conn
        gc.collect()
    ours = [str(w.message) for w in caught if w.category is ResourceWarning and "nemlo" in str(w.message)]
    assert ours == [f"unclosed {described}"]
    # A closed one says nothing, and the port is free again.
    with warnings.catch_warnings(record=True) as quiet:
        warnings.simplefilter("always")
        again = open_family("serial", sim, None)
        again.close()
        del again
        gc.collect()
    assert not [w for w in quiet if w.category is ResourceWarning and "nemlo" in str(w.message)]
