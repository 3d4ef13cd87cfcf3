"""Errors as Python programs handle them: OSError with errno for opens, pickled across processes, copied."""

from __future__ import annotations

import concurrent.futures
import copy
import errno
import multiprocessing
import os
import pickle

import pytest

import nemlo
from conftest import LIBRARY


def test_open_failures_carry_the_systems_reason(tmp_path, simulator):
    not_a_tty = tmp_path / "file"
    not_a_tty.write_text("")
    sim = simulator()
    cases = [
        (str(tmp_path / "ttyUSB9"), errno.ENOENT, "No such file or directory"),
        (str(tmp_path), errno.EISDIR, "Is a directory"),
        (str(not_a_tty), errno.ENOTTY, "Not a serial port"),
        (sim.port, errno.EBUSY, "in use by another program"),
    ]
    if os.geteuid() != 0:
        locked = tmp_path / "locked"
        locked.write_text("")
        locked.chmod(0)
        cases.append((str(locked), errno.EACCES, "Permission denied"))
    with nemlo.open_serial(sim.port, library=LIBRARY):
        for port, number, words in cases:
            with pytest.raises(OSError) as caught:
                nemlo.open_serial(port, library=LIBRARY)
            error = caught.value
            assert isinstance(error, nemlo.OpenFailed) and isinstance(error, nemlo.NemloError)
            assert (error.errno, error.filename, error.port, error.operation) == (number, port, port, "open")
            assert words in error.strerror
            assert str(error) == f"[Errno {number}] {error.strerror}: {port!r}"
    # The probe took nothing away: the port opens once it is free.
    nemlo.open_serial(sim.port, library=LIBRARY).close()


def test_usb_open_failure_has_no_errno(usb_double):
    with pytest.raises(nemlo.OpenFailed) as caught:
        nemlo.open_usb("No Such Bridge", library=LIBRARY)
    assert caught.value.errno is None and "No Such Bridge" in str(caught.value)


ERRORS = [
    lambda: nemlo.NoReply("no valid reply", operation="measure", port="/dev/ttyUSB0", address=3),
    lambda: nemlo.ShortReply("1 of 4", received=b"\x81", wanted=4, operation="raw", port="/dev/ttyUSB0"),
    lambda: nemlo.WriteFailed("not written", operation="lock result", port="USB 'Nemlo Sensor'", address=1),
    lambda: nemlo.ConnectionClosed("closed", operation="hello", port="/dev/ttyUSB0"),
    lambda: nemlo.HungUp("hung up", operation="measure", port="/dev/ttyUSB0", address=1),
    lambda: nemlo.HungUp("hung up", operation="measure", port="/dev/ttyUSB0", address=1, errno=5,
                         strerror="Input/output error"),
    lambda: nemlo.NoReply("no valid reply", operation="hello", port="/dev/ttyUSB0", address=1, errno=5),
    lambda: nemlo.Unrequested("sensor 1 is sending unrequested data", operation="hello", port="/dev/ttyUSB0",
                              address=1),
    lambda: nemlo.StreamOpen("a stream is running", operation="measure", port="/dev/ttyUSB0"),
    lambda: nemlo.LibraryNotFound(["/x/libnemlo.so.1: no such file"]),
    lambda: nemlo.OpenFailed("No such file or directory", port="/dev/ttyUSB9", errno=2),
    lambda: nemlo.OpenFailed("cannot open at 9600 baud", port="/dev/ttyUSB9"),
]


def test_line_failures_are_oserrors_and_usage_errors_are_not():
    line = [nemlo.OpenFailed, nemlo.NoReply, nemlo.ShortReply, nemlo.WriteFailed, nemlo.HungUp, nemlo.Unrequested]
    assert all(issubclass(kind, nemlo.LineError) and issubclass(kind, OSError) for kind in line)
    assert not any(issubclass(kind, ValueError) for kind in line)
    assert issubclass(nemlo.ConnectionClosed, ValueError) and not issubclass(nemlo.ConnectionClosed, OSError)
    assert not issubclass(nemlo.StreamOpen, OSError)
    error = nemlo.HungUp("the line hung up", operation="measure", port="/dev/ttyUSB0", address=1, errno=5,
                         strerror="Input/output error")
    assert (error.errno, error.strerror, error.filename) == (5, "Input/output error", "/dev/ttyUSB0")
    assert str(error) == "measure on /dev/ttyUSB0 (address 1): the line hung up ([Errno 5] Input/output error)"


def fields(error: BaseException) -> tuple:
    extra = (error.errno, error.strerror, error.filename) if isinstance(error, OSError) else ()
    return (type(error), error.args, str(error), dict(vars(error)), extra)


@pytest.mark.parametrize("make", ERRORS, ids=lambda make: type(make()).__name__)
def test_errors_pickle_and_copy_with_their_fields(make):
    error = make()
    error.partial = b"\x01"  # what a run attaches
    for clone in (pickle.loads(pickle.dumps(error)), copy.copy(error), copy.deepcopy(error)):
        assert fields(clone) == fields(error)


def fail(index: int) -> None:
    raise ERRORS[index]()


def test_an_error_crosses_a_process_pool():
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as pool:
        future = pool.submit(fail, 0)
        with pytest.raises(nemlo.NoReply) as caught:
            future.result(timeout=60)
    assert fields(caught.value) == fields(ERRORS[0]())
