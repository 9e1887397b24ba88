"""Capturing 100,000 print calls: TavrinOutputTap against IPython's capture_output.

Both capture on the same plain InteractiveShell; the tap is wrapped with
send_to_front False and verbose False, so every write becomes a captured item
and nothing is written anywhere. Each side runs REPEATS times, alternating;
the best time of each is compared.
"""

import gc
import time

from IPython.core.interactiveshell import InteractiveShell
from IPython.utils.capture import capture_output

from tavrin_core.capture import TavrinOutputTap

N = 100_000
REPEATS = 3


def print_loop():
    for i in range(N):
        print("line", i)


def with_tap(shell):
    items = []
    tap = TavrinOutputTap(metadata={"component_id": "bench", "component_name": "bench"}, ipython_shell=shell)
    start = time.perf_counter()
    tap.wrap_methods(items, send_to_front=False, verbose=False)
    try:
        print_loop()
    finally:
        tap.unwrap_methods()
    elapsed = time.perf_counter() - start
    assert len(items) == 4 * N, len(items)  # "line", " ", the number, "\n"
    return elapsed


def with_capture_output(shell):
    start = time.perf_counter()
    with capture_output() as captured:
        print_loop()
    elapsed = time.perf_counter() - start
    assert captured.stdout.count("\n") == N
    return elapsed


def main():
    shell = InteractiveShell.instance()
    tap_times, ipy_times = [], []
    for _ in range(REPEATS):
        for fn, times in ((with_tap, tap_times), (with_capture_output, ipy_times)):
            gc.collect()
            times.append(fn(shell))
    tap, ipy = min(tap_times), min(ipy_times)
    print(f"{N} print calls, best of {REPEATS}")
    print(f"TavrinOutputTap (send_to_front=False, verbose=False): {tap:.3f} s")
    print(f"IPython capture_output:                               {ipy:.3f} s")
    print(f"ratio tap / capture_output: {tap / ipy:.1f}x")


if __name__ == "__main__":
    main()
