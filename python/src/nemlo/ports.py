"""The serial ports and FTDI USB bridges of this machine, as `nemlo ports` lists them.

Serial ports are the /dev nodes ttyS*, ttyUSB* and ttyACM* in natural order
(ttyS ports without a UART behind them left out), each with its udev
/dev/serial/by-id names. USB bridges come from the vendor's D2XX library when
the C library would use it (libftd2xx.so with the ten functions it calls),
else from the kernel's usb-serial devices that have a product string, which
is the description open_usb() takes. Listing opens no port.
"""

from __future__ import annotations

import ctypes
import os
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import List, Optional, Tuple, Union

__all__ = ["SerialPortInfo", "UsbBridgeInfo", "PortInfo", "list_ports", "provider"]

_PREFIXES = ("ttyS", "ttyUSB", "ttyACM")
_REQUIRED = (
    "FT_W32_CreateFile",
    "FT_W32_CloseHandle",
    "FT_W32_ReadFile",
    "FT_W32_WriteFile",
    "FT_W32_GetCommState",
    "FT_W32_SetCommState",
    "FT_W32_SetCommTimeouts",
    "FT_W32_SetupComm",
    "FT_W32_PurgeComm",
    "FT_W32_SetCommMask",
)


@dataclass(frozen=True)
class SerialPortInfo:
    """A serial port: its /dev path and the /dev/serial/by-id links that lead to it."""

    path: str
    by_id: Tuple[str, ...] = field(default=())


@dataclass(frozen=True)
class UsbBridgeInfo:
    """An FTDI bridge: the description open_usb() takes, its serial number, USB id and kernel port when known."""

    description: str
    serial: Optional[str] = None
    id: Optional[str] = None
    port: Optional[str] = None


PortInfo = Union[SerialPortInfo, UsbBridgeInfo]


def _key(name: str) -> Optional[Tuple[int, int]]:
    for rank, prefix in enumerate(_PREFIXES):
        match = re.fullmatch(re.escape(prefix) + r"(0|[1-9][0-9]{0,8})", name)
        if match:
            return rank, int(match.group(1))
    return None


def _names(directory: Path) -> List[str]:
    try:
        return [entry.name for entry in os.scandir(directory)]
    except OSError:
        return []


def _natural(names: List[str]) -> List[str]:
    keyed = [(k, n) for n in names for k in [_key(n)] if k is not None]
    return [n for _, n in sorted(keyed)]


def _attribute(path: Path) -> Optional[str]:
    try:
        text = path.read_bytes().decode("utf-8", "replace")
    except OSError:
        return None
    return text[:-1] if text.endswith("\n") else text


def _serial_ports(dev: Path, sysfs: Path) -> List[SerialPortInfo]:
    found = []
    for name in _natural(_names(dev)):
        # Every PC has ttyS0-31 whether or not a UART is behind them.
        if name.startswith("ttyS") and _attribute(sysfs / "class/tty" / name / "type") == "0":
            continue
        found.append(name)
    links = sorted(_names(dev / "serial/by-id"))
    ports = []
    for name in found:
        path = dev / name
        by_id: List[str] = []
        try:
            target = path.stat()
        except OSError:
            target = None
        if target is not None:
            for link in links:
                linked = dev / "serial/by-id" / link
                try:
                    same = os.path.samestat(linked.stat(), target)
                except OSError:
                    same = False
                if same:
                    by_id.append(str(linked))
        ports.append(SerialPortInfo(str(path), tuple(by_id)))
    return ports


def _kernel_bridges(dev: Path, sysfs: Path) -> List[UsbBridgeInfo]:
    devices = sysfs / "bus/usb-serial/devices"
    bridges = []
    for name in _natural(_names(devices)):
        if not name.startswith("ttyUSB"):
            continue
        try:
            tty = (devices / name).resolve(strict=True)
        except (OSError, RuntimeError):
            continue
        usb = tty.parent.parent
        product = _attribute(usb / "product")
        if product is None:
            continue
        vendor, product_id = _attribute(usb / "idVendor"), _attribute(usb / "idProduct")
        bridges.append(
            UsbBridgeInfo(
                product,
                _attribute(usb / "serial"),
                f"{vendor}:{product_id}" if vendor is not None and product_id is not None else None,
                str(dev / name),
            )
        )
    return bridges


def _vendor_library() -> Optional[ctypes.CDLL]:
    if sys.platform == "win32":
        return None
    try:
        library = ctypes.CDLL("libftd2xx.so")
    except OSError:
        return None
    if not all(hasattr(library, name) for name in _REQUIRED):
        return None
    return library


def _vendor_bridges(library: ctypes.CDLL) -> List[UsbBridgeInfo]:
    u32 = ctypes.c_uint32
    try:
        create = library.FT_CreateDeviceInfoList
        detail = library.FT_GetDeviceInfoDetail
    except AttributeError:
        return []
    create.argtypes = [ctypes.POINTER(u32)]
    create.restype = u32
    detail.argtypes = [u32] + [ctypes.POINTER(u32)] * 4 + [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_void_p]
    detail.restype = u32
    count = u32()
    if create(ctypes.byref(count)) != 0:
        return []
    bridges = []
    for i in range(count.value):
        flags, kind, usb_id, location = u32(), u32(), u32(), u32()
        # The vendor's fields are 16 and 64 bytes; the rest is margin.
        serial = ctypes.create_string_buffer(256)
        description = ctypes.create_string_buffer(256)
        handle = ctypes.c_void_p()
        if detail(i, *(ctypes.byref(x) for x in (flags, kind, usb_id, location)), serial, description,
                  ctypes.byref(handle)) != 0:
            continue
        text = description.value.decode("utf-8", "replace")
        number = serial.value.decode("utf-8", "replace") or None
        bridges.append(UsbBridgeInfo(text, number, f"{usb_id.value >> 16:04x}:{usb_id.value & 0xFFFF:04x}", None))
    return bridges


def provider() -> str:
    """Where USB bridges are listed from: "vendor" (the D2XX library) or "kernel"."""
    return "vendor" if _vendor_library() is not None else "kernel"


def list_ports(*, dev_root: str = "/dev", sysfs_root: str = "/sys") -> List[PortInfo]:
    """The serial ports, then the USB bridges, of this machine; see the module's documentation.

    ``dev_root`` and ``sysfs_root`` stand for /dev and /sys (a container's or
    a test's own tree).
    """
    dev, sysfs = Path(dev_root), Path(sysfs_root)
    vendor = _vendor_library()
    bridges = _vendor_bridges(vendor) if vendor is not None else _kernel_bridges(dev, sysfs)
    listed: List[PortInfo] = []
    listed.extend(_serial_ports(dev, sysfs))
    listed.extend(bridges)
    return listed
