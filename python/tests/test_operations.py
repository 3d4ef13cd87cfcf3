"""Every operation of both families against the simulated sensor, checked on the wire."""

from __future__ import annotations

import pytest

import nemlo
from conftest import LIBRARY, double, open_family

FAMILIES = ["serial", "usb"]


@pytest.mark.parametrize("family", FAMILIES)
def test_every_operation_round_trip(family, simulator, usb_double, tmp_path):
    flash = tmp_path / "flash.bin"
    sim = simulator("--hello", "0102030405060708", "--value", "4660", "--flash-file", str(flash), "--address", "5")
    with open_family(family, sim, usb_double) as conn:
        if family == "usb":
            # The library drives the double loaded by the tests, not some other copy.
            assert double.ftdouble_open_handles() == 1
        sensor = conn.sensor(5)
        assert sensor.hello() == nemlo.Hello(byte0=1, byte1=2, word0=0x0403, word1=0x0605, word2=0x0807)
        assert sensor.hello().to_bytes() == bytes.fromhex("0102030405060708")
        assert sensor.measure() == 4660
        sensor.lock_result()
        sensor.write_parameters(0x10, bytearray(b"\x12\x34\x56"))
        assert sensor.read_parameters(0x10, 4) == b"\x12\x34\x56\x00"
        assert sensor.read_parameter_code(nemlo.parameter_code(0x10, 2)) == 0x3412
        sensor.write_parameter_code(0x0420, 0xDEADBEEF)
        assert sensor.read_parameter_code(0x0420) == 0xDEADBEEF
        sensor.save_to_flash()
        sensor.write_parameters(0x10, b"\xff")
        sensor.restore_from_flash()
        assert sensor.read_parameters(0x10, 1) == b"\x12"
        assert conn.raw(b"\x05\x86", 4) == b"\x84\x83\x82\x81"  # 0x1234, low nibble first
        assert conn.raw(b"\x05\x85", 0) == b""
        with sensor.stream(count=3) as values:
            assert list(values) == [4660, 4660, 4660]
        # The next request's purge would drop a stop still in the port's output
        # buffer, unread by the sensor: the sensor must have it first.
        sim.wait_for_frame(b"\x05\x88")
        with sensor.stream(count=2, timestamps=True) as stamped:
            results = list(stamped)
        assert [r.value for r in results] == [4660, 4660]
        assert results[0].time <= results[1].time

    image = flash.read_bytes()
    assert len(image) == 256 and image[0x10:0x13] == b"\x12\x34\x56" and image[0x20:0x24] == b"\xef\xbe\xad\xde"

    frames = sim.wait_for(lambda f: f.count(b"\x05\x88") == 2)
    assert frames[:4] == [b"\x05\x81", b"\x05\x81", b"\x05\x86", b"\x05\x85"]
    # A run goes from its last byte to its first: index 0x12 (value 0x56) first.
    assert frames[4:7] == [
        bytes([0x05, 0x83, 0x82, 0x81, 0x86, 0x85]),
        bytes([0x05, 0x83, 0x81, 0x81, 0x84, 0x83]),
        bytes([0x05, 0x83, 0x80, 0x81, 0x82, 0x81]),
    ]
    assert bytes([0x05, 0x84, 0x8A, 0x8A]) in frames and bytes([0x05, 0x84, 0x89, 0x86]) in frames
    assert frames[-6:] == [b"\x05\x86", b"\x05\x85", b"\x05\x87", b"\x05\x88", b"\x05\x87", b"\x05\x88"]


@pytest.mark.parametrize("family", FAMILIES)
def test_addresses_reach_the_wire_plain_or_masked(family, simulator, usb_double):
    sim = simulator("--address", "133")  # 0x85: masked to 0x05 for lock result and streams
    with open_family(family, sim, usb_double) as conn:
        conn.measure(address=0x85)
        conn.lock_result(address=0x85)
    assert sim.wait_for_frame(b"\x05\x85")[-2:] == [b"\x85\x86", b"\x05\x85"]


def test_serial_raw_short_reply_keeps_the_bytes_that_came(simulator):
    sim = simulator()
    with nemlo.open_serial(sim.port, 115200, library=LIBRARY) as conn:
        assert len(conn.raw(b"\x01\x86", 8, allow_short=True)) == 4
        with pytest.raises(nemlo.ShortReply) as caught:
            conn.raw(b"\x01\x86", 8)
    assert len(caught.value.received) == 4 and caught.value.wanted == 8
    assert caught.value.operation == "raw" and caught.value.port == sim.port


def test_usb_raw_short_reply_is_no_reply(simulator, usb_double):
    sim = simulator()
    with open_family("usb", sim, usb_double) as conn:
        with pytest.raises(nemlo.NoReply) as caught:
            conn.raw(b"\x01\x86", 8, allow_short=True)
    assert caught.value.port == "USB 'Nemlo Sensor'"


def test_open_failures_name_the_port(tmp_path, usb_double):
    missing = str(tmp_path / "no-such-port")
    with pytest.raises(nemlo.OpenFailed) as caught:
        nemlo.open_serial(missing, library=LIBRARY)
    assert caught.value.port == missing and caught.value.operation == "open" and missing in str(caught.value)
    with pytest.raises(nemlo.OpenFailed) as usb:
        nemlo.open_usb("No Such Bridge", library=LIBRARY)
    assert "No Such Bridge" in str(usb.value) and "`python -m nemlo ports` lists the bridges" in str(usb.value)


def test_serial_port_is_exclusive(simulator):
    sim = simulator()
    with nemlo.open_serial(sim.port, library=LIBRARY):
        with pytest.raises(nemlo.OpenFailed):
            nemlo.open_serial(sim.port, library=LIBRARY)
