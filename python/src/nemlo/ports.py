"""The serial ports and FTDI USB bridges of this machine, as the library lists them (and `nemlo ports`).

The C library lists them (NemloExt_ListPorts): the serial ports first, each
with its other names (/dev/serial/by-id/...), then the USB bridges the USB
family can open, in the order its open by description searches them, each by
the description open_usb() takes. Which backend serves the USB family is
provider(): "vendor" (the vendor's D2XX library), "kernel" (Linux's own FTDI
driver) or "none". Listing opens no port.
"""

from __future__ import annotations

import ctypes
from dataclasses import dataclass, field
from typing import List, Optional, Tuple, Union

from ._library import PORT_SERIAL, ExtPort, Library, PathLike, load_library
from .errors import NemloError

__all__ = ["SerialPortInfo", "UsbBridgeInfo", "PortInfo", "list_ports", "provider"]


@dataclass(frozen=True)
class SerialPortInfo:
    """A serial port: its name (/dev path) and the other names that lead to it (/dev/serial/by-id)."""

    path: str
    by_id: Tuple[str, ...] = field(default=())


@dataclass(frozen=True)
class UsbBridgeInfo:
    """An FTDI bridge: the description open_usb() takes, its serial number, USB id and device node when known."""

    description: str
    serial: Optional[str] = None
    id: Optional[str] = None
    port: Optional[str] = None


PortInfo = Union[SerialPortInfo, UsbBridgeInfo]


def _library(library: Union[Library, PathLike, None]) -> Library:
    return library if isinstance(library, Library) else load_library(library)


def _too_old(library: Library, what: str) -> NemloError:
    return NemloError(
        f"the Nemlo library {library.path} cannot list {what} (it is older than its extension interface); "
        "update libnemlo, or run `nemlo ports`",
        operation="list ports",
    )


def _text(raw: bytes) -> str:
    return raw.decode("utf-8", "replace")


def provider(*, library: Union[Library, PathLike, None] = None) -> str:
    """Which backend serves the USB family: "vendor", "kernel" or "none"."""
    lib = _library(library)
    function = lib.ext.usb_provider
    if function is None:
        raise _too_old(lib, "its USB backend")
    name = ctypes.create_string_buffer(64)
    if function(name, len(name)) != 1:
        return "none"
    return _text(name.value)


def _entry(port: ExtPort) -> PortInfo:
    name = _text(port.name)
    details = _text(port.detail).split("\t") if port.detail else []
    if port.kind == PORT_SERIAL:
        return SerialPortInfo(name, tuple(d for d in details if d))
    known = [None if d in ("", "-") else d for d in details] + [None, None, None]
    return UsbBridgeInfo(name, known[0], known[1], known[2])


def list_ports(*, library: Union[Library, PathLike, None] = None) -> List[PortInfo]:
    """The serial ports, then the USB bridges, of this machine; see the module's documentation."""
    lib = _library(library)
    function = lib.ext.list_ports
    if function is None:
        raise _too_old(lib, "ports")
    count = ctypes.c_uint32()
    capacity = 16
    while True:
        ports = (ExtPort * capacity)()
        if function(ports, capacity, ctypes.byref(count)) != 1:
            record = lib.ext.error()
            words = lib.ext.describe(record) if record is not None else None
            raise NemloError(words or "the library could not list the ports", operation="list ports")
        if count.value <= capacity:
            return [_entry(ports[i]) for i in range(count.value)]
        # More appeared than there was room for: ask again with room for all.
        capacity = count.value + 8
