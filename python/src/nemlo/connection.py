"""Connections to sensors, the operations on them, and measurement streams."""

from __future__ import annotations

import ctypes
import errno as _errno
import logging
import operator
import os
import signal
import stat
import sys
import threading
import time
import weakref
from dataclasses import dataclass
from typing import (
    Any,
    Callable,
    Generic,
    Iterator,
    List,
    Literal,
    NamedTuple,
    Optional,
    Sequence,
    Tuple,
    Type,
    TypeVar,
    Union,
    overload,
)

from ._library import HelloRecord, Library, PathLike, load_library
from .errors import (
    ConnectionClosed,
    HungUp,
    NemloError,
    NoReply,
    OpenFailed,
    ShortReply,
    StreamOpen,
    WriteFailed,
)

__all__ = [
    "Connection",
    "Sensor",
    "Stream",
    "Hello",
    "Timestamped",
    "BytesLike",
    "open_serial",
    "open_usb",
    "parameter_code",
    "MAX_RAW_REPLY",
    "DEFAULT_SILENCE",
]

FamilyName = Literal["serial", "usb"]

#: What a request or parameter run may be given: bytes, bytearray, a buffer of
#: one byte per item (memoryview, array('B'), a uint8 numpy array), or ints 0-255.
BytesLike = Union[bytes, bytearray, memoryview, Sequence[int]]

_log = logging.getLogger("nemlo")

_INVALID_HANDLE = (1 << (8 * ctypes.sizeof(ctypes.c_void_p))) - 1
#: Longest raw reply asked for in one call. A silent sensor keeps a raw call,
#: and with it every exchange in the process (the library has one lock), for
#: 0.1 s + 50 ms per wanted byte on a serial port and 0.8 s + 100 ms per byte
#: on USB: at most 3.3 s and 7.2 s with 64 bytes. The longest reply of the
#: protocol (hello) is 16 bytes.
MAX_RAW_REPLY = 64
#: How long a stream waits for its next result unless told otherwise, in seconds.
DEFAULT_SILENCE = 3.0
_NO_REPLY = "no valid reply from the sensor (silent, short reply, or the port failed)"
_NOT_WRITTEN = "the request could not be written to the port"
_HUNG_UP = "the line hung up (the device was unplugged or the other end closed it)"

#: Every open connection of the process, so a forked child can forget them.
_connections: "weakref.WeakSet[Connection]" = weakref.WeakSet()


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
    first = _check_byte("first", first)
    count = _check_range("count", count, 1, 4)
    return (count << 8) | first


def _check_int(name: str, value: Any) -> int:
    # Anything with __index__ (numpy integers too); bool is a flag, not a number.
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an int, not bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}") from None


def _check_range(name: str, value: Any, low: int, high: int) -> int:
    number = _check_int(name, value)
    if not low <= number <= high:
        raise ValueError(f"{name} must be {low} to {high}, not {number}")
    return number


def _check_byte(name: str, value: Any) -> int:
    return _check_range(name, value, 0, 255)


def _bytes_like(name: str, data: Any) -> bytes:
    if isinstance(data, (bytes, bytearray)):
        return bytes(data)
    if isinstance(data, str):
        raise TypeError(f"{name} must be bytes-like, not str (encode it first)")
    if isinstance(data, (list, tuple)):
        return bytes(_check_byte(f"{name}[{i}]", v) for i, v in enumerate(data))
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError(f"{name} must be bytes-like or a list of ints 0-255, not {type(data).__name__}") from None
    with view:
        if view.itemsize != 1:
            # A wider array's raw bytes are not its values: refused, not reinterpreted.
            raise TypeError(
                f"{name} must hold one byte per item, not {view.itemsize} (format {view.format!r}); "
                "convert it to bytes or uint8 first"
            )
        return view.tobytes()


def _byte_array(data: bytes) -> "ctypes.Array[ctypes.c_uint8]":
    # A buffer of at least one byte, so the library always gets a pointer.
    array = (ctypes.c_uint8 * max(1, len(data)))()
    ctypes.memmove(array, data, len(data))
    return array


class _DeferredInterrupt:
    """Holds Ctrl-C back during a library call of a run, and raises it between two calls.

    Python raises KeyboardInterrupt as soon as a call returns, before its
    result is kept, so a run could not tell whether the byte it was on got
    through. Only in the main thread, and only while SIGINT has Python's own
    handler: any other handler is left as it is.
    """

    def __init__(self) -> None:
        self.caught = False
        self._previous: Any = None

    def __enter__(self) -> "_DeferredInterrupt":
        if threading.current_thread() is threading.main_thread():
            try:
                if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
                    self._previous = signal.signal(signal.SIGINT, self._note)
            except (ValueError, OSError):
                self._previous = None
        return self

    def _note(self, signum: int, frame: object) -> None:
        self.caught = True

    def check(self) -> None:
        if self.caught:
            self.caught = False
            raise KeyboardInterrupt

    def __exit__(self, *exc: object) -> None:
        if self._previous is not None:
            signal.signal(signal.SIGINT, self._previous)
            self._previous = None
        # A Ctrl-C during the last call of a finished run still counts.
        if self.caught and exc[0] is None:
            raise KeyboardInterrupt


def _descriptor_of(handle: int, port: str) -> Optional[int]:
    """The descriptor behind a serial handle on POSIX (the library hands out the descriptor plus one).

    Only when it is the port's own device, so a hang-up is never read off some
    other file of the process.
    """
    if sys.platform == "win32":
        return None
    fd = handle - 1
    try:
        mine, theirs = os.fstat(fd), os.stat(port)
    except (OSError, ValueError, OverflowError):
        return None
    if not stat.S_ISCHR(mine.st_mode) or not stat.S_ISCHR(theirs.st_mode) or mine.st_rdev != theirs.st_rdev:
        return None
    return fd


def _line_hung_up(fd: Optional[int]) -> bool:
    """Whether the serial line behind ``fd`` has hung up (the device went, or the other end closed)."""
    if fd is None:
        return False
    import select

    if not hasattr(select, "poll"):
        return False
    poller = select.poll()
    try:
        poller.register(fd, select.POLLHUP)
        events = poller.poll(0)
    except (OSError, ValueError, OverflowError):
        return False
    return any(mask & (select.POLLHUP | select.POLLNVAL) == select.POLLHUP for _, mask in events)


class Connection:
    """An open serial port or USB bridge. Use open_serial() or open_usb().

    Every operation takes the sensor's ``address`` (0-255, default 1) as a
    keyword; sensor(address) gives an object with the same operations bound to
    one address. A Connection is a context manager; close() is idempotent, and
    any operation after it raises ConnectionClosed without reaching the
    library.

    Thread safety: calls from several threads are safe and never see each
    other's replies. Each library call holds the connection's own lock, and
    the library serialises exchanges on all connections with its one
    process-wide lock. A parameter run is one library call per byte, so other
    threads' exchanges may fall between its bytes. While a stream runs on the
    connection the sensor keeps sending results: every other operation, and a
    second stream, raises StreamOpen until the stream is stopped.

    A forked child forgets the connections it inherited: there they act as
    closed, and the child never stops, writes to or closes them, so the
    parent's port and stream carry on.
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
        # For asking the system whether the line hung up, where it can tell.
        self._fd = _descriptor_of(handle, port) if family == "serial" else None
        # Re-entrant: a stream collected while this thread is inside a call
        # stops itself through the same lock.
        self._lock = threading.RLock()
        self._closing = False
        self._inherited = False
        # The running stream's token (not the stream: it must stay collectable).
        self._stream_token: Optional[object] = None
        self._streams: "weakref.WeakSet[Stream[Any]]" = weakref.WeakSet()
        _connections.add(self)

    # -- life cycle -------------------------------------------------------

    @property
    def closed(self) -> bool:
        """True after close(), and in a forked child for a connection it inherited."""
        return self._handle is None

    @property
    def library(self) -> Library:
        """The loaded C library the connection calls."""
        return self._library

    def close(self) -> None:
        """Stops any stream still running on it, then closes; does nothing when closed.

        From another thread it returns once the library call in progress is
        over: a parameter run gives up at its next byte.
        """
        if self._handle is None:
            return
        self._closing = True
        for stream in list(self._streams):
            try:
                stream.stop()
            except NemloError:
                pass
        with self._lock:
            if self._handle is not None:
                handle, self._handle = self._handle, None
                self._fd = None
                self._functions.close_port(handle)
                _log.debug("closed %s", self._where)

    def _forget(self) -> None:
        # In a forked child: the handle is the parent's, never to be used here.
        self._lock = threading.RLock()
        self._handle = None
        self._fd = None
        self._inherited = True
        self._stream_token = None
        for stream in list(self._streams):
            stream._forget()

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
        if self._inherited:
            state = "inherited from the parent process"
        elif self._stream_token is not None:
            state = "open, streaming"
        else:
            state = "closed" if self.closed else "open"
        return f"<nemlo.Connection {self.family} {self.port!r} {self.baud} baud, {state}>"

    # -- calling the library ----------------------------------------------

    def _check_usable(self, operation: str, token: Optional[object] = None) -> int:
        # Called with the lock held; returns the handle.
        handle = self._handle
        if handle is None or self._closing:
            if self._inherited:
                reason = "the connection was inherited from the parent process; open the port again here"
            else:
                reason = "the connection is closed"
            raise ConnectionClosed(reason, operation=operation, port=self._where)
        if self._stream_token is not None and token is not self._stream_token:
            raise StreamOpen("a stream is running", operation=operation, port=self._where)
        return handle

    def _call(self, operation: str, function: Callable[..., int], *args: Any) -> bool:
        with self._lock:
            handle = self._check_usable(operation)
            if _log.isEnabledFor(logging.DEBUG):
                if operation == "raw":
                    _log.debug("raw on %s", self._where)
                else:
                    _log.debug("%s on %s (address %d)", operation, self._where, args[0])
            return function(handle, *args) == 1

    def _failure(
        self, kind: Type[NemloError], operation: str, address: Optional[int], reason: str, **fields: Any
    ) -> NemloError:
        """The error for a 0 from the library: HungUp when the line turns out to be gone."""
        if self._handle is not None and _line_hung_up(self._fd):
            error: NemloError = HungUp(_HUNG_UP, operation=operation, port=self._where, address=address)
        else:
            error = kind(reason, operation=operation, port=self._where, address=address)
        for name, value in fields.items():
            setattr(error, name, value)
        _log.debug("%s", error)
        return error

    def _send(self, operation: str, function: Callable[..., int], address: int) -> None:
        if not self._call(operation, function, address):
            raise self._failure(WriteFailed, operation, address, _NOT_WRITTEN)

    # -- operations -------------------------------------------------------

    def sensor(self, address: int = 1) -> "Sensor":
        """The sensor at ``address`` on this connection."""
        return Sensor(self, _check_byte("address", address))

    def hello(self, *, address: int = 1) -> Hello:
        """Identifies the sensor: its hello record."""
        address = _check_byte("address", address)
        record = HelloRecord()
        if not self._call("hello", self._functions.hello, address, ctypes.byref(record)):
            raise self._failure(NoReply, "hello", address, _NO_REPLY)
        return Hello(record.byte0, record.byte1, record.word0, record.word1, record.word2)

    def measure(self, *, address: int = 1) -> int:
        """One measurement, 0-65535."""
        address = _check_byte("address", address)
        value = ctypes.c_uint16()
        if not self._call("measure", self._functions.measure, address, ctypes.byref(value)):
            raise self._failure(NoReply, "measure", address, _NO_REPLY)
        return value.value

    def lock_result(self, *, address: int = 1) -> None:
        """Asks the sensor to latch a measurement for the next measure()."""
        address = _check_byte("address", address)
        self._send("lock result", self._functions.lock_result, address)

    def read_parameters(self, first: int, count: int, *, address: int = 1) -> bytes:
        """Reads ``count`` (1-255) parameter bytes from index ``first`` (0-255) on, wrapping after 255.

        One exchange per byte, each its own library call, so Ctrl-C (or close()
        from another thread) ends the run at the next byte. Whatever ends it
        early (NoReply, KeyboardInterrupt, ConnectionClosed, StreamOpen) carries
        the bytes read before in ``partial``.
        """
        first = _check_byte("first", first)
        count = _check_range("count", count, 1, 255)
        address = _check_byte("address", address)
        function = self._functions.read_custom_parameter
        cell = ctypes.c_uint8()
        done = bytearray()
        try:
            with _DeferredInterrupt() as interrupt:
                for i in range(count):
                    interrupt.check()
                    if not self._call(
                        "read parameters", function, address, (first + i) & 0xFF, 1, ctypes.byref(cell)
                    ):
                        raise self._failure(NoReply, "read parameters", address, _NO_REPLY)
                    done.append(cell.value)
        except BaseException as e:
            e.partial = bytes(done)  # type: ignore[attr-defined]
            raise
        return bytes(done)

    def write_parameters(self, first: int, data: BytesLike, *, address: int = 1) -> None:
        """Writes ``data`` (1-255 bytes, see BytesLike) to the parameters from index ``first`` on.

        The run goes from its last byte to its first, one exchange and library
        call per byte, so Ctrl-C or close() from another thread ends it at the
        next byte. Whatever ends it early (WriteFailed, KeyboardInterrupt,
        ConnectionClosed, StreamOpen) carries in ``written`` the indices
        written before, in ascending order.
        """
        first = _check_byte("first", first)
        payload = _bytes_like("data", data)
        _check_range("len(data)", len(payload), 1, 255)
        address = _check_byte("address", address)
        function = self._functions.write_custom_parameter
        cell = ctypes.c_uint8()
        written: List[int] = []
        try:
            with _DeferredInterrupt() as interrupt:
                for k in range(len(payload) - 1, -1, -1):
                    interrupt.check()
                    index = (first + k) & 0xFF
                    cell.value = payload[k]
                    if not self._call("write parameters", function, address, index, 1, ctypes.byref(cell)):
                        raise self._failure(WriteFailed, "write parameters", address, _NOT_WRITTEN)
                    written.append(index)
        except BaseException as e:
            e.written = tuple(sorted(written))  # type: ignore[attr-defined]
            raise

    def read_parameter_code(self, code: int, *, address: int = 1) -> int:
        """Reads the 1-4 bytes a ParameterCode names as one unsigned value, first byte lowest."""
        code = _check_code(code)
        address = _check_byte("address", address)
        value = ctypes.c_int32()
        if not self._call("read parameter", self._functions.read_parameter, address, code, ctypes.byref(value)):
            raise self._failure(NoReply, "read parameter", address, _NO_REPLY)
        return value.value & 0xFFFFFFFF

    def write_parameter_code(self, code: int, value: int, *, address: int = 1) -> None:
        """Writes ``value`` to the 1-4 bytes a ParameterCode names, first byte lowest."""
        code = _check_code(code)
        value = _check_range("value", value, 0, (1 << (8 * (code >> 8))) - 1)
        address = _check_byte("address", address)
        signed = value - (1 << 32) if value >= 1 << 31 else value
        if not self._call("write parameter", self._functions.write_parameter, address, code, signed):
            raise self._failure(WriteFailed, "write parameter", address, _NOT_WRITTEN)

    def save_to_flash(self, *, address: int = 1) -> None:
        """Saves the parameters to the sensor's flash; raises NoReply unless it acknowledges."""
        self._flash("save to flash", self._functions.flush_to_flash, address)

    def restore_from_flash(self, *, address: int = 1) -> None:
        """Restores the parameters from the sensor's flash; raises NoReply unless it acknowledges."""
        self._flash("restore from flash", self._functions.restore_from_flash, address)

    def _flash(self, operation: str, function: Callable[..., int], address: int) -> None:
        address = _check_byte("address", address)
        if not self._call(operation, function, address):
            raise self._failure(
                NoReply,
                operation,
                address,
                "no acknowledgement as expected (silent, short or other reply, or the port failed)",
            )

    def raw(self, request: BytesLike, reply_length: int, *, allow_short: bool = False) -> bytes:
        """Sends ``request`` unchanged and reads up to ``reply_length`` (0 to MAX_RAW_REPLY) bytes back.

        A silent sensor keeps the call for 0.1 s + 50 ms per wanted byte on a
        serial port (0.8 s + 100 ms per byte on USB), and every other exchange
        of the process waits meanwhile; so the reply length is limited to
        MAX_RAW_REPLY (64 bytes: 3.3 s, 7.2 s on USB).

        On a serial port a reply shorter than asked for raises ShortReply (with
        the bytes that came) unless ``allow_short``, when they are returned. On
        USB the library does not report how many bytes came, so a short reply
        always raises NoReply.
        """
        payload = _bytes_like("request", request)
        reply_length = _check_range("reply_length", reply_length, 0, MAX_RAW_REPLY)
        if len(payload) > 0xFFFFFFFF:
            raise ValueError("request is too long")
        reply = (ctypes.c_uint8 * max(1, reply_length))()
        length = ctypes.c_uint32(reply_length)
        pointers = (reply, ctypes.byref(length)) if reply_length > 0 else (None, None)
        if not self._call("raw", self._functions.custom_cmd, _byte_array(payload), len(payload), *pointers):
            raise self._failure(NoReply, "raw", None, _NO_REPLY)
        received = bytes(reply[: min(length.value, reply_length)])
        if len(received) < reply_length and not allow_short:
            if self._handle is not None and _line_hung_up(self._fd):
                raise HungUp(_HUNG_UP, operation="raw", port=self._where)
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
        self,
        *,
        address: int = 1,
        count: Optional[int] = None,
        timestamps: Literal[False] = False,
        silence: float = DEFAULT_SILENCE,
    ) -> "Stream[int]": ...

    @overload
    def stream(
        self, *, address: int = 1, count: Optional[int] = None, timestamps: Literal[True], silence: float = DEFAULT_SILENCE
    ) -> "Stream[Timestamped]": ...

    @overload
    def stream(
        self, *, address: int = 1, count: Optional[int] = None, timestamps: bool, silence: float = DEFAULT_SILENCE
    ) -> "Union[Stream[int], Stream[Timestamped]]": ...

    def stream(
        self,
        *,
        address: int = 1,
        count: Optional[int] = None,
        timestamps: bool = False,
        silence: float = DEFAULT_SILENCE,
    ) -> "Union[Stream[int], Stream[Timestamped]]":
        """A stream of measurements: a context manager and an iterator.

        Start is sent when the stream is entered (or on the first value), stop
        always: after ``count`` values, on break or close(), on an exception
        or KeyboardInterrupt in the with block, and at the latest when the
        stream is garbage collected. With ``timestamps`` every value comes as
        Timestamped(time, value). A read waits up to ``silence`` seconds
        (default 3) for the next result before it raises NoReply, so slow
        sensors work; Ctrl-C ends the wait within the library's read time-out
        (0.3 s serial, 1.2 s USB). While the stream runs, every other operation
        on the connection raises StreamOpen; so does a second stream.
        """
        address = _check_byte("address", address)
        if count is not None:
            count = _check_range("count", count, 0, 1 << 62)
        if isinstance(silence, bool) or not isinstance(silence, (int, float)):
            raise TypeError(f"silence must be a number of seconds, not {type(silence).__name__}")
        if not 0 <= silence <= 24 * 3600:
            raise ValueError(f"silence must be 0 to 86400 seconds, not {silence}")
        with self._lock:
            self._check_usable("stream")
        stream: Union[Stream[int], Stream[Timestamped]]
        if timestamps:
            stream = Stream(self, address, count, float(silence), _timestamped)
        else:
            stream = Stream(self, address, count, float(silence), _plain)
        self._streams.add(stream)
        return stream


def _plain(value: int) -> int:
    return value


def _timestamped(value: int) -> Timestamped:
    return Timestamped(time.time(), value)


def _check_code(code: Any) -> int:
    number = _check_range("code", code, 0, 0xFFFF)
    count = number >> 8
    if not 1 <= count <= 4:
        raise ValueError(f"code 0x{number:04X} names {count} bytes; a ParameterCode holds 1 to 4")
    return number


T = TypeVar("T")


class Stream(Generic[T]):
    """Measurements as the sensor streams them; see Connection.stream().

    Several threads may iterate one stream: each value goes to one of them,
    and all of them end (StopIteration) once it is over.
    """

    def __init__(
        self, connection: Connection, address: int, count: Optional[int], silence: float, wrap: Callable[[int], T]
    ) -> None:
        self._connection = connection
        self.address = address
        self.count = count
        #: Seconds a read waits for the next result.
        self.silence = silence
        self._wrap = wrap
        self._token = object()
        self._reading = threading.Lock()
        self._started = False
        self._stopped = False
        #: Values read so far.
        self.received = 0

    @property
    def running(self) -> bool:
        """Whether start was sent and stop not yet."""
        return self._started and not self._stopped

    def __repr__(self) -> str:
        state = "running" if self.running else ("stopped" if self._stopped else "not started")
        count = "" if self.count is None else f" of {self.count}"
        return (
            f"<nemlo.Stream address {self.address} on {self._connection.port!r}, "
            f"{state}, {self.received}{count} received>"
        )

    def start(self) -> None:
        """Sends start stream (once); raises StreamOpen if another stream runs on the connection."""
        if self._started:
            return
        connection = self._connection
        with connection._lock:
            if self._started:  # another thread started it meanwhile
                return
            handle = connection._check_usable("stream start")
            # Marked first: an interrupt once the call returns must still lead to a stop.
            self._started = True
            connection._stream_token = self._token
            _log.debug("stream start on %s (address %d)", connection._where, self.address)
            sent = connection._functions.start_stream(handle, self.address) == 1
        if not sent:
            error = connection._failure(WriteFailed, "stream start", self.address, _NOT_WRITTEN)
            self.stop(suppress=True)
            raise error

    def stop(self, *, suppress: bool = False) -> None:
        """Sends stop stream, once, if start was sent; a closed connection sends nothing."""
        if not self._started or self._stopped:
            return
        self._stopped = True
        connection = self._connection
        with connection._lock:
            try:
                if connection._stream_token is not self._token or connection._handle is None:
                    return
                _log.debug("stream stop on %s (address %d)", connection._where, self.address)
                sent = connection._functions.stop_stream(connection._handle, self.address) == 1
            finally:
                if connection._stream_token is self._token:
                    connection._stream_token = None
        if not sent and not suppress:
            raise connection._failure(WriteFailed, "stream stop", self.address, _NOT_WRITTEN)

    close = stop

    def _forget(self) -> None:
        # In a forked child: the parent's stream goes on without us.
        self._stopped = True
        self._reading = threading.Lock()

    def __enter__(self) -> "Stream[T]":
        self.start()
        return self

    def __exit__(self, exc_type: object, exc: object, traceback: object) -> None:
        # An exception on its way out wins over a failing stop.
        self.stop(suppress=exc_type is not None)

    def __iter__(self) -> Iterator[T]:
        return self

    def __next__(self) -> T:
        with self._reading:
            if self._stopped:
                raise StopIteration
            if self.count is not None and self.received >= self.count:
                self.stop()
                raise StopIteration
            self.start()
            try:
                value = self._read()
            except StopIteration:
                raise
            except BaseException:
                self.stop(suppress=True)
                raise
            self.received += 1
        return self._wrap(value)

    def _read(self) -> int:
        connection = self._connection
        function = connection._functions.get_stream_measure
        value = ctypes.c_uint16()
        waited_since = time.monotonic()
        while True:
            with connection._lock:
                if connection._closing and not self._stopped:
                    self.stop(suppress=True)
                if self._stopped or connection._stream_token is not self._token:
                    # Stopped by another thread, or by close().
                    self._stopped = True
                    raise StopIteration
                handle = connection._check_usable("stream read", self._token)
                if function(handle, ctypes.byref(value)) == 1:
                    return value.value
                if _line_hung_up(connection._fd):
                    raise HungUp(_HUNG_UP, operation="stream read", port=connection._where, address=self.address)
            # Outside the lock between reads, so stop() and close() get in.
            if time.monotonic() - waited_since >= self.silence:
                raise connection._failure(
                    NoReply, "stream read", self.address, f"no stream result for {self.silence:g} s"
                )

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
        """Identifies the sensor: its hello record (Connection.hello)."""
        return self.connection.hello(address=self.address)

    def measure(self) -> int:
        """One measurement, 0-65535 (Connection.measure)."""
        return self.connection.measure(address=self.address)

    def lock_result(self) -> None:
        """Asks the sensor to latch a measurement for the next measure() (Connection.lock_result)."""
        self.connection.lock_result(address=self.address)

    def read_parameters(self, first: int, count: int) -> bytes:
        """Reads ``count`` parameter bytes from index ``first`` on (Connection.read_parameters)."""
        return self.connection.read_parameters(first, count, address=self.address)

    def write_parameters(self, first: int, data: BytesLike) -> None:
        """Writes ``data`` to the parameters from index ``first`` on (Connection.write_parameters)."""
        self.connection.write_parameters(first, data, address=self.address)

    def read_parameter_code(self, code: int) -> int:
        """Reads the bytes a ParameterCode names as one value (Connection.read_parameter_code)."""
        return self.connection.read_parameter_code(code, address=self.address)

    def write_parameter_code(self, code: int, value: int) -> None:
        """Writes ``value`` to the bytes a ParameterCode names (Connection.write_parameter_code)."""
        self.connection.write_parameter_code(code, value, address=self.address)

    def save_to_flash(self) -> None:
        """Saves the parameters to the sensor's flash (Connection.save_to_flash)."""
        self.connection.save_to_flash(address=self.address)

    def restore_from_flash(self) -> None:
        """Restores the parameters from the sensor's flash (Connection.restore_from_flash)."""
        self.connection.restore_from_flash(address=self.address)

    def raw(self, request: BytesLike, reply_length: int, *, allow_short: bool = False) -> bytes:
        """Sends ``request`` unchanged and reads the reply (Connection.raw).

        The request is sent as given: the sensor's address is not added.
        """
        return self.connection.raw(request, reply_length, allow_short=allow_short)

    @overload
    def stream(
        self, *, count: Optional[int] = None, timestamps: Literal[False] = False, silence: float = DEFAULT_SILENCE
    ) -> Stream[int]: ...

    @overload
    def stream(
        self, *, count: Optional[int] = None, timestamps: Literal[True], silence: float = DEFAULT_SILENCE
    ) -> Stream[Timestamped]: ...

    @overload
    def stream(
        self, *, count: Optional[int] = None, timestamps: bool, silence: float = DEFAULT_SILENCE
    ) -> Union[Stream[int], Stream[Timestamped]]: ...

    def stream(
        self, *, count: Optional[int] = None, timestamps: bool = False, silence: float = DEFAULT_SILENCE
    ) -> Union[Stream[int], Stream[Timestamped]]:
        """A stream of measurements from this sensor (Connection.stream)."""
        return self.connection.stream(address=self.address, count=count, timestamps=timestamps, silence=silence)


def _forget_inherited() -> None:
    for connection in list(_connections):
        connection._forget()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_inherited)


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
    baud = _check_range("baud", baud, 1, 0xFFFFFFFF)
    lib = _library_of(library)
    functions = lib.serial if family == "serial" else lib.usb
    handle = ctypes.c_void_p()
    opened = functions.open_port(encoded, baud, ctypes.byref(handle)) == 1
    value = handle.value
    if not opened or value is None or value in (0, _INVALID_HANDLE):
        if family == "usb":
            raise OpenFailed(f"cannot open the FTDI bridge at {baud} baud", port=f"USB {text!r}")
        raise _open_failure(text, baud)
    _log.debug("opened %s at %d baud", text if family == "serial" else f"USB {text!r}", baud)
    return Connection(lib, family, text, baud, value)


def _open_failure(port: str, baud: int) -> OpenFailed:
    """Why a serial port would not open, asked of the system after the library said no."""
    reason = _why_not_open(port)
    if reason is None:
        return OpenFailed(f"cannot open at {baud} baud (the port refused the line settings)", port=port)
    number, text = reason
    return OpenFailed(text, port=port, errno=number, strerror=text)


def _why_not_open(port: str) -> Optional[Tuple[int, str]]:
    if sys.platform == "win32":
        return None
    import fcntl

    in_use = "Device or resource busy: in use by another program"
    try:
        found = os.stat(port)
    except OSError as e:
        return (e.errno, e.strerror or os.strerror(e.errno)) if e.errno is not None else None
    if stat.S_ISDIR(found.st_mode):
        return (_errno.EISDIR, os.strerror(_errno.EISDIR))
    # Most often a port of the dialout group for a user outside it.
    if not os.access(port, os.R_OK | os.W_OK):
        return (_errno.EACCES, os.strerror(_errno.EACCES))
    if not stat.S_ISCHR(found.st_mode):
        return (_errno.ENOTTY, "Not a serial port")
    # Opened as the library opens it (no controlling terminal, not waiting
    # for a modem line), only to learn why the library could not.
    try:
        fd = os.open(port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except OSError as e:
        if e.errno is None:
            return None
        # Another program's TIOCEXCL refuses every other opener but root.
        return (e.errno, in_use if e.errno == _errno.EBUSY else (e.strerror or os.strerror(e.errno)))
    try:
        if not os.isatty(fd):
            return (_errno.ENOTTY, "Not a serial port")
        # The library takes an exclusive lock on every port it opens.
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as e:
            if e.errno in (_errno.EWOULDBLOCK, _errno.EAGAIN):
                return (_errno.EBUSY, in_use)
            return None
        fcntl.flock(fd, fcntl.LOCK_UN)
        return None
    finally:
        os.close(fd)


def open_serial(port: PathLike, baud: int = 9600, *, library: Union[Library, PathLike, None] = None) -> Connection:
    """Opens the serial port ``port`` ("/dev/ttyUSB0", "\\\\.\\COM3") exclusively at ``baud``, 8E1."""
    return _open("serial", "port", port, baud, library)


def open_usb(description: str, baud: int = 9600, *, library: Union[Library, PathLike, None] = None) -> Connection:
    """Opens the FTDI USB bridge whose description is exactly ``description``, at ``baud``, 8E1."""
    return _open("usb", "description", description, baud, library)
