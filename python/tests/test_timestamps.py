"""Stream time stamps say when a result arrived on the line, also for results that waited for a busy program."""

from __future__ import annotations

import time

import nemlo
from conftest import LIBRARY

INTERVAL = 0.010  # the simulator's pace between results


def test_a_stalled_consumer_gets_the_times_results_arrived(simulator):
    sim = simulator("--baud", "115200", "--stream-interval-ms", "10", "--waveform", "sawtooth")
    with nemlo.open_serial(sim.port, 115200, library=LIBRARY) as conn:
        with conn.stream(timestamps=True) as results:
            kept_up = [next(results) for _ in range(30)]
            stalled_at = time.monotonic()
            time.sleep(1.0)  # the program is busy; results queue up in the port
            resumed_at = time.monotonic()
            backlog = [next(results) for _ in range(60)]
            read_in = time.monotonic() - resumed_at

    stamps = [r.time for r in kept_up + backlog]
    assert stamps == sorted(stamps) and len(set(stamps)) == len(stamps)
    # The queued results arrived while the program slept, not as it read them.
    assert stalled_at <= backlog[0].time < stalled_at + 0.2
    assert backlog[0].time < resumed_at - 0.5
    # Read in a burst, stamped at the sensor's pace.
    spread = backlog[-1].time - backlog[0].time
    assert spread > read_in and spread > 59 * INTERVAL / 2
    # The sawtooth steps once per result: none was lost or doubled.
    values = [r.value for r in kept_up + backlog]
    assert all((b - a) % 0x1000 == 0x10 for a, b in zip(values, values[1:]))
    # The wall clock beside the monotonic one, for the same moment.
    offset = time.time() - time.monotonic()
    assert all(abs((r.wall - r.time) - offset) < 0.05 for r in backlog)
    assert isinstance(backlog[0], nemlo.Timestamped) and backlog[0]._fields == ("time", "value", "wall")
