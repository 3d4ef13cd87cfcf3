"""Exceptions raised by the nemlo package.

The C library reports every failure as the result 0 and nothing else, so an
exception says what is known from the call itself: which operation failed, on
which port and for which sensor address, and what a 0 can mean for that
operation. Bad arguments and a closed connection are refused in Python, before
anything reaches the library, with ValueError or TypeError.
"""

from __future__ import annotations

from typing import Optional, Sequence

__all__ = [
    "NemloError",
    "LibraryNotFound",
    "OpenFailed",
    "NoReply",
    "ShortReply",
    "WriteFailed",
    "ConnectionClosed",
]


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


class OpenFailed(NemloError):
    """The port or USB bridge could not be opened (missing, busy, or not configurable)."""


class NoReply(NemloError):
    """No valid reply: the sensor was silent, its reply was short, or the port failed.

    The library cannot tell these apart, and it reports a flash acknowledgement
    other than the expected one in the same way, so a failed save_to_flash() or
    restore_from_flash() raises this too.
    """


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


class WriteFailed(NemloError):
    """A request that reads nothing back could not be written to the port.

    Lock result, start and stop stream and parameter writes read no reply, so a
    0 from the library can only mean that sending failed (part of a parameter
    run may have been written: the run goes from its last byte to its first).
    """


class ConnectionClosed(ValueError):
    """The connection was used after close(); nothing was sent."""
