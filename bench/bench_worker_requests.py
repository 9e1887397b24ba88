"""Does a long-lived pool worker keep a flat cost per request?

One worker of a one-process pool serves 1,000 consecutive requests through
execute_in_process (each one initialises the worker kernel again). Measured in
this one run and printed:
- the median time of the first 100 and of the last 100 requests, and their
  ratio (a flat cost keeps it near 1.0);
- the worker's resident set growth per request, read from /proc/<pid>/status
  from outside the worker, between request 100 and the last one (the first
  requests load modules and fill caches);
- the worker's open file descriptors and threads after request 100 and after
  the last one;
- the plain pool's cost of a no-op request, for scale.

Usage: python bench/bench_worker_requests.py [--requests N] [--context fork|spawn] [--relay]
(--relay: a display relay runs in this process and every request's worker
kernel connects its IOPub socket to it, as a pooled component run does.)
"""

import argparse
import atexit
import multiprocessing
import os
import shutil
import statistics
import tempfile
import time

import cloudpickle

from tavrin_core.executors.unit_runner import execute_in_process
from tavrin_core.misc.models import TavrinExecutionRequestModel

CELL = "import gc\nx = sum(range(100))\ngc.collect()"
META = {"component_id": "bench", "component_name": "bench"}
WINDOW = 100
TIMEOUT = 120

# A no-op the pool submits by reference: int() answers 0.
_noop = int


def _proc_figures(pid):
    """(RSS in bytes, open descriptors, threads) of a process, read from /proc."""
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) * 1024
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, len(os.listdir(f"/proc/{pid}/fd")), threads


def run(requests, context, use_relay):
    payload = cloudpickle.dumps(TavrinExecutionRequestModel(cell_code=CELL))
    relay = None
    if use_relay:
        from tavrin_core.ipython import TavrinViewRelay

        relay = TavrinViewRelay()
        relay.start()
    port = relay.iosub_port if relay is not None else 0
    kwds = {"relay_key": relay.key} if relay is not None else {}
    ctx = multiprocessing.get_context(context)
    times, marks = [], {}
    try:
        with ctx.Pool(processes=1) as pool:
            (worker,) = multiprocessing.active_children()
            noop = []
            for _ in range(50):
                started = time.perf_counter()
                pool.apply_async(_noop).get(timeout=TIMEOUT)
                noop.append(time.perf_counter() - started)
            for i in range(1, requests + 1):
                started = time.perf_counter()
                pool.apply_async(execute_in_process, (port, payload, False, False, META), kwds).get(timeout=TIMEOUT)
                times.append(time.perf_counter() - started)
                if i in (WINDOW, requests):
                    marks[i] = _proc_figures(worker.pid)
    finally:
        if relay is not None:
            relay.close()
            relay.join(10)
    return times, marks, statistics.median(noop)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--requests", type=int, default=1000)
    parser.add_argument("--context", choices=("fork", "spawn"), default="fork")
    parser.add_argument("--relay", action="store_true")
    args = parser.parse_args()
    if args.requests < 2 * WINDOW:
        parser.error(f"--requests must be at least {2 * WINDOW}")
    # Worker kernels must leave nothing in the user's runtime dir; watch this one.
    runtime = tempfile.mkdtemp(prefix="tavrin-bench-runtime-")
    atexit.register(shutil.rmtree, runtime, ignore_errors=True)
    os.environ["JUPYTER_RUNTIME_DIR"] = runtime

    times, marks, noop = run(args.requests, args.context, args.relay)
    first = statistics.median(times[:WINDOW])
    last = statistics.median(times[-WINDOW:])
    (rss0, fds0, threads0), (rss1, fds1, threads1) = marks[WINDOW], marks[args.requests]
    per_request = (rss1 - rss0) / (args.requests - WINDOW)
    mode = f"{args.context} pool, " + ("IOPub connected to a relay" if args.relay else "IOPub bound by the worker")
    print(f"{args.requests} requests on one worker ({mode})")
    print(f"median of requests 1-{WINDOW}: {first * 1e3:.2f} ms")
    print(f"median of the last {WINDOW}: {last * 1e3:.2f} ms  (last / first: {last / first:.2f}x)")
    print(
        f"worker RSS: {rss0 / 2**20:.1f} MiB after request {WINDOW}, {rss1 / 2**20:.1f} MiB after "
        f"request {args.requests}: {per_request / 1024:+.2f} KiB per request"
    )
    print(f"worker descriptors {fds0} -> {fds1}, threads {threads0} -> {threads1}")
    print(f"plain pool no-op request: {noop * 1e3:.3f} ms ({first / noop:.0f}x of it for the first requests)")
    print(f"files left in the Jupyter runtime dir: {len(os.listdir(runtime))}")


if __name__ == "__main__":
    main()
