"""Exceptions raised by the nemlo package.

The C library reports every failure as the result 0 and nothing else, so an
exception says what is known from the call itself: which operation failed, on
which port and for which sensor address, and what a 0 can mean for that
operation. Where the system can say more (why a port would not open, that the
line hung up), the package asks it after the failure. Bad arguments are
refused in Python, before anything reaches the library, with ValueError or
TypeError.

Every exception pickles and copies with all its fields, so it crosses a
process pool intact.
"""

from __future__ import annotations

from typing import Any, Dict, Optional, Sequence, Tuple, Type

__all__ = [
    "NemloError",
    "LibraryNotFound",
    "OpenFailed",
    "NoReply",
    "ShortReply",
    "WriteFailed",
    "ConnectionClosed",
    "HungUp",
    "LineError",
    "StreamOpen",
    "Unrequested",
]


def _rebuild(kind: "Type[NemloError]", args: Tuple[Any, ...], state: Dict[str, Any]) -> "NemloError":
    # The constructors take keyword-only fields: rebuilt without calling them.
    error = kind.__new__(kind, *args)
    error.args = args
    error.__dict__.update(state)
    return error


class NemloError(Exception):
    """A failure reported by the Nemlo library (or in finding it).

    ``operation`` names the call ("measure", "hello", "stream read", ...),
    ``port`` the serial port or USB description (None when no port is
    involved), ``address`` the sensor address the request went to (None for
    calls without one: open, close, a stream read, a raw command).
    """

    def __init__(
        self,
        reason: str,
        *,
        operation: str,
        port: Optional[str] = None,
        address: Optional[int] = None,
    ) -> None:
        super().__init__(reason)
        self.reason = reason
        self.operation = operation
        self.port = port
        self.address = address

    def __str__(self) -> str:
        where = ""
        if self.port is not None:
            where = f" on {self.port}"
        if self.address is not None:
            where += f" (address {self.address})"
        return f"{self.operation}{where}: {self.reason}"

    def __reduce__(self) -> Tuple[Any, ...]:
        return (_rebuild, (type(self), self.args, dict(self.__dict__)))


class LibraryNotFound(NemloError):
    """The C library could not be loaded; ``tried`` lists every place looked at, with why."""

    def __init__(self, tried: Sequence[str]) -> None:
        self.tried = tuple(tried)
        places = "; ".join(self.tried)
        super().__init__(
            f"cannot load the Nemlo library (looked at: {places}); "
            "pass its path (library=...) or set NEMLO_LIBRARY",
            operation="load library",
        )


class LineError(NemloError, OSError):
    """A failure on the line: an OSError, as pyserial's SerialException is, and a NemloError.

    ``errno`` and ``strerror`` carry the system's reason where it gave one
    (an unplugged port, a refused open), else None; ``filename`` is the port.
    """

    def __init__(
        self,
        reason: str,
        *,
        operation: str,
        port: Optional[str] = None,
        address: Optional[int] = None,
        errno: Optional[int] = None,
        strerror: Optional[str] = None,
    ) -> None:
        super().__init__(reason, operation=operation, port=port, address=address)
        # None when the system gave no reason, as OSError itself allows.
        self.errno = errno  # type: ignore[assignment]
        self.strerror = strerror if strerror is not None else (reason if errno is not None else None)  # type: ignore[assignment]
        self.filename = port
        if errno is not None:
            self.args = (errno, self.strerror)

    def __str__(self) -> str:
        text = NemloError.__str__(self)
        if self.errno is None or self.strerror in (None, self.reason):
            return text
        return f"{text} ([Errno {self.errno}] {self.strerror})"

    def __reduce__(self) -> Tuple[Any, ...]:
        state = dict(self.__dict__)
        state.update(errno=self.errno, strerror=self.strerror, filename=self.filename)
        return (_rebuild_line_error, (type(self), self.args, state))


def _rebuild_line_error(kind: "Type[LineError]", args: Tuple[Any, ...], state: Dict[str, Any]) -> "LineError":
    error = kind.__new__(kind)
    error.args = args
    # errno, strerror and filename live in OSError's own slots, not in __dict__.
    error.errno = state.pop("errno")
    error.strerror = state.pop("strerror")
    error.filename = state.pop("filename")
    error.__dict__.update(state)
    return error


class OpenFailed(LineError):
    """The port or USB bridge could not be opened; an OSError with the system's reason where known.

    For a serial port ``errno`` and ``strerror`` say why (``ENOENT``: no such
    port, ``EACCES``: no permission, ``ENOTTY``: not a serial port,
    ``EISDIR``: a directory, ``EBUSY``: in use by another program) and
    ``filename`` is the port. When the system gives no reason (a USB bridge
    not found, or a port that opened but refused its line settings)
    ``errno`` is None.
    """

    def __init__(
        self,
        reason: str,
        *,
        operation: str = "open",
        port: Optional[str] = None,
        address: Optional[int] = None,
        errno: Optional[int] = None,
        strerror: Optional[str] = None,
    ) -> None:
        super().__init__(reason, operation=operation, port=port, address=address, errno=errno, strerror=strerror)

    def __str__(self) -> str:
        if self.errno is None:
            return NemloError.__str__(self)
        return f"[Errno {self.errno}] {self.strerror}: {self.filename!r}"


class NoReply(LineError):
    """No valid reply: the sensor was silent, its reply was short, or the port failed.

    ``errno`` is the system's reason when the port failed, else None. A flash
    acknowledgement other than the expected one is reported in the same way,
    so a failed save_to_flash() or restore_from_flash() raises this too. A
    parameter read that fails part way keeps the bytes read before in
    ``partial``.
    """

    partial: bytes = b""


class ShortReply(NoReply):
    """A raw command got fewer bytes than it asked for (serial family only, where the count is known).

    ``received`` holds the bytes that did arrive, ``wanted`` the number asked for.
    """

    def __init__(
        self,
        reason: str,
        *,
        received: bytes,
        wanted: int,
        operation: str,
        port: Optional[str] = None,
        address: Optional[int] = None,
    ) -> None:
        super().__init__(reason, operation=operation, port=port, address=address)
        self.received = received
        self.wanted = wanted


class WriteFailed(LineError):
    """A request that reads nothing back could not be written to the port.

    Lock result, start and stop stream and parameter writes read no reply, so a
    0 from the library can only mean that sending failed. A parameter run goes
    from its last byte to its first; ``written`` holds the indices that were
    written before the failure, in ascending order.
    """

    written: Tuple[int, ...] = ()


class HungUp(LineError):
    """The line hung up: the device was unplugged or the other end closed it.

    An OSError with the system's errno (EIO when it named none), not a
    ValueError: a loop that skips values it cannot parse does not swallow it.
    The connection stays open until close(); every further exchange on it fails.
    """


class Unrequested(LineError):
    """The sensor is sending data nobody asked for: most often a stream another program left running.

    Raised before a connection's first request, and before any request after
    a failed or short exchange, when the line does not go quiet. Stop the
    stream with Sensor.stop_stream() (or `nemlo PORT stop`); ``dropped`` is
    how many bytes were thrown away while listening.
    """

    dropped: int = 0


class ConnectionClosed(NemloError, ValueError):
    """The connection is closed: a ValueError, as for a closed file.

    Raised without reaching the library when the connection was used after
    close() (also by another thread, part way through a parameter run) or in
    a forked child that inherited it. A line that went away is HungUp.
    """


class StreamOpen(NemloError):
    """A stream is running on the connection: stop it before any other exchange or a second stream.

    While a stream runs the sensor keeps sending results, and any other reply
    read on the line could be one of them.
    """

    def __str__(self) -> str:
        return f"{self.operation}: stream open on {self.port}: stop it first"
