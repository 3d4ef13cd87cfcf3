"""nemlo.list_ports() and python -m nemlo ports list what `nemlo ports` lists."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import NEMLO_TOOL, child_env


def fake_machine(root: Path) -> tuple:
    dev, sysfs = root / "dev", root / "sys"
    (dev / "serial" / "by-id").mkdir(parents=True)
    for name in ("ttyS0", "ttyS1", "ttyUSB10", "ttyUSB2", "ttyUSB0", "ttyACM0", "ttyUSB01", "console"):
        (dev / name).write_text("")
    for name, kind in (("ttyS0", "4"), ("ttyS1", "0")):  # ttyS1: no UART behind it
        (sysfs / "class" / "tty" / name).mkdir(parents=True)
        (sysfs / "class" / "tty" / name / "type").write_text(kind + "\n")
    os.symlink("../../ttyUSB0", dev / "serial" / "by-id" / "usb-FTDI_Nemlo_A1-if00-port0")
    os.symlink("../../ttyUSB0", dev / "serial" / "by-id" / "usb-an-alias")
    devices = sysfs / "bus" / "usb-serial" / "devices"
    devices.mkdir(parents=True)
    for tty, product in (("ttyUSB0", "Nemlo Sensor"), ("ttyUSB2", None)):
        usb = sysfs / "devices" / "usb1" / f"1-{tty[-1]}"
        (usb / f"1-{tty[-1]}:1.0" / tty).mkdir(parents=True)
        if product is not None:
            (usb / "product").write_text(product + "\n")
            (usb / "serial").write_text("A1\n")
            (usb / "idVendor").write_text("0403\n")
            (usb / "idProduct").write_text("6001\n")
        os.symlink(usb / f"1-{tty[-1]}:1.0" / tty, devices / tty)
    return str(dev), str(sysfs)


@pytest.mark.parametrize("json", [[], ["--json"]])
def test_python_lists_what_the_tool_lists(json, tmp_path):
    dev, sysfs = fake_machine(tmp_path)
    hidden = ["--sysfs-root", sysfs, "--dev-root", dev]
    tool = subprocess.run([str(NEMLO_TOOL), *json, "ports", *hidden], capture_output=True, text=True, timeout=30)
    ours = subprocess.run([sys.executable, "-m", "nemlo", "ports", *json, *hidden], capture_output=True,
                          text=True, env=child_env(), timeout=30)
    assert tool.returncode == 0 and ours.returncode == 0, (tool.stderr, ours.stderr)
    assert ours.stdout == tool.stdout
    # provider; ttyS0, ttyUSB0, 2, 10, ttyACM0; the bridge with a product string
    assert len(tool.stdout.splitlines()) == 7


def test_list_ports_objects(tmp_path):
    import nemlo

    dev, sysfs = fake_machine(tmp_path)
    found = nemlo.list_ports(dev_root=dev, sysfs_root=sysfs)
    ports = [p for p in found if isinstance(p, nemlo.SerialPortInfo)]
    assert [p.path for p in ports] == [f"{dev}/{n}" for n in ("ttyS0", "ttyUSB0", "ttyUSB2", "ttyUSB10", "ttyACM0")]
    assert ports[1].by_id == (f"{dev}/serial/by-id/usb-FTDI_Nemlo_A1-if00-port0", f"{dev}/serial/by-id/usb-an-alias")
    assert "SerialPortInfo(path=" in repr(ports[0])


@pytest.mark.parametrize("redirect", ["> /dev/full", ">&-"], ids=["full disk", "closed stdout"])
def test_a_stdout_that_cannot_be_written_fails_once_as_the_tool_does(redirect, tmp_path):
    dev, sysfs = fake_machine(tmp_path)
    hidden = f"--sysfs-root {sysfs} --dev-root {dev}"
    tool = subprocess.run(f"{NEMLO_TOOL} ports {hidden} {redirect}", shell=True, capture_output=True, text=True)
    ours = subprocess.run(f"{sys.executable} -m nemlo ports {hidden} {redirect}", shell=True, capture_output=True,
                          text=True, env=child_env())
    assert tool.returncode == ours.returncode == 1
    assert ours.stderr == "python -m nemlo ports: cannot write to stdout\n"
