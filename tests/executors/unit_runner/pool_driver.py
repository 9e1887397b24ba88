"""Runs execute_in_process jobs through a real process pool in a process of its own.

Usage: python pool_driver.py JOBS_FILE OUT_FILE CONTEXT [--relay]

JOBS_FILE holds, cloudpickled, a list of job dicts with the keys "port"
(an int; "relay" for the display relay's port, its key handed to the run;
"relay-unkeyed" for the port alone), "request" (bytes), "send_to_front",
"verbose" and "metadata". With --relay the relay is made before the pool.
Every job goes to the same pool of one worker (maxtasksperchild None), one
after another. OUT_FILE receives, cloudpickled, {"results": [("ok", bytes,
seconds) | ("error", type name, text)], "relay_text": text the relay wrote to
this process's stdout}.
"""

import io
import multiprocessing
import sys
import threading
import time

import cloudpickle

TIMEOUT = 120


class _Collector(io.TextIOBase):
    """Stands in for sys.stdout so that what the relay writes can be read back."""

    def __init__(self):
        self._parts = []
        self._lock = threading.Lock()

    def write(self, text):
        with self._lock:
            self._parts.append(text)
        return len(text)

    def text(self):
        with self._lock:
            return "".join(self._parts)


def main(argv):
    jobs_file, out_file, context = argv[1], argv[2], argv[3]
    use_relay = "--relay" in argv[4:]
    with open(jobs_file, "rb") as f:
        jobs = cloudpickle.load(f)

    from tavrin_core.executors.unit_runner import execute_in_process

    ctx = multiprocessing.get_context(context)
    relay = None
    collector = _Collector()
    real_stdout = sys.stdout
    if use_relay:
        from tavrin_core.ipython.view_relay import TavrinViewRelay

        sys.stdout = collector
        relay = TavrinViewRelay(ipython_shell=None)
        relay.start()
    pool = ctx.Pool(processes=1, maxtasksperchild=None)
    try:
        results = []
        for job in jobs:
            port, kwds = job["port"], {}
            if port in ("relay", "relay-unkeyed"):
                port, kwds = relay.iosub_port, ({"relay_key": relay.key} if port == "relay" else {})
            started = time.monotonic()
            handle = pool.apply_async(
                execute_in_process,
                (port, job["request"], job["send_to_front"], job["verbose"], job["metadata"]),
                kwds,
            )
            try:
                results.append(("ok", handle.get(timeout=TIMEOUT), time.monotonic() - started))
            except Exception as exc:  # reported back to the test
                results.append(("error", type(exc).__name__, str(exc)))
        relay_text = ""
        if relay is not None:
            expected = [job.get("expect_relay") for job in jobs if job.get("expect_relay")]
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                relay_text = collector.text()
                if all(e in relay_text for e in expected):
                    break
                time.sleep(0.05)
    finally:
        if relay is not None:
            relay.close()
            relay.join(timeout=10)
        sys.stdout = real_stdout
        pool.terminate()
        pool.join()
    with open(out_file, "wb") as f:
        cloudpickle.dump({"results": results, "relay_text": relay_text}, f)


if __name__ == "__main__":
    main(sys.argv)
