"""Connections to sensors, the operations on them, and measurement streams."""

from __future__ import annotations

import atexit
import ctypes
import errno as _errno
import logging
import numbers
import operator
import os
import signal
import stat
import sys
import threading
import time
import warnings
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
    SupportsFloat,
    SupportsIndex,
    Tuple,
    Type,
    TypeVar,
    Union,
    overload,
)

from ._library import (
    LATE_REPLY_MS,
    REASON_HUNG_UP,
    STAGE_OPEN,
    STAGE_UNREQUESTED,
    ExtError,
    HelloRecord,
    Library,
    PathLike,
    load_library,
)
from .errors import (
    ConnectionClosed,
    HungUp,
    NemloError,
    NoReply,
    OpenFailed,
    ShortReply,
    StreamOpen,
    Unrequested,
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

#: How long a check of the line listens at most before it takes what keeps
#: arriving for a sensor that streams on, in milliseconds.
_QUIET_LIMIT_MS = 1000
#: How long results may keep arriving after a stop before the sensor is taken
#: to ignore it: a slow line's backlog drains well within it.
_DRAIN_LIMIT_MS = 3000
#: A result on the line: 4 bytes of 11 bits (8E1).
_RESULT_BITS = 44

#: Every open connection of the process, so a forked child can forget them.
_connections: "weakref.WeakSet[Connection]" = weakref.WeakSet()
#: Libraries already warned about for lacking the quiet-line check.
_warned_no_quiet: "set[str]" = set()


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
    """A stream result with when it arrived on the line.

    ``time`` is on the monotonic clock (time.monotonic()), so differences are
    durations whatever the wall clock does; ``wall`` is the same moment on
    the wall clock (time.time()). A result that waited in the port's input
    queue while the program was busy is stamped when it arrived, not when it
    was read: the package tells a backlog from the bytes still waiting and
    the sensor's pace (see Connection.stream()).
    """

    time: float
    value: int
    wall: float


def parameter_code(first: SupportsIndex, count: SupportsIndex) -> int:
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


def _check_seconds(name: str, value: Any, high: float) -> float:
    # Any real number: int, float, and numpy's integer and floating scalars.
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number of seconds, not {type(value).__name__}")
    seconds = float(value)
    if not 0 <= seconds <= high:
        raise ValueError(f"{name} must be 0 to {high:g} seconds, not {value}")
    return seconds


_NOT_PICKLED = (
    "cannot pickle a nemlo {kind}: it stands for a port open in this process; "
    "pass the port name (and address) to the other process and open it there"
)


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


# For the input queue's byte count, imported with the package: imported at a
# stream's first read, the module's loading held every other thread up, an
# event loop waiting for that read's result among them.
try:
    import fcntl as _fcntl
    import termios as _termios
except ImportError:  # Windows
    _fcntl = None  # type: ignore[assignment]
    _termios = None  # type: ignore[assignment]


def _bytes_waiting(fd: Optional[int]) -> Optional[int]:
    """Bytes in the serial port's input queue, or None where that cannot be asked."""
    if fd is None or _fcntl is None or _termios is None:
        return None
    try:
        count = ctypes.c_int()
        _fcntl.ioctl(fd, _termios.FIONREAD, count)
    except (ImportError, OSError, ValueError, OverflowError, AttributeError):
        return None
    return count.value


def _drain(fd: int, quiet_s: float, limit_s: float) -> Tuple[bool, int]:
    """Reads and drops what arrives on ``fd`` until nothing came for ``quiet_s``.

    For a library without its own quiet-line check. (whether quiet, bytes
    dropped); quiet also when the line failed, since the exchange that
    follows says how.
    """
    import select

    until = time.monotonic() + limit_s
    dropped = 0
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    while True:
        try:
            events = poller.poll(max(1, int(quiet_s * 1000)))
        except InterruptedError:
            continue
        except OSError:
            return True, dropped
        if not any(mask & select.POLLIN for _, mask in events):
            return True, dropped
        try:
            dropped += len(os.read(fd, 4096))
        except BlockingIOError:
            pass
        except OSError:
            return True, dropped
        if any(mask & (select.POLLHUP | select.POLLERR | select.POLLNVAL) for _, mask in events):
            return True, dropped
        if time.monotonic() >= until:
            return False, dropped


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
        # The line must be found quiet before the first request, and again
        # after any failed or short exchange: a sensor that some program left
        # streaming, or a late reply, would otherwise become the next reply.
        # The quiet to wait for (0: the library's window for the line), or
        # None when the line is known to be quiet.
        self._quiet_before: Optional[int] = 0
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
            if self._handle is not None and not self._inherited:
                warnings.warn(f"unclosed {self!r}", ResourceWarning, source=self)
            self.close()
        except Exception:
            pass

    def __reduce__(self) -> Any:
        raise TypeError(_NOT_PICKLED.format(kind="Connection"))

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
            address = None if operation == "raw" else args[0]
            if self._quiet_before is not None:
                self._ensure_quiet(handle, operation, address)
            if _log.isEnabledFor(logging.DEBUG):
                if address is None:
                    _log.debug("raw on %s", self._where)
                else:
                    _log.debug("%s on %s (address %d)", operation, self._where, address)
            done = function(handle, *args) == 1
            if not done:
                self._after_failure()
            return done

    def _after_failure(self) -> None:
        # A reply that comes late must not become the next one.
        self._quiet_before = LATE_REPLY_MS

    def _quiet_window_ms(self) -> int:
        # One result's time on the line, the 16 ms a USB bridge's latency
        # timer may hold bytes back, and a little for the system: 25 ms at
        # 9600 baud. The library's own check uses the same window.
        result_ms = -(-_RESULT_BITS * 1000 // max(self.baud, 1))
        return min(16 + result_ms + 4, 400)

    def _wait_quiet(self, handle: int, quiet_ms: int, limit_ms: int) -> Tuple[Optional[bool], int]:
        """Listens until the line is quiet. (True: quiet; False: unrequested data kept coming;
        None: the line failed, or this library cannot listen), and the bytes dropped."""
        ext = self._library.ext
        wait = ext.wait_quiet if self.family == "serial" else ext.usb_wait_quiet
        if wait is not None:
            dropped = ctypes.c_uint32()
            if wait(handle, quiet_ms, limit_ms, ctypes.byref(dropped)) == 1:
                return True, dropped.value
            record = ext.error()
            unrequested = record is not None and record.stage == STAGE_UNREQUESTED
            return (False if unrequested else None), dropped.value
        if self._fd is not None:
            window = (quiet_ms or self._quiet_window_ms()) / 1000
            return _drain(self._fd, window, limit_ms / 1000)
        if self._library.path not in _warned_no_quiet:
            _warned_no_quiet.add(self._library.path)
            warnings.warn(
                f"the Nemlo library {self._library.path} is older than its quiet-line check: "
                f"on {self._where} a sensor still streaming goes unnoticed (update libnemlo)",
                RuntimeWarning,
                stacklevel=4,
            )
        return None, 0

    def _ensure_quiet(self, handle: int, operation: str, address: Optional[int]) -> None:
        # Called with the lock held, before a request.
        quiet_ms = self._quiet_before or 0
        quiet, dropped = self._wait_quiet(handle, quiet_ms, max(_QUIET_LIMIT_MS, 3 * quiet_ms))
        if quiet is False:
            error = Unrequested(self._unrequested_reason(address), operation=operation, port=self._where,
                                address=address)
            error.dropped = dropped
            _log.debug("%s", error)
            raise error
        if dropped:
            _log.debug("dropped %d stray bytes on %s before %s", dropped, self._where, operation)
        # A line that failed leaves the exchange to say how.
        self._quiet_before = None

    def _unrequested_reason(self, address: Optional[int]) -> str:
        who = "the sensor" if address is None else f"sensor {address}"
        stop = f"nemlo {self.port} stop" if self.family == "serial" else f"nemlo --usb {self.port!r} stop"
        if address is not None and address != 1:
            stop = stop[: -len(" stop")] + f" --address {address} stop"
        sensor = "sensor(ADDRESS)" if address is None else f"sensor({address})"
        return (
            f"{who} is sending unrequested data (still streaming?): stop it with "
            f"conn.{sensor}.stop_stream(), or run `{stop}`"
        )

    def _failure(
        self, kind: Type[NemloError], operation: str, address: Optional[int], reason: str, **fields: Any
    ) -> NemloError:
        """The error for a 0 from the library, with the system's reason where the library kept one.

        HungUp when the line turns out to be gone. Asked right after the
        failing call, in its thread: the library keeps the last failure per thread.
        """
        record = self._library.ext.error()
        number = record.system_error if record is not None and record.system_error > 0 else None
        described = self._library.ext.describe(record) if record is not None else None
        if described:
            reason = f"no valid reply from the sensor ({described})" if reason == _NO_REPLY else f"{reason}: {described}"
        hung_up = record is not None and record.reason == REASON_HUNG_UP
        if sys.platform != "win32":
            hung_up = hung_up or number in (_errno.EIO, _errno.ENXIO, _errno.ENODEV)
        if self._handle is not None and (hung_up or _line_hung_up(self._fd)):
            error: NemloError = HungUp(
                _HUNG_UP,
                operation=operation,
                port=self._where,
                address=address,
                errno=number or _errno.EIO,
                strerror=os.strerror(number or _errno.EIO),
            )
        elif number is not None and issubclass(kind, (NoReply, WriteFailed)):
            error = kind(reason, operation=operation, port=self._where, address=address, errno=number,
                         strerror=os.strerror(number))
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

    def sensor(self, address: SupportsIndex = 1) -> "Sensor":
        """The sensor at ``address`` on this connection."""
        return Sensor(self, _check_byte("address", address))

    def hello(self, *, address: SupportsIndex = 1) -> Hello:
        """Identifies the sensor: its hello record."""
        address = _check_byte("address", address)
        record = HelloRecord()
        if not self._call("hello", self._functions.hello, address, ctypes.byref(record)):
            raise self._failure(NoReply, "hello", address, _NO_REPLY)
        return Hello(record.byte0, record.byte1, record.word0, record.word1, record.word2)

    def measure(self, *, address: SupportsIndex = 1) -> int:
        """One measurement, 0-65535."""
        address = _check_byte("address", address)
        value = ctypes.c_uint16()
        if not self._call("measure", self._functions.measure, address, ctypes.byref(value)):
            raise self._failure(NoReply, "measure", address, _NO_REPLY)
        return value.value

    def lock_result(self, *, address: SupportsIndex = 1) -> None:
        """Asks the sensor to latch a measurement for the next measure()."""
        address = _check_byte("address", address)
        self._send("lock result", self._functions.lock_result, address)

    def read_parameters(self, first: SupportsIndex, count: SupportsIndex, *, address: SupportsIndex = 1) -> bytes:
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

    def write_parameters(self, first: SupportsIndex, data: BytesLike, *, address: SupportsIndex = 1) -> None:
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

    def read_parameter_code(self, code: SupportsIndex, *, address: SupportsIndex = 1) -> int:
        """Reads the 1-4 bytes a ParameterCode names as one unsigned value, first byte lowest."""
        code = _check_code(code)
        address = _check_byte("address", address)
        value = ctypes.c_int32()
        if not self._call("read parameter", self._functions.read_parameter, address, code, ctypes.byref(value)):
            raise self._failure(NoReply, "read parameter", address, _NO_REPLY)
        return value.value & 0xFFFFFFFF

    def write_parameter_code(self, code: SupportsIndex, value: SupportsIndex, *, address: SupportsIndex = 1) -> None:
        """Writes ``value`` to the 1-4 bytes a ParameterCode names, first byte lowest."""
        code = _check_code(code)
        value = _check_range("value", value, 0, (1 << (8 * (code >> 8))) - 1)
        address = _check_byte("address", address)
        signed = value - (1 << 32) if value >= 1 << 31 else value
        if not self._call("write parameter", self._functions.write_parameter, address, code, signed):
            raise self._failure(WriteFailed, "write parameter", address, _NOT_WRITTEN)

    def save_to_flash(self, *, address: SupportsIndex = 1) -> None:
        """Saves the parameters to the sensor's flash; raises NoReply unless it acknowledges."""
        self._flash("save to flash", self._functions.flush_to_flash, address)

    def restore_from_flash(self, *, address: SupportsIndex = 1) -> None:
        """Restores the parameters from the sensor's flash; raises NoReply unless it acknowledges."""
        self._flash("restore from flash", self._functions.restore_from_flash, address)

    def _flash(self, operation: str, function: Callable[..., int], address: SupportsIndex) -> None:
        address = _check_byte("address", address)
        if not self._call(operation, function, address):
            raise self._failure(
                NoReply,
                operation,
                address,
                "no acknowledgement as expected (silent, short or other reply, or the port failed)",
            )

    def stop_stream(self, *, address: SupportsIndex = 1) -> None:
        """Stops the sensor's stream, also one another program left running, and waits for a quiet line.

        A stream of this connection is stopped as Stream.stop() does. Else
        the stop request goes out as it is, and the results already on their
        way are read off the line. Raises Unrequested when results keep
        coming (is another program streaming it?), WriteFailed when the
        request could not be sent.
        """
        address = _check_byte("address", address)
        for stream in list(self._streams):
            if stream.running:
                stream.stop()
        with self._lock:
            handle = self._check_usable("stop stream")
            _log.debug("stop stream on %s (address %d)", self._where, address)
            if self._functions.stop_stream(handle, address) != 1:
                self._after_failure()
                raise self._failure(WriteFailed, "stop stream", address, _NOT_WRITTEN)
            quiet, dropped = self._wait_quiet(handle, 0, _DRAIN_LIMIT_MS)
            if quiet is False:
                self._quiet_before = 0
                error = Unrequested(
                    f"sensor {address} is still sending after stop (is another program streaming it?)",
                    operation="stop stream",
                    port=self._where,
                    address=address,
                )
                error.dropped = dropped
                raise error
            self._quiet_before = None

    def raw(self, request: BytesLike, reply_length: SupportsIndex, *, allow_short: bool = False) -> bytes:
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
        if len(received) < reply_length:
            with self._lock:
                self._after_failure()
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
        address: SupportsIndex = 1,
        count: Optional[SupportsIndex] = None,
        timestamps: Literal[False] = False,
        silence: SupportsFloat = DEFAULT_SILENCE,
    ) -> "Stream[int]": ...

    @overload
    def stream(
        self, *, address: SupportsIndex = 1, count: Optional[SupportsIndex] = None, timestamps: Literal[True], silence: SupportsFloat = DEFAULT_SILENCE
    ) -> "Stream[Timestamped]": ...

    @overload
    def stream(
        self, *, address: SupportsIndex = 1, count: Optional[SupportsIndex] = None, timestamps: bool, silence: SupportsFloat = DEFAULT_SILENCE
    ) -> "Union[Stream[int], Stream[Timestamped]]": ...

    def stream(
        self,
        *,
        address: SupportsIndex = 1,
        count: Optional[SupportsIndex] = None,
        timestamps: bool = False,
        silence: SupportsFloat = DEFAULT_SILENCE,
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
        seconds = _check_seconds("silence", silence, 24 * 3600)
        with self._lock:
            self._check_usable("stream")
        stream: Union[Stream[int], Stream[Timestamped]]
        if timestamps:
            stream = Stream(self, address, count, seconds, _timestamped)
        else:
            stream = Stream(self, address, count, seconds, _plain)
        self._streams.add(stream)
        return stream


def _plain(value: int, arrived: float) -> int:
    return value


def _timestamped(value: int, arrived: float) -> Timestamped:
    return Timestamped(arrived, value, time.time() - (time.monotonic() - arrived))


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
        self,
        connection: Connection,
        address: int,
        count: Optional[int],
        silence: float,
        wrap: Callable[[int, float], T],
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
        # For the arrival times: one result's time on the line, the last
        # arrival, and the sensor's pace as seen while the reader kept up.
        self._result_s = _RESULT_BITS / max(connection.baud, 1)
        self._last_arrival: Optional[float] = None
        self._last_kept_up = False
        self._pace: Optional[float] = None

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
            if connection._quiet_before is not None:
                connection._ensure_quiet(handle, "stream start", self.address)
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
                if not sent or connection._library.ext.wait_quiet is None:
                    # A library that returns from a stop at once leaves the
                    # result in flight to the next request's check.
                    connection._quiet_before = LATE_REPLY_MS if not sent else 0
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
                value, arrived = self._read()
            except StopIteration:
                raise
            except BaseException:
                self.stop(suppress=True)
                raise
            self.received += 1
        return self._wrap(value, arrived)

    def __reduce__(self) -> Any:
        raise TypeError(_NOT_PICKLED.format(kind="Stream"))

    def _arrival(self, kept_up: bool, read_at: float) -> float:
        """When the result just read arrived on the line, on the monotonic clock.

        The bytes still waiting in the port's input queue came after it: the
        whole results among them are a backlog the program has not kept up
        with, each one the sensor's pace apart (as measured while the reader
        kept up, else one result's time on the line), and a part result took
        its bytes' time. Where the queue cannot be asked (USB, Windows) the
        time of reading stands.
        """
        waiting = _bytes_waiting(self._connection._fd)
        if waiting is None:
            arrival = read_at
        else:
            behind, part = divmod(waiting, 4)
            spacing = max(self._pace or 0.0, self._result_s)
            arrival = read_at - behind * spacing - part * self._result_s / 4
        last = self._last_arrival
        if last is not None:
            arrival = min(max(arrival, last + self._result_s), read_at)
            if kept_up and self._last_kept_up and waiting is not None and waiting < 4:
                gap = arrival - last
                self._pace = gap if self._pace is None else 0.75 * self._pace + 0.25 * gap
        self._last_arrival = arrival
        self._last_kept_up = kept_up and (waiting is None or waiting < 4)
        return arrival

    def _read(self) -> Tuple[int, float]:
        connection = self._connection
        function = connection._functions.get_stream_measure
        value = ctypes.c_uint16()
        waited_since = time.monotonic()
        # Whether the reader had to wait for this result: no whole one was queued.
        before = _bytes_waiting(connection._fd)
        kept_up = before is None or before < 4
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
                    return value.value, self._arrival(kept_up, time.monotonic())
                if _line_hung_up(connection._fd):
                    raise connection._failure(HungUp, "stream read", self.address, _HUNG_UP)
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

    def __reduce__(self) -> Any:
        raise TypeError(_NOT_PICKLED.format(kind="Sensor"))

    def stop_stream(self) -> None:
        """Stops the sensor's stream, also one another program left running (Connection.stop_stream)."""
        self.connection.stop_stream(address=self.address)

    def hello(self) -> Hello:
        """Identifies the sensor: its hello record (Connection.hello)."""
        return self.connection.hello(address=self.address)

    def measure(self) -> int:
        """One measurement, 0-65535 (Connection.measure)."""
        return self.connection.measure(address=self.address)

    def lock_result(self) -> None:
        """Asks the sensor to latch a measurement for the next measure() (Connection.lock_result)."""
        self.connection.lock_result(address=self.address)

    def read_parameters(self, first: SupportsIndex, count: SupportsIndex) -> bytes:
        """Reads ``count`` parameter bytes from index ``first`` on (Connection.read_parameters)."""
        return self.connection.read_parameters(first, count, address=self.address)

    def write_parameters(self, first: SupportsIndex, data: BytesLike) -> None:
        """Writes ``data`` to the parameters from index ``first`` on (Connection.write_parameters)."""
        self.connection.write_parameters(first, data, address=self.address)

    def read_parameter_code(self, code: SupportsIndex) -> int:
        """Reads the bytes a ParameterCode names as one value (Connection.read_parameter_code)."""
        return self.connection.read_parameter_code(code, address=self.address)

    def write_parameter_code(self, code: SupportsIndex, value: SupportsIndex) -> None:
        """Writes ``value`` to the bytes a ParameterCode names (Connection.write_parameter_code)."""
        self.connection.write_parameter_code(code, value, address=self.address)

    def save_to_flash(self) -> None:
        """Saves the parameters to the sensor's flash (Connection.save_to_flash)."""
        self.connection.save_to_flash(address=self.address)

    def restore_from_flash(self) -> None:
        """Restores the parameters from the sensor's flash (Connection.restore_from_flash)."""
        self.connection.restore_from_flash(address=self.address)

    def raw(self, request: BytesLike, reply_length: SupportsIndex, *, allow_short: bool = False) -> bytes:
        """Sends ``request`` unchanged and reads the reply (Connection.raw).

        The request is sent as given: the sensor's address is not added.
        """
        return self.connection.raw(request, reply_length, allow_short=allow_short)

    @overload
    def stream(
        self, *, count: Optional[SupportsIndex] = None, timestamps: Literal[False] = False, silence: SupportsFloat = DEFAULT_SILENCE
    ) -> Stream[int]: ...

    @overload
    def stream(
        self, *, count: Optional[SupportsIndex] = None, timestamps: Literal[True], silence: SupportsFloat = DEFAULT_SILENCE
    ) -> Stream[Timestamped]: ...

    @overload
    def stream(
        self, *, count: Optional[SupportsIndex] = None, timestamps: bool, silence: SupportsFloat = DEFAULT_SILENCE
    ) -> Union[Stream[int], Stream[Timestamped]]: ...

    def stream(
        self, *, count: Optional[SupportsIndex] = None, timestamps: bool = False, silence: SupportsFloat = DEFAULT_SILENCE
    ) -> Union[Stream[int], Stream[Timestamped]]:
        """A stream of measurements from this sensor (Connection.stream)."""
        return self.connection.stream(address=self.address, count=count, timestamps=timestamps, silence=silence)


def _forget_inherited() -> None:
    for connection in list(_connections):
        connection._forget()


def _stop_streams_at_exit() -> None:
    # A program that ends with a stream running (a daemon thread still
    # reading, an uncaught exception in a thread) must not leave the sensor
    # streaming at the next program. Runs before daemon threads are frozen.
    for connection in list(_connections):
        if connection._inherited:
            continue
        for stream in list(connection._streams):
            try:
                stream.stop(suppress=True)
            except Exception:
                pass


atexit.register(_stop_streams_at_exit)


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_inherited)


def _library_of(library: Union[Library, PathLike, None]) -> Library:
    return library if isinstance(library, Library) else load_library(library)


def _open(
    family: FamilyName, what: str, name: Any, baud: SupportsIndex, library: Union[Library, PathLike, None]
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
        # Asked at once, in this thread: the library keeps the last failure per thread.
        record = lib.ext.error()
        if family == "usb":
            raise OpenFailed(
                f"cannot open the FTDI bridge at {baud} baud"
                + (f" ({lib.ext.describe(record)})" if record is not None and lib.ext.describe(record) else "")
                + "; `python -m nemlo ports` lists the bridges by the description open_usb() takes",
                port=f"USB {text!r}",
            )
        raise _open_failure(text, baud, record)
    _log.debug("opened %s at %d baud", text if family == "serial" else f"USB {text!r}", baud)
    return Connection(lib, family, text, baud, value)


_IN_USE = "Device or resource busy: in use by another program"


def _open_failure(port: str, baud: int, record: Optional[ExtError] = None) -> OpenFailed:
    """Why a serial port would not open: the library's own account, else asked of the system."""
    if record is not None and record.stage == STAGE_OPEN and record.system_error > 0 and sys.platform != "win32":
        number = record.system_error
        if number in (_errno.EWOULDBLOCK, _errno.EAGAIN, _errno.EBUSY):
            # The port's exclusive lock, or another program's TIOCEXCL.
            return OpenFailed(_IN_USE, port=port, errno=_errno.EBUSY, strerror=_IN_USE)
        text = "Not a serial port" if number == _errno.ENOTTY else os.strerror(number)
        return OpenFailed(text, port=port, errno=number, strerror=text)
    reason = _why_not_open(port)
    if reason is None:
        return OpenFailed(f"cannot open at {baud} baud (the port refused the line settings)", port=port)
    number, text = reason
    return OpenFailed(text, port=port, errno=number, strerror=text)


def _why_not_open(port: str) -> Optional[Tuple[int, str]]:
    if sys.platform == "win32":
        return None
    import fcntl

    in_use = _IN_USE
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


def open_serial(port: PathLike, baud: SupportsIndex = 9600, *, library: Union[Library, PathLike, None] = None) -> Connection:
    """Opens the serial port ``port`` ("/dev/ttyUSB0", "\\\\.\\COM3") exclusively at ``baud``, 8E1."""
    return _open("serial", "port", port, baud, library)


def open_usb(description: str, baud: SupportsIndex = 9600, *, library: Union[Library, PathLike, None] = None) -> Connection:
    """Opens the FTDI USB bridge whose description is exactly ``description``, at ``baud``, 8E1."""
    return _open("usb", "description", description, baud, library)
