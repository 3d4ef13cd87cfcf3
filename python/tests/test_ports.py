"""nemlo.list_ports() and python -m nemlo ports list what the library lists, as `nemlo ports` does."""

from __future__ import annotations

import subprocess
import sys

import pytest

import nemlo
from conftest import LIBRARY, NEMLO_TOOL, child_env


@pytest.mark.parametrize("json", [[], ["--json"]])
def test_python_lists_what_the_tool_lists(json):
    tool = subprocess.run([str(NEMLO_TOOL), *json, "ports"], capture_output=True, text=True, timeout=30)
    ours = subprocess.run([sys.executable, "-m", "nemlo", "ports", *json], capture_output=True,
                          text=True, env=child_env(), timeout=30)
    assert tool.returncode == 0 and ours.returncode == 0, (tool.stderr, ours.stderr)
    assert ours.stdout == tool.stdout
    assert ours.stdout.splitlines()[0] in ('provider\tkernel', 'provider\tvendor', 'provider\tnone',
                                            *('{"ok":true,"command":"ports","type":"provider","name":"%s",'
                                              '"by_id":[],"serial":null,"id":null,"port":null}' % p
                                              for p in ("kernel", "vendor", "none")))


def test_list_ports_objects_are_what_the_tool_lists(usb_double):
    # The tests' D2XX double is the vendor's library in this process.
    assert nemlo.ports.provider(library=LIBRARY) == "vendor"
    tool = subprocess.run([str(NEMLO_TOOL), "ports"], capture_output=True, text=True, timeout=30).stdout
    listed = [line.split("\t") for line in tool.splitlines() if line.startswith("port\t")]
    ports = [p for p in nemlo.list_ports(library=LIBRARY) if isinstance(p, nemlo.SerialPortInfo)]
    assert [(p.path, *p.by_id) for p in ports] == [tuple(line[1:]) for line in listed]


def entry(kind: int, name: str, detail: str):
    from nemlo._library import ExtPort

    port = ExtPort()
    port.kind, port.name, port.detail = kind, name.encode(), detail.encode()
    return nemlo.ports._entry(port)


# (kind, name, detail as the library fills them, what the package makes of them)
ENTRIES = [
    (1, "/dev/ttyUSB0", "", nemlo.SerialPortInfo("/dev/ttyUSB0", ())),
    (1, "/dev/ttyUSB0", "/dev/serial/by-id/a\t/dev/serial/by-id/b",
     nemlo.SerialPortInfo("/dev/ttyUSB0", ("/dev/serial/by-id/a", "/dev/serial/by-id/b"))),
    (2, "Nemlo Sensor", "A1\t0403:6001\t/dev/ttyUSB0", nemlo.UsbBridgeInfo("Nemlo Sensor", "A1", "0403:6001", "/dev/ttyUSB0")),
    (2, "Nemlo Sensor", "-\t0403:6001\t-", nemlo.UsbBridgeInfo("Nemlo Sensor", None, "0403:6001", None)),
    (2, "Nemlo Sensor", "", nemlo.UsbBridgeInfo("Nemlo Sensor")),
]


@pytest.mark.parametrize("kind,name,detail,expected", ENTRIES)
def test_the_librarys_entries_as_objects(kind, name, detail, expected):
    assert entry(kind, name, detail) == expected


@pytest.mark.parametrize("redirect", ["> /dev/full", ">&-"], ids=["full disk", "closed stdout"])
def test_a_stdout_that_cannot_be_written_fails_once_as_the_tool_does(redirect):
    tool = subprocess.run(f"{NEMLO_TOOL} ports {redirect}", shell=True, capture_output=True, text=True)
    ours = subprocess.run(f"{sys.executable} -m nemlo ports {redirect}", shell=True, capture_output=True,
                          text=True, env=child_env())
    assert tool.returncode == ours.returncode == 7
    assert ours.stderr == "python -m nemlo ports: cannot write to stdout\n"
