"""Timing helper shared by the benchmark scripts."""

import time


def samples(fn, rounds):
    """Seconds taken by each of `rounds` calls of fn()."""
    taken = []
    for _ in range(rounds):
        started = time.perf_counter()
        fn()
        taken.append(time.perf_counter() - started)
    return taken
