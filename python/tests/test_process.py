"""A process's own faults: a forked child with inherited connections, Ctrl-C in a long run, close() from a thread."""

from __future__ import annotations

import signal
import subprocess
import sys
import textwrap
import threading

import pytest

import nemlo
from conftest import LIBRARY, child_env, open_family

START, STOP, MEASURE = b"\x01\x87", b"\x01\x88", b"\x01\x86"

FORK = textwrap.dedent(
    """
    import gc, os, sys
    import nemlo
    conn = nemlo.open_serial(sys.argv[1], 115200)
    values = conn.stream()
    values.start()
    next(values)
    pid = os.fork()
    if pid == 0:
        # The child's own clean ending: every finalizer runs.
        try:
            conn.measure()
        except nemlo.ConnectionClosed as e:
            print("child:", e, flush=True)
        print("child iterates:", list(values), flush=True)
        values.stop()
        conn.close()
        del values, conn
        gc.collect()
        sys.exit(0)
    _, status = os.waitpid(pid, 0)
    print("child status", status, flush=True)
    print("parent reads", sum(1 for _, _ in zip(range(5), values)), flush=True)
    print("parent running", values.running, flush=True)
    values.stop()
    conn.close()
    """
)


def test_a_forked_child_leaves_the_parents_connection_alone(simulator):
    sim = simulator("--value", "4321", "--stream-interval-ms", "5")
    done = subprocess.run(
        [sys.executable, "-c", FORK, sim.port], capture_output=True, text=True, env=child_env(), timeout=60
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("child: measure on ") and "inherited from the parent process" in lines[0]
    assert lines[1:] == [
        "child iterates: []",
        "child status 0",
        "parent reads 5",
        "parent running True",
    ]
    # One stop only, the parent's, and the port stayed the parent's.
    assert sim.wait_for(lambda f: STOP in f) == [START, STOP]


def run_and_interrupt(script: str, sim, frames_before_sigint: int) -> tuple:
    child = subprocess.Popen(
        [sys.executable, "-c", script, sim.port],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=child_env(),
    )
    try:
        sim.wait_for(lambda f: len(f) >= frames_before_sigint, timeout=30)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    # The child is gone: nothing more can arrive.
    sim.wait_for(lambda f: True)
    return child.returncode, out, err, sim.frames


READ_RUN = textwrap.dedent(
    """
    import sys
    import nemlo
    with nemlo.open_serial(sys.argv[1], 115200) as conn:
        try:
            conn.read_parameters(0, 255)
        except KeyboardInterrupt as e:
            print(e.partial.hex(), flush=True)
            raise
    """
)

WRITE_RUN = textwrap.dedent(
    """
    import sys
    import nemlo
    with nemlo.open_serial(sys.argv[1], 115200) as conn:
        try:
            conn.write_parameters(0, bytes(range(255)))
        except KeyboardInterrupt as e:
            print(" ".join(map(str, e.written)), flush=True)
            raise
    """
)


def test_ctrl_c_ends_a_parameter_read_with_the_bytes_read(simulator):
    sim = simulator("--stream-interval-ms", "5")
    code, out, err, frames = run_and_interrupt(READ_RUN, sim, 4)
    assert code != 0 and "KeyboardInterrupt" in err
    partial = bytes.fromhex(out.strip())
    # Every request sent got its byte into partial, and the run stopped within a byte or two of the signal.
    assert frames == [b"\x01\x82" + bytes([0x80 | (i & 15), 0x80 | (i >> 4)]) for i in range(len(frames))]
    assert len(partial) == len(frames) and 4 <= len(frames) <= 8
    with nemlo.open_serial(sim.port, 115200, library=LIBRARY) as conn:
        assert conn.read_parameters(0, len(partial)) == partial


def test_ctrl_c_ends_a_parameter_write_saying_which_were_written(simulator):
    sim = simulator()
    code, out, err, frames = run_and_interrupt(WRITE_RUN, sim, 3)
    assert code != 0 and "KeyboardInterrupt" in err
    written = [int(i) for i in out.split()]
    # The run goes from the last index down; exactly the frames the sensor saw.
    sent = [frame[2] & 15 | (frame[3] & 15) << 4 for frame in frames]
    assert [frame[:2] for frame in frames] == [b"\x01\x83"] * len(frames)
    assert sent == list(range(254, 254 - len(frames), -1)) and 3 <= len(frames) <= 7
    assert written == sorted(sent)


@pytest.mark.parametrize("run", ["read", "write"])
def test_close_from_another_thread_ends_a_run_at_its_next_byte(run, simulator):
    sim = simulator()
    conn = open_family("serial", sim, None)
    caught = []

    def work() -> None:
        try:
            if run == "read":
                conn.read_parameters(0, 255)
            else:
                conn.write_parameters(0, bytes(255))
        except nemlo.ConnectionClosed as e:
            caught.append(e)

    worker = threading.Thread(target=work)
    worker.start()
    sim.wait_for(lambda f: len(f) >= 3, timeout=30)
    conn.close()
    at_close = len(sim.frames)
    worker.join(10)
    assert not worker.is_alive() and conn.closed
    assert len(caught) == 1
    done = caught[0].partial if run == "read" else caught[0].written
    assert at_close - 1 <= len(done) <= at_close
    assert len(sim.frames) <= at_close + 1


SILENT_STREAM = textwrap.dedent(
    """
    import sys
    import nemlo
    with nemlo.open_serial(sys.argv[1], 115200) as conn:
        with conn.stream(silence=600) as values:
            next(values)
    """
)


def test_ctrl_c_ends_a_long_wait_for_a_stream_result_with_a_stop(simulator):
    sim = simulator("--silent")
    code, out, err, frames = run_and_interrupt(SILENT_STREAM, sim, 1)
    assert code != 0 and "KeyboardInterrupt" in err
    assert frames == [START, STOP]


def test_close_from_another_thread_ends_a_long_stream_wait(simulator):
    sim = simulator("--silent")
    conn = open_family("serial", sim, None)
    values = conn.stream(silence=600)
    ended = []

    def read() -> None:
        ended.append(list(values))

    worker = threading.Thread(target=read)
    worker.start()
    sim.wait_for_frame(START)
    conn.close()
    worker.join(10)  # the silence is 600 s: only the close can end it
    assert not worker.is_alive() and ended == [[]] and conn.closed
    assert sim.wait_for(lambda f: STOP in f) == [START, STOP]
