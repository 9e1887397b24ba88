"""Throughput and latency of the display relay.

A worker process publishes 10,000 display messages to a TavrinViewRelay whose shell
publisher only records (time of arrival, time of sending). Two senders:

- "pub socket": a plain ZeroMQ PUB socket sending IOPub-like multipart messages,
  signed with the relay's key;
- "engine host": a worker kernel (TavrinIPEngineHost, IOPub connected to the relay)
  whose shell's display publisher sends them, as a pooled component run does
  (only when tavrin_core.ipython.engine_host is built).

Each sender runs two rounds: a burst (back to back: throughput, and the latency a
message sees behind the queue) and a paced round (one message every 200 us: the
latency of a message on an idle relay). Times are CLOCK_MONOTONIC, shared by the
processes of this machine.
"""

import hashlib
import hmac
import json
import multiprocessing as mp
import os
import statistics
import sys
import threading
import time

N = 10_000
PACE_S = 200e-6
WAIT_S = 60.0


class RecordingShell:
    """A stand-in for the notebook shell: its display publisher records arrivals."""

    def __init__(self):
        self.display_pub = self
        self.lock = threading.Lock()
        self.reset()

    def reset(self, expected=0):
        self.arrivals = []  # (arrived ns, sent ns, round tag)
        self.expected = expected
        self.done = threading.Event()
        self.probed = threading.Event()

    def publish(self, data, metadata=None, transient=None, **_):
        now = time.monotonic_ns()
        meta = metadata or {}
        if "probe" in meta:
            self.probed.set()
            return
        self.arrivals.append((now, meta["t"], meta["round"]))
        if len(self.arrivals) >= self.expected:
            self.done.set()

    def clear_output(self, wait=False):
        pass


def _pace(i, start):
    target = start + i * PACE_S
    while time.perf_counter() < target:
        pass


def worker(port, key, sender, conn):
    """Sync on probes, then run the rounds the parent asks for."""
    if sender == "engine host":
        from tavrin_core.ipython.engine_host import TavrinIPEngineHost

        host = TavrinIPEngineHost.instance()
        host.initialize(
            argv=["--shell=0", f"--iopub={port}", "--control=0", "--stdin=0"], iopub_mode="connect", relay_key=key
        )
        publish = host.shell.display_pub.publish

        def send(text, meta):
            publish(data={"text/plain": text}, metadata=meta)

    else:
        import zmq

        ctx = zmq.Context()
        sock = ctx.socket(zmq.PUB)
        sock.sndhwm = 0  # the sender keeps everything: only the relay's side can drop
        sock.linger = 5000
        sock.connect(f"tcp://127.0.0.1:{port}")
        header = json.dumps({"msg_type": "display_data"}).encode()

        def send(text, meta):
            content = json.dumps({"data": {"text/plain": text}, "metadata": meta, "transient": {}}).encode()
            signature = hmac.new(key, header + b"{}{}" + content, hashlib.sha256).hexdigest().encode()
            sock.send_multipart([b"display_data", b"<IDS|MSG>", signature, header, b"{}", b"{}", content])

    while not conn.poll(0.05):
        send("probe", {"probe": True})
    conn.recv()
    while True:
        mode = conn.recv()
        if mode is None:
            break
        start = time.perf_counter()
        for i in range(N):
            if mode == "paced":
                _pace(i, start)
            send(f"line {i}", {"t": time.monotonic_ns(), "round": mode, "component_id": "c1"})
        conn.send("sent")
    conn.send("bye")
    time.sleep(0.5)  # let the IOPub thread / socket hand the last messages over


def run_sender(sender):
    import tavrin_core.ipython.view_relay as view_relay

    from tavrin_core.ipython import TavrinViewRelay

    shell = RecordingShell()
    view_relay.is_zmq_ipython_shell = lambda ipython_shell=None: ipython_shell is shell
    relay = TavrinViewRelay(shell)
    relay.start()
    parent, child = mp.Pipe()
    proc = mp.get_context("spawn").Process(target=worker, args=(relay.iosub_port, relay.key, sender, child))
    proc.start()
    results = {}
    try:
        if not shell.probed.wait(WAIT_S):
            raise RuntimeError("the worker never reached the relay")
        parent.send("synced")
        time.sleep(0.3)  # late probes
        for mode in ("burst", "paced"):
            shell.reset(expected=N)
            parent.send(mode)
            if not parent.poll(WAIT_S):
                raise RuntimeError("the worker did not finish sending")
            parent.recv()
            shell.done.wait(10.0)
            arr = [a for a in shell.arrivals if a[2] == mode]
            lat = sorted((a - s) / 1e3 for a, s, _ in arr)  # microseconds
            span = (arr[-1][0] - min(s for _, s, _ in arr)) / 1e9 if arr else float("nan")
            results[mode] = {
                "delivered": len(arr),
                "rate": len(arr) / span if arr else 0.0,
                "median_us": statistics.median(lat) if lat else float("nan"),
                "p99_us": lat[min(len(lat) - 1, int(len(lat) * 0.99))] if lat else float("nan"),
            }
        parent.send(None)
        parent.recv()
    finally:
        proc.join(30)
        if proc.is_alive():
            proc.kill()
        relay.close()
        relay.join(10)
    return results


def main():
    senders = ["pub socket"]
    try:
        import tavrin_core.ipython.engine_host  # noqa: F401

        senders.append("engine host")
    except ImportError:
        print("(tavrin_core.ipython.engine_host is not built: engine-host sender skipped)")
    print(
        f"TavrinViewRelay, {N} display messages per round, cpu count {os.cpu_count()}, python {sys.version.split()[0]}"
    )
    print(f"{'sender':<12} {'round':<6} {'delivered':>9} {'msg/s':>9} {'median us':>10} {'p99 us':>9}")
    for sender in senders:
        for mode, r in run_sender(sender).items():
            print(
                f"{sender:<12} {mode:<6} {r['delivered']:>9} {r['rate']:>9.0f} "
                f"{r['median_us']:>10.1f} {r['p99_us']:>9.1f}"
            )
    print("burst: sent back to back (msg/s = delivered / first send to last arrival; latency includes queueing)")
    print(f"paced: one message every {PACE_S * 1e6:.0f} us (latency of a message on an idle relay)")


if __name__ == "__main__":
    main()
