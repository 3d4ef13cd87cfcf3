"""Connections to sensors, the operations on them, and measurement streams."""

from __future__ import annotations

import ctypes
import os
import threading
import time
import weakref
from dataclasses import dataclass
from typing import (
    Any,
    Callable,
    Generic,
    Iterator,
    Literal,
    NamedTuple,
    Optional,
    Type,
    TypeVar,
    Union,
    overload,
)

from ._library import HelloRecord, Library, PathLike, load_library
from .errors import ConnectionClosed, NemloError, NoReply, OpenFailed, ShortReply, WriteFailed


__all__ = [
    "Connection",
    "Sensor",
    "Stream",
    "Hello",
    "Timestamped",
    "open_serial",
    "open_usb",
    "parameter_code",
]

FamilyName = Literal["serial", "usb"]

_INVALID_HANDLE = (1 << (8 * ctypes.sizeof(ctypes.c_void_p))) - 1
#: Longest raw reply asked for in one call (the driver queues hold 4000 bytes).
MAX_RAW_REPLY = 4000
_NO_REPLY = "no valid reply from the sensor (silent, short reply, or the port failed)"


@dataclass(frozen=True)
class Hello:
    """The sensor's hello record: decoded bytes d0, d1 and three 16-bit words."""

    byte0: int
    byte1: int
    word0: int
    word1: int
    word2: int

    def to_bytes(self) -> bytes:
        """The eight decoded bytes d0..d7 (words little-endian)."""
        return bytes([self.byte0, self.byte1]) + b"".join(
            w.to_bytes(2, "little") for w in (self.word0, self.word1, self.word2)
        )


class Timestamped(NamedTuple):
    """A stream result with the host's time (time.time()) when it was read."""

    time: float
    value: int


def parameter_code(first: int, count: int) -> int:
    """The ParameterCode for ``count`` (1-4) bytes from index ``first`` (0-255)."""
    _check_byte("first", first)
    _check_range("count", count, 1, 4)
    return (count << 8) | first


def _check_int(name: str, value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    return value


def _check_range(name: str, value: Any, low: int, high: int) -> int:
    _check_int(name, value)
    if not low <= value <= high:
        raise ValueError(f"{name} must be {low} to {high}, not {value}")
    return int(value)


def _check_byte(name: str, value: Any) -> int:
    return _check_range(name, value, 0, 255)


def _bytes_like(name: str, data: Any) -> bytes:
    if isinstance(data, str):
        raise TypeError(f"{name} must be bytes-like, not str (encode it first)")
    try:
        return memoryview(data).tobytes()
    except TypeError:
        raise TypeError(f"{name} must be bytes-like, not {type(data).__name__}") from None


def _byte_array(data: bytes) -> "ctypes.Array[ctypes.c_uint8]":
    # A buffer of at least one byte, so the library always gets a pointer.
    array = (ctypes.c_uint8 * max(1, len(data)))()
    ctypes.memmove(array, data, len(data))
    return array


class Connection:
    """An open serial port or USB bridge. Use open_serial() or open_usb().

    Every operation takes the sensor's ``address`` (0-255, default 1) as a
    keyword; sensor(address) gives an object with the same operations bound to
    one address. A Connection is a context manager; close() is idempotent, and
    any operation after it raises ConnectionClosed (a ValueError) without
    reaching the library. Calls from several threads are safe: each call holds
    the connection's own lock while it is in the library, and the library
    serialises exchanges on all connections with its one process-wide lock.
    """

    def __init__(self, library: Library, family: FamilyName, port: str, baud: int, handle: int) -> None:
        self._library = library
        self._functions = library.serial if family == "serial" else library.usb
        self.family: FamilyName = family
        #: The serial port, or the USB bridge's description.
        self.port = port
        # How errors name it.
        self._where = port if family == "serial" else f"USB {port!r}"
        self.baud = baud
        self._handle: Optional[int] = handle
        self._lock = threading.Lock()
        self._streams: "weakref.WeakSet[Stream[Any]]" = weakref.WeakSet()

    # -- life cycle -------------------------------------------------------

    @property
    def closed(self) -> bool:
        return self._handle is None

    @property
    def library(self) -> Library:
        return self._library

    def close(self) -> None:
        """Stops any stream still running on it, then closes; does nothing when closed."""
        for stream in list(self._streams):
            try:
                stream.stop()
            except NemloError:
                pass
        with self._lock:
            if self._handle is not None:
                handle, self._handle = self._handle, None
                self._functions.close_port(handle)

    def __enter__(self) -> "Connection":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<nemlo.Connection {self.family} {self.port!r} {self.baud} baud, {state}>"

    # -- calling the library ----------------------------------------------

    def _call(self, operation: str, function: Callable[..., int], *args: Any) -> bool:
        with self._lock:
            if self._handle is None:
                raise ConnectionClosed(f"{operation} on {self._where}: the connection is closed")
            return function(self._handle, *args) == 1

    def _error(self, kind: Type[NemloError], operation: str, address: Optional[int], reason: str) -> NemloError:
        return kind(reason, operation=operation, port=self._where, address=address)

    def _send(self, operation: str, function: Callable[..., int], address: int) -> None:
        if not self._call(operation, function, address):
            raise self._error(WriteFailed, operation, address, "the request could not be written to the port")

    # -- operations -------------------------------------------------------

    def sensor(self, address: int = 1) -> "Sensor":
        """The sensor at ``address`` on this connection."""
        return Sensor(self, _check_byte("address", address))

    def hello(self, *, address: int = 1) -> Hello:
        """Identifies the sensor: its hello record."""
        _check_byte("address", address)
        record = HelloRecord()
        if not self._call("hello", self._functions.hello, address, ctypes.byref(record)):
            raise self._error(NoReply, "hello", address, _NO_REPLY)
        return Hello(record.byte0, record.byte1, record.word0, record.word1, record.word2)

    def measure(self, *, address: int = 1) -> int:
        """One measurement, 0-65535."""
        _check_byte("address", address)
        value = ctypes.c_uint16()
        if not self._call("measure", self._functions.measure, address, ctypes.byref(value)):
            raise self._error(NoReply, "measure", address, _NO_REPLY)
        return value.value

    def lock_result(self, *, address: int = 1) -> None:
        """Asks the sensor to latch a measurement for the next measure()."""
        _check_byte("address", address)
        self._send("lock result", self._functions.lock_result, address)

    def read_parameters(self, first: int, count: int, *, address: int = 1) -> bytes:
        """Reads ``count`` (1-255) parameter bytes from index ``first`` (0-255) on, wrapping after 255."""
        _check_byte("first", first)
        _check_range("count", count, 1, 255)
        _check_byte("address", address)
        data = (ctypes.c_uint8 * count)()
        if not self._call(
            "read parameters", self._functions.read_custom_parameter, address, first, count, data
        ):
            raise self._error(NoReply, "read parameters", address, _NO_REPLY)
        return bytes(data)

    def write_parameters(self, first: int, data: Any, *, address: int = 1) -> None:
        """Writes the bytes ``data`` (1-255 of them) to the parameters from index ``first`` on."""
        _check_byte("first", first)
        payload = _bytes_like("data", data)
        _check_range("len(data)", len(payload), 1, 255)
        _check_byte("address", address)
        if not self._call(
            "write parameters",
            self._functions.write_custom_parameter,
            address,
            first,
            len(payload),
            _byte_array(payload),
        ):
            raise self._error(WriteFailed, "write parameters", address, "a request could not be written to the port")

    def read_parameter_code(self, code: int, *, address: int = 1) -> int:
        """Reads the 1-4 bytes a ParameterCode names as one unsigned value, first byte lowest."""
        _check_code(code)
        _check_byte("address", address)
        value = ctypes.c_int32()
        if not self._call("read parameter", self._functions.read_parameter, address, code, ctypes.byref(value)):
            raise self._error(NoReply, "read parameter", address, _NO_REPLY)
        return value.value & 0xFFFFFFFF

    def write_parameter_code(self, code: int, value: int, *, address: int = 1) -> None:
        """Writes ``value`` to the 1-4 bytes a ParameterCode names, first byte lowest."""
        count = _check_code(code)
        _check_range("value", value, 0, (1 << (8 * count)) - 1)
        _check_byte("address", address)
        signed = value - (1 << 32) if value >= 1 << 31 else value
        if not self._call("write parameter", self._functions.write_parameter, address, code, signed):
            raise self._error(WriteFailed, "write parameter", address, "a request could not be written to the port")

    def save_to_flash(self, *, address: int = 1) -> None:
        """Saves the parameters to the sensor's flash; raises NoReply unless it acknowledges."""
        self._flash("save to flash", self._functions.flush_to_flash, address)

    def restore_from_flash(self, *, address: int = 1) -> None:
        """Restores the parameters from the sensor's flash; raises NoReply unless it acknowledges."""
        self._flash("restore from flash", self._functions.restore_from_flash, address)

    def _flash(self, operation: str, function: Callable[..., int], address: int) -> None:
        _check_byte("address", address)
        if not self._call(operation, function, address):
            raise self._error(
                NoReply,
                operation,
                address,
                "no acknowledgement as expected (silent, short or other reply, or the port failed)",
            )

    def raw(self, request: Any, reply_length: int, *, allow_short: bool = False) -> bytes:
        """Sends ``request`` unchanged and reads up to ``reply_length`` (0-4000) bytes back.

        On a serial port a reply shorter than asked for raises ShortReply (with
        the bytes that came) unless ``allow_short``, when they are returned. On
        USB the library does not report how many bytes came, so a short reply
        always raises NoReply.
        """
        payload = _bytes_like("request", request)
        _check_range("reply_length", reply_length, 0, MAX_RAW_REPLY)
        if len(payload) > 0xFFFFFFFF:
            raise ValueError("request is too long")
        reply = (ctypes.c_uint8 * max(1, reply_length))()
        length = ctypes.c_uint32(reply_length)
        pointers = (reply, ctypes.byref(length)) if reply_length > 0 else (None, None)
        if not self._call("raw", self._functions.custom_cmd, _byte_array(payload), len(payload), *pointers):
            raise self._error(NoReply, "raw", None, _NO_REPLY)
        received = bytes(reply[: min(length.value, reply_length)])
        if len(received) < reply_length and not allow_short:
            raise ShortReply(
                f"{len(received)} of {reply_length} bytes came back",
                received=received,
                wanted=reply_length,
                operation="raw",
                port=self._where,
            )
        return received

    @overload
    def stream(
        self, *, address: int = 1, count: Optional[int] = None, timestamps: Literal[False] = False
    ) -> "Stream[int]": ...

    @overload
    def stream(
        self, *, address: int = 1, count: Optional[int] = None, timestamps: Literal[True]
    ) -> "Stream[Timestamped]": ...

    def stream(
        self, *, address: int = 1, count: Optional[int] = None, timestamps: bool = False
    ) -> "Union[Stream[int], Stream[Timestamped]]":
        """A stream of measurements: a context manager and an iterator.

        Start is sent when the stream is entered (or on the first value), stop
        always: after ``count`` values, on break or close(), on an exception
        or KeyboardInterrupt in the with block, and at the latest when the
        stream is garbage collected. With ``timestamps`` every value comes as
        Timestamped(time, value).
        """
        _check_byte("address", address)
        if count is not None:
            _check_range("count", count, 0, 1 << 62)
        stream: Union[Stream[int], Stream[Timestamped]]
        if timestamps:
            stream = Stream(self, address, count, lambda value: Timestamped(time.time(), value))
        else:
            stream = Stream(self, address, count, lambda value: value)
        self._streams.add(stream)
        return stream


def _check_code(code: Any) -> int:
    _check_range("code", code, 0, 0xFFFF)
    count = code >> 8
    if not 1 <= count <= 4:
        raise ValueError(f"code 0x{code:04X} names {count} bytes; a ParameterCode holds 1 to 4")
    return int(count)


T = TypeVar("T")


class Stream(Generic[T]):
    """Measurements as the sensor streams them; see Connection.stream()."""

    def __init__(self, connection: Connection, address: int, count: Optional[int], wrap: Callable[[int], T]) -> None:
        self._connection = connection
        self.address = address
        self.count = count
        self._wrap = wrap
        self._started = False
        self._stopped = False
        #: Values read so far.
        self.received = 0

    @property
    def running(self) -> bool:
        return self._started and not self._stopped

    def start(self) -> None:
        """Sends start stream (once)."""
        if self._started:
            return
        connection = self._connection
        # Marked first: an interrupt once the call returns must still lead to a stop.
        self._started = True
        if not connection._call("stream start", connection._functions.start_stream, self.address):
            self.stop(suppress=True)
            raise connection._error(
                WriteFailed, "stream start", self.address, "the request could not be written to the port"
            )

    def stop(self, *, suppress: bool = False) -> None:
        """Sends stop stream, once, if start was sent; a closed connection sends nothing."""
        if not self._started or self._stopped:
            return
        self._stopped = True
        connection = self._connection
        if connection.closed:
            return
        try:
            sent = connection._call("stream stop", connection._functions.stop_stream, self.address)
        except ConnectionClosed:
            return
        if not sent and not suppress:
            raise connection._error(
                WriteFailed, "stream stop", self.address, "the request could not be written to the port"
            )

    close = stop

    def __enter__(self) -> "Stream[T]":
        self.start()
        return self

    def __exit__(self, exc_type: object, exc: object, traceback: object) -> None:
        # An exception on its way out wins over a failing stop.
        self.stop(suppress=exc_type is not None)

    def __iter__(self) -> Iterator[T]:
        return self

    def __next__(self) -> T:
        if self._stopped:
            raise StopIteration
        if self.count is not None and self.received >= self.count:
            self.stop()
            raise StopIteration
        self.start()
        connection = self._connection
        value = ctypes.c_uint16()
        try:
            ok = connection._call("stream read", connection._functions.get_stream_measure, ctypes.byref(value))
        except BaseException:
            self.stop(suppress=True)
            raise
        if not ok:
            self.stop(suppress=True)
            raise connection._error(NoReply, "stream read", self.address, "no stream result came in time")
        self.received += 1
        return self._wrap(value.value)

    def __del__(self) -> None:
        try:
            self.stop(suppress=True)
        except Exception:
            pass


class Sensor:
    """The sensor at one address on a connection: the connection's operations without ``address``."""

    def __init__(self, connection: Connection, address: int) -> None:
        self.connection = connection
        self.address = address

    def __repr__(self) -> str:
        return f"<nemlo.Sensor {self.address} on {self.connection.port!r}>"

    def hello(self) -> Hello:
        return self.connection.hello(address=self.address)

    def measure(self) -> int:
        return self.connection.measure(address=self.address)

    def lock_result(self) -> None:
        self.connection.lock_result(address=self.address)

    def read_parameters(self, first: int, count: int) -> bytes:
        return self.connection.read_parameters(first, count, address=self.address)

    def write_parameters(self, first: int, data: Any) -> None:
        self.connection.write_parameters(first, data, address=self.address)

    def read_parameter_code(self, code: int) -> int:
        return self.connection.read_parameter_code(code, address=self.address)

    def write_parameter_code(self, code: int, value: int) -> None:
        self.connection.write_parameter_code(code, value, address=self.address)

    def save_to_flash(self) -> None:
        self.connection.save_to_flash(address=self.address)

    def restore_from_flash(self) -> None:
        self.connection.restore_from_flash(address=self.address)

    @overload
    def stream(self, *, count: Optional[int] = None, timestamps: Literal[False] = False) -> Stream[int]: ...

    @overload
    def stream(self, *, count: Optional[int] = None, timestamps: Literal[True]) -> Stream[Timestamped]: ...

    def stream(self, *, count: Optional[int] = None, timestamps: bool = False) -> Any:
        return self.connection.stream(address=self.address, count=count, timestamps=timestamps)


def _library_of(library: Union[Library, PathLike, None]) -> Library:
    return library if isinstance(library, Library) else load_library(library)


def _open(
    family: FamilyName, what: str, name: Any, baud: int, library: Union[Library, PathLike, None]
) -> Connection:
    if family == "serial":
        if not isinstance(name, (str, os.PathLike)):
            raise TypeError(f"port must be a str or path, not {type(name).__name__}")
        text = os.fspath(name)
        encoded = os.fsencode(text)
    else:
        if not isinstance(name, str):
            raise TypeError(f"description must be a str, not {type(name).__name__}")
        text = name
        encoded = name.encode("utf-8")
    if b"\0" in encoded:
        raise ValueError(f"{what} must not contain NUL characters")
    _check_range("baud", baud, 1, 0xFFFFFFFF)
    lib = _library_of(library)
    functions = lib.serial if family == "serial" else lib.usb
    handle = ctypes.c_void_p()
    if functions.open_port(encoded, baud, ctypes.byref(handle)) != 1 or handle.value in (None, 0, _INVALID_HANDLE):
        where = text if family == "serial" else f"USB {text!r}"
        raise OpenFailed(f"cannot open at {baud} baud", operation="open", port=where)
    return Connection(lib, family, text, baud, handle.value)


def open_serial(port: PathLike, baud: int = 9600, *, library: Union[Library, PathLike, None] = None) -> Connection:
    """Opens the serial port ``port`` ("/dev/ttyUSB0", "\\\\.\\COM3") exclusively at ``baud``, 8E1."""
    return _open("serial", "port", port, baud, library)


def open_usb(description: str, baud: int = 9600, *, library: Union[Library, PathLike, None] = None) -> Connection:
    """Opens the FTDI USB bridge whose description is exactly ``description``, at ``baud``, 8E1."""
    return _open("usb", "description", description, baud, library)
