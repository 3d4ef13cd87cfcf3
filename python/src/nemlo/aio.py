"""Nemlo sensors from asyncio: the same connections, operations, errors and stop guarantees, off the event loop.

    import asyncio
    import nemlo.aio

    async def main() -> None:
        async with nemlo.aio.open_serial("/dev/ttyUSB0", 115200) as conn:
            sensor = conn.sensor(1)
            print(await sensor.measure())
            async with sensor.stream(count=100) as values:
                async for value in values:
                    print(value)

    asyncio.run(main())

Every library call runs in a worker thread of the connection's own, so the
event loop never waits for the line: a measurement's 30 ms or a stream's
wait for its next result let every other task run. The objects wrap those of
the blocking interface (Connection, Sensor, Stream) and raise the same
exceptions. A stream sends stop when its ``async with`` block ends, when the
task reading it is cancelled, when it is garbage collected, when the
connection closes, and at the latest when the program exits.

A cancelled operation other than a stream read runs to its end in its
thread (a library call cannot be cut short); only its result is dropped.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import functools
import threading
from typing import (
    Any,
    Callable,
    Generator,
    Generic,
    Literal,
    Optional,
    SupportsFloat,
    SupportsIndex,
    TypeVar,
    Union,
    overload,
)

from . import connection as _blocking
from ._library import Library, PathLike
from .connection import DEFAULT_SILENCE, BytesLike, Hello, Timestamped

__all__ = ["Connection", "Sensor", "Stream", "open_serial", "open_usb"]

T = TypeVar("T")
R = TypeVar("R")

#: Worker threads per connection: one for the stream being read, and others
#: so a stop, a close or an operation of another task are not held up by it.
_WORKERS = 4
#: Seconds a new connection waits for its workers to be up.
_WORKERS_START_S = 5.0


class _End:
    """What a worker hands back for a stream that is over (StopIteration cannot cross a future)."""


_END = _End()


class Connection:
    """An open serial port or USB bridge for asyncio; use nemlo.aio.open_serial() or open_usb().

    The operations are those of nemlo.Connection, as coroutines. Its worker
    threads start with it: in open_serial()'s and open_usb()'s own thread, or
    in the caller's when a blocking connection is wrapped as Connection(conn).
    """

    def __init__(self, blocking: _blocking.Connection) -> None:
        #: The blocking connection underneath.
        self.blocking = blocking
        self._executor = concurrent.futures.ThreadPoolExecutor(_WORKERS, thread_name_prefix="nemlo")
        self._start_workers()

    def _start_workers(self) -> None:
        # All workers now, not one by one as calls find none idle: starting a
        # thread holds the caller up for half a millisecond or more, and that
        # caller would be the event loop, at a stream's start or in the midst
        # of it. open_serial() and open_usb() get here in a thread of their own.
        # Each submit finds every worker so far waiting here, so it starts one.
        started = threading.Barrier(_WORKERS + 1, timeout=_WORKERS_START_S)
        try:
            for _ in range(_WORKERS):
                self._executor.submit(started.wait)
            started.wait()
        except threading.BrokenBarrierError:
            pass  # not all up in time: the others start when calls find none idle
        except BaseException:
            started.abort()
            self._executor.shutdown(wait=False)
            raise

    async def _run(self, function: Callable[..., R], *args: Any, **kwargs: Any) -> R:
        call = functools.partial(function, *args, **kwargs)
        if self.blocking.closed:
            # Refused at once without the library (ConnectionClosed), or nothing to do.
            return call()
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(self._executor, call)

    def _submit(self, function: Callable[..., Any], *args: Any, **kwargs: Any) -> None:
        # For work that must happen although nobody waits for it (a stop from a finalizer).
        try:
            self._executor.submit(function, *args, **kwargs)
        except RuntimeError:  # the executor is shut down: do it here
            function(*args, **kwargs)

    @property
    def port(self) -> str:
        """The serial port, or the USB bridge's description."""
        return self.blocking.port

    @property
    def closed(self) -> bool:
        """True after close()."""
        return self.blocking.closed

    async def close(self) -> None:
        """Stops any stream still running on it, then closes; does nothing when closed."""
        try:
            await self._run(self.blocking.close)
        finally:
            self._executor.shutdown(wait=False)

    async def __aenter__(self) -> "Connection":
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    def __reduce__(self) -> Any:
        raise TypeError(_blocking._NOT_PICKLED.format(kind="Connection"))

    def __repr__(self) -> str:
        return "<nemlo.aio" + repr(self.blocking)[len("<nemlo") :]

    def sensor(self, address: SupportsIndex = 1) -> "Sensor":
        """The sensor at ``address`` on this connection."""
        return Sensor(self, self.blocking.sensor(address))

    async def hello(self, *, address: SupportsIndex = 1) -> Hello:
        """Identifies the sensor: its hello record (nemlo.Connection.hello)."""
        return await self._run(self.blocking.hello, address=address)

    async def measure(self, *, address: SupportsIndex = 1) -> int:
        """One measurement, 0-65535 (nemlo.Connection.measure)."""
        return await self._run(self.blocking.measure, address=address)

    async def lock_result(self, *, address: SupportsIndex = 1) -> None:
        """Asks the sensor to latch a measurement for the next measure()."""
        await self._run(self.blocking.lock_result, address=address)

    async def read_parameters(self, first: SupportsIndex, count: SupportsIndex, *, address: SupportsIndex = 1) -> bytes:
        """Reads ``count`` parameter bytes from index ``first`` on (nemlo.Connection.read_parameters)."""
        return await self._run(self.blocking.read_parameters, first, count, address=address)

    async def write_parameters(self, first: SupportsIndex, data: BytesLike, *, address: SupportsIndex = 1) -> None:
        """Writes ``data`` to the parameters from index ``first`` on (nemlo.Connection.write_parameters)."""
        await self._run(self.blocking.write_parameters, first, data, address=address)

    async def read_parameter_code(self, code: SupportsIndex, *, address: SupportsIndex = 1) -> int:
        """Reads the bytes a ParameterCode names as one value."""
        return await self._run(self.blocking.read_parameter_code, code, address=address)

    async def write_parameter_code(
        self, code: SupportsIndex, value: SupportsIndex, *, address: SupportsIndex = 1
    ) -> None:
        """Writes ``value`` to the bytes a ParameterCode names."""
        await self._run(self.blocking.write_parameter_code, code, value, address=address)

    async def save_to_flash(self, *, address: SupportsIndex = 1) -> None:
        """Saves the parameters to the sensor's flash."""
        await self._run(self.blocking.save_to_flash, address=address)

    async def restore_from_flash(self, *, address: SupportsIndex = 1) -> None:
        """Restores the parameters from the sensor's flash."""
        await self._run(self.blocking.restore_from_flash, address=address)

    async def stop_stream(self, *, address: SupportsIndex = 1) -> None:
        """Stops the sensor's stream, also one another program left running (nemlo.Connection.stop_stream)."""
        await self._run(self.blocking.stop_stream, address=address)

    async def raw(self, request: BytesLike, reply_length: SupportsIndex, *, allow_short: bool = False) -> bytes:
        """Sends ``request`` unchanged and reads the reply (nemlo.Connection.raw)."""
        return await self._run(self.blocking.raw, request, reply_length, allow_short=allow_short)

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
        self,
        *,
        address: SupportsIndex = 1,
        count: Optional[SupportsIndex] = None,
        timestamps: Literal[True],
        silence: SupportsFloat = DEFAULT_SILENCE,
    ) -> "Stream[Timestamped]": ...

    @overload
    def stream(
        self,
        *,
        address: SupportsIndex = 1,
        count: Optional[SupportsIndex] = None,
        timestamps: bool,
        silence: SupportsFloat = DEFAULT_SILENCE,
    ) -> "Union[Stream[int], Stream[Timestamped]]": ...

    def stream(
        self,
        *,
        address: SupportsIndex = 1,
        count: Optional[SupportsIndex] = None,
        timestamps: bool = False,
        silence: SupportsFloat = DEFAULT_SILENCE,
    ) -> "Union[Stream[int], Stream[Timestamped]]":
        """A stream of measurements: ``async with`` and ``async for`` (nemlo.Connection.stream)."""
        blocking: "Union[_blocking.Stream[int], _blocking.Stream[Timestamped]]" = self.blocking.stream(
            address=address, count=count, timestamps=timestamps, silence=silence
        )
        stream: "Union[Stream[int], Stream[Timestamped]]" = Stream(self, blocking)  # type: ignore[misc]
        return stream


class Sensor:
    """The sensor at one address on an asyncio connection: the connection's coroutines without ``address``."""

    def __init__(self, connection: Connection, blocking: _blocking.Sensor) -> None:
        self.connection = connection
        #: The blocking sensor underneath.
        self.blocking = blocking
        self.address = blocking.address

    def __repr__(self) -> str:
        return "<nemlo.aio" + repr(self.blocking)[len("<nemlo") :]

    def __reduce__(self) -> Any:
        raise TypeError(_blocking._NOT_PICKLED.format(kind="Sensor"))

    async def hello(self) -> Hello:
        """Identifies the sensor: its hello record."""
        return await self.connection._run(self.blocking.hello)

    async def measure(self) -> int:
        """One measurement, 0-65535."""
        return await self.connection._run(self.blocking.measure)

    async def lock_result(self) -> None:
        """Asks the sensor to latch a measurement for the next measure()."""
        await self.connection._run(self.blocking.lock_result)

    async def read_parameters(self, first: SupportsIndex, count: SupportsIndex) -> bytes:
        """Reads ``count`` parameter bytes from index ``first`` on."""
        return await self.connection._run(self.blocking.read_parameters, first, count)

    async def write_parameters(self, first: SupportsIndex, data: BytesLike) -> None:
        """Writes ``data`` to the parameters from index ``first`` on."""
        await self.connection._run(self.blocking.write_parameters, first, data)

    async def read_parameter_code(self, code: SupportsIndex) -> int:
        """Reads the bytes a ParameterCode names as one value."""
        return await self.connection._run(self.blocking.read_parameter_code, code)

    async def write_parameter_code(self, code: SupportsIndex, value: SupportsIndex) -> None:
        """Writes ``value`` to the bytes a ParameterCode names."""
        await self.connection._run(self.blocking.write_parameter_code, code, value)

    async def save_to_flash(self) -> None:
        """Saves the parameters to the sensor's flash."""
        await self.connection._run(self.blocking.save_to_flash)

    async def restore_from_flash(self) -> None:
        """Restores the parameters from the sensor's flash."""
        await self.connection._run(self.blocking.restore_from_flash)

    async def stop_stream(self) -> None:
        """Stops the sensor's stream, also one another program left running."""
        await self.connection._run(self.blocking.stop_stream)

    async def raw(self, request: BytesLike, reply_length: SupportsIndex, *, allow_short: bool = False) -> bytes:
        """Sends ``request`` unchanged and reads the reply."""
        return await self.connection._run(self.blocking.raw, request, reply_length, allow_short=allow_short)

    @overload
    def stream(
        self,
        *,
        count: Optional[SupportsIndex] = None,
        timestamps: Literal[False] = False,
        silence: SupportsFloat = DEFAULT_SILENCE,
    ) -> "Stream[int]": ...

    @overload
    def stream(
        self, *, count: Optional[SupportsIndex] = None, timestamps: Literal[True], silence: SupportsFloat = DEFAULT_SILENCE
    ) -> "Stream[Timestamped]": ...

    @overload
    def stream(
        self, *, count: Optional[SupportsIndex] = None, timestamps: bool, silence: SupportsFloat = DEFAULT_SILENCE
    ) -> "Union[Stream[int], Stream[Timestamped]]": ...

    def stream(
        self,
        *,
        count: Optional[SupportsIndex] = None,
        timestamps: bool = False,
        silence: SupportsFloat = DEFAULT_SILENCE,
    ) -> "Union[Stream[int], Stream[Timestamped]]":
        """A stream of measurements from this sensor: ``async with`` and ``async for``."""
        return self.connection.stream(address=self.address, count=count, timestamps=timestamps, silence=silence)


class Stream(Generic[T]):
    """Measurements as the sensor streams them, for ``async for``; see nemlo.Connection.stream().

    Each result is read in a worker thread while the event loop goes on.
    """

    def __init__(self, connection: Connection, blocking: "_blocking.Stream[T]") -> None:
        self._connection = connection
        #: The blocking stream underneath.
        self.blocking = blocking

    @property
    def running(self) -> bool:
        """Whether start was sent and stop not yet."""
        return self.blocking.running

    @property
    def received(self) -> int:
        """Values read so far."""
        return self.blocking.received

    def __repr__(self) -> str:
        return "<nemlo.aio" + repr(self.blocking)[len("<nemlo") :]

    def __reduce__(self) -> Any:
        raise TypeError(_blocking._NOT_PICKLED.format(kind="Stream"))

    async def start(self) -> None:
        """Sends start stream (once); raises StreamOpen if another stream runs on the connection."""
        await self._connection._run(self.blocking.start)

    async def stop(self) -> None:
        """Sends stop stream, once, if start was sent."""
        await self._connection._run(self.blocking.stop)

    async def __aenter__(self) -> "Stream[T]":
        await self.start()
        return self

    async def __aexit__(self, exc_type: object, exc: object, traceback: object) -> None:
        # An exception on its way out wins over a failing stop.
        await self._connection._run(self.blocking.stop, suppress=exc_type is not None)

    def __aiter__(self) -> "Stream[T]":
        return self

    def _next(self) -> Union[T, _End]:
        try:
            return next(self.blocking)
        except StopIteration:
            return _END

    async def __anext__(self) -> T:
        try:
            value = await self._connection._run(self._next)
        except asyncio.CancelledError:
            # The read goes on in its thread until the stop gets in.
            self._connection._submit(self.blocking.stop, suppress=True)
            raise
        if isinstance(value, _End):
            raise StopAsyncIteration
        return value

    def __del__(self) -> None:
        # A stream left by break without async with: stopped in a worker,
        # not on the event loop (a stop waits for the line to go quiet).
        try:
            if self.blocking.running:
                self._connection._submit(self.blocking.stop, suppress=True)
        except Exception:
            pass


class _Opening:
    """What open_serial() and open_usb() return: ``await`` it, or use it in ``async with``."""

    def __init__(self, opener: Callable[[], _blocking.Connection]) -> None:
        self._opener = opener
        self._connection: Optional[Connection] = None

    def _open_blocking(self) -> Connection:
        blocking = self._opener()
        try:
            return Connection(blocking)
        except BaseException:
            blocking.close()
            raise

    async def _open(self) -> Connection:
        loop = asyncio.get_running_loop()
        # Opening purges and configures the port, and the connection starts
        # its workers: off the loop too.
        self._connection = await loop.run_in_executor(None, self._open_blocking)
        return self._connection

    def __await__(self) -> Generator[Any, None, Connection]:
        return self._open().__await__()

    async def __aenter__(self) -> Connection:
        return await self._open()

    async def __aexit__(self, *exc: object) -> None:
        if self._connection is not None:
            await self._connection.close()


def open_serial(
    port: PathLike, baud: SupportsIndex = 9600, *, library: Union[Library, PathLike, None] = None
) -> _Opening:
    """Opens a serial port as nemlo.open_serial() does: ``await`` it, or ``async with`` it."""
    return _Opening(functools.partial(_blocking.open_serial, port, baud, library=library))


def open_usb(
    description: str, baud: SupportsIndex = 9600, *, library: Union[Library, PathLike, None] = None
) -> _Opening:
    """Opens an FTDI USB bridge as nemlo.open_usb() does: ``await`` it, or ``async with`` it."""
    return _Opening(functools.partial(_blocking.open_usb, description, baud, library=library))
