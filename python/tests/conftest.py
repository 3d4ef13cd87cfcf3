"""Fixtures: the built library, the simulated sensor on a pseudo-terminal, the D2XX test double.

The build tree is NEMLO_BUILD_DIR, or build/default beside this package.
Every simulator runs with -v, and its log of the frames it received is how
the tests see the bytes on the wire.
"""

from __future__ import annotations

import ctypes
import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Callable, Iterator, List, Optional

import pytest

HERE = Path(__file__).resolve().parent
PACKAGE_SOURCE = HERE.parent / "src"
REPO = HERE.parent.parent
BUILD = Path(os.environ.get("NEMLO_BUILD_DIR", REPO / "build" / "default")).resolve()
LIBRARY = BUILD / "src" / "libnemlo.so.1"
SIMULATOR = BUILD / "tools" / "nemlo-sim" / "nemlo-sim"
NEMLO_TOOL = BUILD / "tools" / "nemlo" / "nemlo"
D2XX_DOUBLE = BUILD / "tests" / "usb_double" / "libftd2xx.so"

for needed in (LIBRARY, SIMULATOR, NEMLO_TOOL, D2XX_DOUBLE):
    if not needed.exists():
        raise RuntimeError(f"{needed} is missing: build first (cmake --build --preset default)")

if str(PACKAGE_SOURCE) not in sys.path:
    sys.path.insert(0, str(PACKAGE_SOURCE))

# Loaded into the process before the library's first USB call, so its
# dlopen("libftd2xx.so") finds this instance by its soname and the tests
# drive the same devices the library opens.
double = ctypes.CDLL(str(D2XX_DOUBLE), mode=ctypes.RTLD_GLOBAL)
double.ftdouble_add_device.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
double.ftdouble_add_device.restype = ctypes.c_int32
double.ftdouble_call_count.restype = ctypes.c_size_t
double.ftdouble_open_handles.restype = ctypes.c_size_t
double.ftdouble_reset.restype = None

import nemlo  # noqa: E402

_FRAME = re.compile(r"rx ((?:[0-9A-F]{2} ?)+)")


class Simulator:
    """nemlo-sim as a child process; ``frames`` are the requests it received, as bytes."""

    def __init__(self, *args: str) -> None:
        self.process = subprocess.Popen(
            [str(SIMULATOR), "-v", *args],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        assert self.process.stdout is not None
        self.port = self.process.stdout.readline().strip()
        if not self.port:
            self.process.kill()
            raise RuntimeError(f"nemlo-sim {' '.join(args)} did not start: {self.process.communicate()[1]}")
        self.log: List[str] = []
        self._frames: List[bytes] = []
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read_log, daemon=True)
        self._reader.start()

    def _read_log(self) -> None:
        assert self.process.stderr is not None
        for line in self.process.stderr:
            with self._changed:
                self.log.append(line.rstrip("\n"))
                match = _FRAME.search(line)
                if match:
                    self._frames.append(bytes.fromhex(match.group(1)))
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    @property
    def frames(self) -> List[bytes]:
        with self._changed:
            return list(self._frames)

    def wait_for(self, predicate: Callable[[List[bytes]], bool], timeout: float = 10.0) -> List[bytes]:
        """Waits until the frames received satisfy ``predicate``; returns them."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while not predicate(self._frames):
                remaining = deadline - time.monotonic()
                if remaining <= 0 or (not self._reader.is_alive() and not predicate(self._frames)):
                    raise AssertionError(f"the simulator never saw that; it received {self._frames}")
                self._changed.wait(remaining)
            return list(self._frames)

    def wait_for_frame(self, frame: bytes, timeout: float = 10.0) -> List[bytes]:
        return self.wait_for(lambda frames: frame in frames, timeout)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._reader.join(10)


@pytest.fixture
def simulator() -> Iterator[Callable[..., Simulator]]:
    """A factory: simulator("--value", "4660") starts one; all are stopped afterwards."""
    started: List[Simulator] = []

    def start(*args: str) -> Simulator:
        sim = Simulator(*args)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def usb_double() -> Iterator[Callable[[Simulator, str], None]]:
    """Registers a simulator's pseudo-terminal with the D2XX double under a description."""
    double.ftdouble_reset()

    def add(sim: Simulator, description: str = "Nemlo Sensor") -> None:
        assert double.ftdouble_add_device(description.encode(), sim.port.encode()) == 1

    yield add
    double.ftdouble_reset()


def open_family(family: str, sim: Simulator, usb: Optional[Callable[[Simulator, str], None]], baud: int = 115200) -> "nemlo.Connection":
    """Opens the simulator through one family (USB through the double)."""
    if family == "serial":
        return nemlo.open_serial(sim.port, baud, library=LIBRARY)
    assert usb is not None
    usb(sim, "Nemlo Sensor")
    return nemlo.open_usb("Nemlo Sensor", baud, library=LIBRARY)


def child_env() -> dict:
    """The environment of a Python child that imports nemlo from the source tree."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(PACKAGE_SOURCE), env.get("PYTHONPATH")) if p)
    env["NEMLO_LIBRARY"] = str(LIBRARY)
    return env
