"""Printing in a kernel: a print loop run through execute_in_shell with send-to-front, against the same loop in
a plain cell of the same kernel; and the same loop run by a component in a pool worker, whose output reaches the
notebook through the display relay, against the loop run by the pool alone (ipykernel forwards what a forked
child prints).

A real ipykernel kernel (started through jupyter_client, with its own Jupyter runtime and IPython directories)
runs both in every round, timed inside the kernel; the client drains every IOPub message meanwhile. The medians
of the rounds are compared.

Then, measured in the same kernel, where the time of one forwarded write goes: the kernel display publisher's
publish of one stdout bundle as the tap calls it (without flushing the streams first), a stream write followed by
the same publish with the flush the publisher does by default (what each forwarded write cost before), the
kernel stream's own write, and the tap's own work (recording the item, choosing the stream) with the publisher
and the stream replaced by no-ops. The publisher's cost is split into building, serialising and signing the
message, and handing it to the kernel's IOPub thread.
"""

import ast
import json
import os
import queue
import shutil
import statistics
import tempfile
import threading
import time

import zmq
from jupyter_client import KernelManager

PRINTS = 5_000
ROUNDS = 3
CALLS = 5_000  # per cost measured in the breakdown
WORKER_PRINTS = 2_000

SETUP = """
import json, sys, time
from tavrin_core.capture import TavrinOutputTap
from tavrin_core.executors.unit_runner import execute_in_shell
from tavrin_core.misc.models import TavrinExecutionRequestModel
shell = get_ipython()
META = {"component_id": "bench", "component_name": "bench"}
"""

ROUND = """
t0 = time.perf_counter()
{loop}
plain = time.perf_counter() - t0
request = TavrinExecutionRequestModel(cell_code={loop!r})
t0 = time.perf_counter()
response = execute_in_shell(shell, request, send_to_front=True, metadata=dict(META))
routine = time.perf_counter() - t0
assert int(response.status) == 200 and len(response.result.captured) == 2 * {prints}
out = json.dumps([plain, routine])
"""

BREAKDOWN = """
def per_call(fn, n={calls}):
    t0 = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - t0) / n * 1e6

pub = shell.display_pub
bundle = {{"application/vnd.jupyter.stdout": "1"}}
publish = lambda: pub.publish(data=dict(bundle), metadata=dict(META), transient={{}}, update=False)
pub._flush_streams = lambda: None
unflushed = per_call(publish)
del pub._flush_streams
flushed = per_call(lambda: (sys.stdout.write("1"), publish()))
stream_write = per_call(lambda: sys.stdout.write("1"))
session, content = pub.session, {{"data": bundle, "metadata": META, "transient": {{}}}}
build = per_call(lambda: session.serialize(session.msg("display_data", content, parent=pub.parent_header)))
send = per_call(lambda: session.send(pub.pub_socket, "display_data", content, parent=pub.parent_header))

items = []
tap = TavrinOutputTap(metadata=dict(META), ipython_shell=shell)
tap.wrap_methods(items, send_to_front=True, verbose=False)
real_publish, real_write = tap._display_publish, tap._stdout_write
tap._display_publish, tap._stdout_write = (lambda **kw: None), (lambda s: None)
try:
    tap_own = per_call(lambda: sys.stdout.write("1"))
finally:
    tap._display_publish, tap._stdout_write = real_publish, real_write
    tap.unwrap_methods()
out = json.dumps(dict(unflushed=unflushed, flushed=flushed, stream_write=stream_write, tap_own=tap_own,
                      build=build, send=send))
"""


WORKER_SETUP = """
import multiprocessing
from tavrin_core.components import TavrinComponentSnippetNode
from tavrin_core.ipython import TavrinViewRelay
relay = TavrinViewRelay(get_ipython())
relay.start()
wpool = multiprocessing.get_context("fork").Pool(1)
wpool.apply(int)
# The plain way on a pool of its own: its worker's streams are the ones it inherited from the kernel.
ppool = multiprocessing.get_context("fork").Pool(1)
ppool.apply(int)
"""

WORKER_ROUND = """
t0 = time.perf_counter()
ppool.apply(exec, ({loop!r},))
plain = time.perf_counter() - t0
node = TavrinComponentSnippetNode({cid!r}, "bench", {loop!r})
started = time.monotonic()  # the system's monotonic clock: the client reads the same one
t0 = time.perf_counter()
node.execute_async(wpool, relay.iosub_port).get(600)
pooled = time.perf_counter() - t0
assert node.status.name == "SUCCESSFUL", node.exception_msg
out = json.dumps([plain, pooled, started])
"""

WORKER_TEARDOWN = """
for p in (wpool, ppool):
    p.terminate()
    p.join()
relay.close()
relay.join(10)
"""


class Kernel:
    def __init__(self):
        home = self.home = tempfile.mkdtemp(prefix="tavrin-bench-kernel-")
        self.km = KernelManager(kernel_name="python3", connection_file=os.path.join(home, "kernel.json"))
        # The kernel is killed at the end: what it makes in its temporary folder (multiprocessing's) is in home.
        os.mkdir(os.path.join(home, "tmp"))
        env = dict(
            os.environ,
            JUPYTER_RUNTIME_DIR=home,
            IPYTHONDIR=os.path.join(home, "ipython"),
            TMPDIR=os.path.join(home, "tmp"),
        )
        self.km.start_kernel(env=env, cwd=home)
        # The client keeps whatever arrives, as a front end that keeps up does.
        self.context = zmq.Context()
        self.context.setsockopt(zmq.RCVHWM, 0)
        self.kc = self.km.client(context=self.context)
        # component id -> [display messages received, monotonic time of the last]
        self.relayed = {}
        self.kc.start_channels()
        self.kc.wait_for_ready(timeout=60)
        # A front end reads IOPub while the kernel runs: a thread drains it. Under this flood of messages a
        # publisher drops what its queue cannot hold, so the end of a run is told by the execute reply on the
        # shell channel, never by an IOPub status message.
        self.stop = threading.Event()
        self.drainer = threading.Thread(target=self._drain, daemon=True)
        self.drainer.start()

    def _drain(self):
        while not self.stop.is_set():
            try:
                msg = self.kc.get_iopub_msg(timeout=0.1)
            except queue.Empty:
                continue
            if msg["msg_type"] == "display_data":
                cid = msg["content"].get("metadata", {}).get("component_id")
                if cid is not None:
                    seen = self.relayed.setdefault(cid, [0, 0.0])
                    seen[0] += 1
                    seen[1] = time.monotonic()

    def run(self, code, timeout=600):
        """Execute code; answer the value of `out` (a JSON text) after it ran."""
        msg_id = self.kc.execute(code, store_history=False, user_expressions={"out": "out"})
        deadline = time.monotonic() + timeout
        while True:
            reply = self.kc.get_shell_msg(timeout=max(0.0, deadline - time.monotonic()))
            if reply["parent_header"].get("msg_id") == msg_id:
                break
        content = reply["content"]
        if content["status"] != "ok":
            raise RuntimeError("\n".join(content.get("traceback", [])))
        value = content["user_expressions"]["out"]
        return json.loads(ast.literal_eval(value["data"]["text/plain"])) if value["status"] == "ok" else None

    def close(self):
        self.stop.set()
        self.drainer.join(5)
        self.kc.stop_channels()
        self.km.shutdown_kernel(now=True)
        self.context.destroy(linger=0)
        shutil.rmtree(self.home, ignore_errors=True)


def main():
    kernel = Kernel()
    try:
        kernel.run(SETUP)
        loop = f"for i in range({PRINTS}):\n    print(i)"
        plains, routines = [], []
        for _ in range(ROUNDS):
            plain, routine = kernel.run(ROUND.format(loop=loop, prints=PRINTS))
            plains.append(plain)
            routines.append(routine)
        costs = kernel.run(BREAKDOWN.format(calls=CALLS))
        kernel.run(WORKER_SETUP)
        wloop = f"for i in range({WORKER_PRINTS}):\n    print(i)"
        wplains, wpooled, wlast, wcounts = [], [], [], []
        for r in range(ROUNDS):
            cid = f"bench-worker-{r}"
            plain, pooled, started = kernel.run(WORKER_ROUND.format(loop=wloop, cid=cid))
            time.sleep(2.0)  # whatever the relay still sends arrives meanwhile
            count, last = kernel.relayed.get(cid, [0, started])
            wplains.append(plain)
            wpooled.append(pooled)
            wcounts.append(count)
            wlast.append(last - started)
        kernel.run(WORKER_TEARDOWN)
    finally:
        kernel.close()
    plain, routine = statistics.median(plains), statistics.median(routines)
    writes = 2 * PRINTS  # print writes the text and the line break
    per_write = routine / writes * 1e6
    print(f"{PRINTS} print calls in a kernel, median of {ROUNDS} rounds")
    print(f"plain cell:                              {plain:.3f} s")
    print(f"execute_in_shell, send_to_front=True:    {routine:.3f} s")
    print(f"ratio execute_in_shell / plain cell:     {routine / plain:.1f}x")
    print(f"per forwarded write ({writes} writes):     {per_write:.1f} us, of which")
    print(
        f"  kernel publisher, one display message: {costs['unflushed']:.1f} us"
        f" (a write and a publish with the publisher's flush first, as each write cost before:"
        f" {costs['flushed']:.1f} us)"
    )
    print(
        f"    building, serialising and signing it: {costs['build']:.1f} us;"
        f" handing it to the IOPub thread: {costs['send'] - costs['build']:.1f} us"
    )
    print(f"  kernel stream write:                   {costs['stream_write']:.1f} us")
    print(f"  the tap's own work:                    {costs['tap_own']:.1f} us")
    rest = per_write - costs["unflushed"] - costs["stream_write"] - costs["tap_own"]
    print(f"  the rest (the shell's loop and print): {rest:.1f} us")
    wplain, wpool, wlast_ = statistics.median(wplains), statistics.median(wpooled), statistics.median(wlast)
    wwrites = 2 * WORKER_PRINTS
    print()
    print(f"{WORKER_PRINTS} print calls in a fork pool worker, median of {ROUNDS} rounds")
    print(f"pool.apply of the loop (ipykernel forwards it):  {wplain:.3f} s")
    print(
        f"component's execute_async(...).get():           {wpool:.3f} s"
        f"  ({wpool / WORKER_PRINTS * 1e6:.0f} us per printed line, ratio {wpool / wplain:.1f}x)"
    )
    print(
        f"run submitted to last relayed line at the client: {wlast_:.3f} s"
        f"  ({wlast_ / WORKER_PRINTS * 1e6:.0f} us per printed line)"
    )
    print(f"relayed writes received per round: {wcounts} of {wwrites}")


if __name__ == "__main__":
    main()
