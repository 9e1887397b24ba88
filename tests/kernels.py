"""A real notebook kernel for the tests: ipykernel in its own process, with a Jupyter runtime dir, an IPython dir and
a temporary folder of its own, shut down at the end."""

import contextlib
import os
import queue
import time


@contextlib.contextmanager
def started_kernel(home, output=None, **env):
    """Start a kernel working in `home`; yield (its manager, a ready client). With `output` (a path), what the
    kernel process and its children write to their standard output and error goes to that file.

    The client's sockets take every message that arrives however far behind the test reads: at ZeroMQ's default
    high-water mark a subscriber stops taking what comes in, and the kernel's publisher then drops what waits for it
    (all but what a display relay republishes)."""
    import zmq
    from jupyter_client import KernelManager

    km = KernelManager(kernel_name="python3", connection_file=str(home / "kernel.json"))
    # The kernel is killed at the end, so nothing it made in its temporary folder (a disk cache, multiprocessing's
    # folder) is removed by itself: that folder is in its home.
    (home / "tmp").mkdir()
    streams = {}
    if output is not None:
        log = open(output, "ab")  # noqa: SIM115 - the kernel writes to it until it ends
        streams = dict(stdout=log, stderr=log)
    km.start_kernel(
        env=dict(
            os.environ, JUPYTER_RUNTIME_DIR=str(home), IPYTHONDIR=str(home / "ipython"), TMPDIR=str(home / "tmp"), **env
        ),
        cwd=str(home),
        **streams,
    )
    if streams:
        streams["stdout"].close()
    context = zmq.Context()
    context.setsockopt(zmq.RCVHWM, 0)
    kc = km.client(context=context)
    kc.start_channels()
    try:
        _wait_for_ready(kc, timeout=60)
        yield km, kc
    finally:
        kc.stop_channels()
        km.shutdown_kernel(now=True)
        context.destroy(linger=0)


def _wait_for_ready(kc, timeout):
    """Wait until the kernel answers a kernel_info request and its IOPub messages reach the client, taking the reply
    to every request sent. (jupyter_client's wait_for_ready asks again every second until the kernel answers: on a
    busy machine it leaves replies behind, which the test's first request would take for its own.)"""
    deadline = time.monotonic() + timeout
    pending = None
    while True:
        assert time.monotonic() < deadline, f"the kernel was not ready within {timeout}s"
        if pending is None:
            pending = kc.kernel_info()
        try:
            reply = kc.get_shell_msg(timeout=0.5)
        except queue.Empty:
            continue
        if reply["parent_header"].get("msg_id") != pending:
            continue
        pending = None
        # The request's status messages come on IOPub once the client's subscription is connected; if not yet,
        # the next request's will.
        try:
            kc.get_iopub_msg(timeout=0.5)
            return
        except queue.Empty:
            pass


def run_cell(kc, code, timeout=240, on_message=None):
    """Execute code; answer its request id, its IOPub messages up to its idle status, and its reply's content.
    `on_message`, when given, sees each of those messages as it arrives (to act while the cell runs)."""
    msg_id = kc.execute(code)
    outputs = []
    deadline = time.monotonic() + timeout
    while True:
        assert time.monotonic() < deadline, f"the cell did not end within {timeout}s:\n{code}"
        try:
            msg = kc.get_iopub_msg(timeout=1)
        except queue.Empty:
            continue
        if msg["parent_header"].get("msg_id") != msg_id:
            continue
        if msg["msg_type"] == "status" and msg["content"]["execution_state"] == "idle":
            break
        outputs.append(msg)
        if on_message is not None:
            on_message(msg)
    reply = kc.get_shell_msg(timeout=timeout)
    assert reply["parent_header"]["msg_id"] == msg_id
    return msg_id, outputs, reply["content"]


# Cells for kernel tests of pool runs: a started display relay and one lazily made pool per start method
# (`pool("fork")`), and the cell that ends both and checks that nothing of them is left.
RELAY_AND_POOLS = """
relay = TavrinViewRelay(ipython_shell=get_ipython())
relay.start()
pools = {}
def pool(method):
    if method not in pools:
        pools[method] = multiprocessing.get_context(method).Pool(1)
    return pools[method]
"""
RELAY_AND_POOLS_TEARDOWN = """
for p in pools.values():
    p.terminate()
    p.join()
relay.close()
relay.join(10)
assert not relay.is_alive() and not multiprocessing.active_children()
"""
