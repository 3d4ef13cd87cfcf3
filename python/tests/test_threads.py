"""Two threads on two sensors: the library takes turns, Python does not hold them up."""

from __future__ import annotations

import threading

import nemlo
from conftest import open_family

MEASURES = 10


def test_two_threads_on_two_sensors(simulator, usb_double):
    sims = [simulator("--value", "1111"), simulator("--value", "2222")]
    connections = [open_family("serial", sims[0], None), open_family("usb", sims[1], usb_double)]
    results = {0: [], 1: []}
    barrier = threading.Barrier(2)

    def work(i: int) -> None:
        barrier.wait()
        for _ in range(MEASURES):
            results[i].append(connections[i].sensor(1).measure())

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for conn in connections:
        conn.close()
    assert results == {0: [1111] * MEASURES, 1: [2222] * MEASURES}
    for sim in sims:
        assert sim.wait_for(lambda f: len(f) >= MEASURES) == [b"\x01\x86"] * MEASURES


def test_python_runs_while_a_thread_waits_in_the_library(simulator):
    # A hello to a silent sensor stays in the library for about 0.9 s. The GIL
    # is released meanwhile: this thread sees the request arrive and finds the
    # caller still inside the call.
    sim = simulator("--silent")
    conn = open_family("serial", sim, None)
    inside = threading.Event()
    failed = []

    def hello() -> None:
        inside.set()
        try:
            conn.hello()
        except nemlo.NoReply as e:
            failed.append(e)

    worker = threading.Thread(target=hello)
    worker.start()
    inside.wait()
    sim.wait_for_frame(b"\x01\x81")
    spins = 0
    while worker.is_alive() and spins < 1000:
        spins += 1
    assert spins == 1000 and worker.is_alive()
    worker.join()
    conn.close()
    assert len(failed) == 1
