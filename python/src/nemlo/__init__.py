"""Nemlo measuring sensors from Python.

    import nemlo

    with nemlo.open_serial("/dev/ttyUSB0", 115200) as conn:
        sensor = conn.sensor(1)
        print(sensor.hello())
        print(sensor.measure())
        with sensor.stream(count=100) as values:
            for value in values:
                print(value)

Both families of the C library: open_serial() for a serial port, open_usb()
for an FTDI bridge by its description. Failures raise subclasses of
NemloError; bad arguments and a closed connection raise ValueError or
TypeError before anything is sent. The library is found through an explicit
path, the NEMLO_LIBRARY environment variable, a copy inside the package, or
the system's own search (see load_library()).
"""

from ._library import ENV_VARIABLE, Library, load_library
from .connection import (
    DEFAULT_SILENCE,
    MAX_RAW_REPLY,
    BytesLike,
    Connection,
    Hello,
    Sensor,
    Stream,
    Timestamped,
    open_serial,
    open_usb,
    parameter_code,
)
from .errors import (
    ConnectionClosed,
    HungUp,
    LibraryNotFound,
    LineError,
    NemloError,
    NoReply,
    OpenFailed,
    ShortReply,
    StreamOpen,
    Unrequested,
    WriteFailed,
)

from .ports import PortInfo, SerialPortInfo, UsbBridgeInfo, list_ports

__version__ = "1.2.0.1"

__all__ = [
    "BytesLike",
    "DEFAULT_SILENCE",
    "ENV_VARIABLE",
    "MAX_RAW_REPLY",
    "Connection",
    "ConnectionClosed",
    "Hello",
    "HungUp",
    "Library",
    "LibraryNotFound",
    "LineError",
    "NemloError",
    "NoReply",
    "OpenFailed",
    "PortInfo",
    "Sensor",
    "SerialPortInfo",
    "ShortReply",
    "Stream",
    "StreamOpen",
    "Timestamped",
    "Unrequested",
    "UsbBridgeInfo",
    "WriteFailed",
    "list_ports",
    "load_library",
    "open_serial",
    "open_usb",
    "parameter_code",
]
