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
    """kc.wait_for_ready, then the replies to every kernel_info request it sent. Until the kernel answers it asks again
    every second (and again when IOPub stays silent for a moment after a reply): on a busy machine it sends several,
    and a reply it leaves behind would be taken for the reply to the test's first request."""
    sent = []
    ask = kc.kernel_info

    def kernel_info(*args, **kwargs):
        sent.append(ask(*args, **kwargs))
        return sent[-1]

    kc.kernel_info = kernel_info
    try:
        kc.wait_for_ready(timeout=timeout)
    finally:
        del kc.kernel_info
    left = len(sent) - 1  # wait_for_ready took one reply
    deadline = time.monotonic() + timeout
    while left > 0:
        reply = kc.get_shell_msg(timeout=max(0.1, deadline - time.monotonic()))
        if reply["parent_header"].get("msg_id") in sent:
            left -= 1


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
