"""Fixtures and tools of the display relay tests (a publisher, a recording shell, a kernel)."""

import contextlib
import hashlib
import hmac
import json
import os
import queue
import threading
import time

import zmq

WAIT = 10.0  # seconds: upper bound of every wait in these tests


def content_frame(content) -> bytes:
    return json.dumps(content).encode()


def display(text, **metadata):
    return {"data": {"text/plain": text}, "metadata": metadata, "transient": {}}


class RecordingPublisher:
    """A display publisher with the signatures of IPython's, recording each call."""

    def __init__(self):
        self.calls = queue.Queue()
        self.fail_on = None  # a text/plain value whose publish raises
        self.on_publish = None  # called with the data before recording

    def publish(self, data, metadata=None, source=None, *, transient=None, update=False, **kwargs):
        if kwargs:
            raise TypeError(f"publish() got unexpected keyword arguments {sorted(kwargs)}")
        if self.on_publish is not None:
            self.on_publish(data)
        if self.fail_on is not None and data.get("text/plain") == self.fail_on:
            raise RuntimeError("publisher failed")
        call = {"data": data, "metadata": metadata, "transient": transient}
        if update:
            call["update"] = update
        self.calls.put(("publish", call))

    def clear_output(self, wait=False):
        self.calls.put(("clear_output", {"wait": wait}))

    def next(self, timeout=WAIT):
        return self.calls.get(timeout=timeout)

    def nothing_more(self, timeout=0.3):
        try:
            call = self.calls.get(timeout=timeout)
        except queue.Empty:
            return True
        raise AssertionError(f"unexpected call {call!r}")


class FakeZmqShell:
    """Stands for a kernel shell: something with a display publisher."""

    def __init__(self):
        self.display_pub = RecordingPublisher()


def signature(key, *frames):
    """The signature of the Jupyter wire protocol: the hex HMAC-SHA256 of the signed frames."""
    mac = hmac.new(key, digestmod=hashlib.sha256)
    for frame in frames:
        mac.update(frame)
    return mac.hexdigest().encode()


def wire(content, key, msg_type="display_data", topic=b"display_data"):
    """One message in the Jupyter wire layout (topic, delimiter, signature, header, parent, metadata, content),
    signed with key (unsigned when key is None); content is a mapping or a frame of bytes."""
    header = json.dumps({"msg_id": os.urandom(8).hex(), "msg_type": msg_type}).encode()
    body = content if isinstance(content, bytes) else content_frame(content)
    signed = [header, b"{}", b"{}", body]
    return [topic, b"<IDS|MSG>", b"" if key is None else signature(key, *signed), *signed]


class Publisher:
    """A PUB socket of this process connected to the relay's port, as a worker kernel's IOPub is; it signs
    with the key it is given, as the relay's workers do."""

    def __init__(self, port, key=None, sndhwm=None):
        self.key = key
        self.ctx = zmq.Context()
        self.sock = self.ctx.socket(zmq.PUB)
        self.sock.linger = 1000
        if sndhwm is not None:
            self.sock.sndhwm = sndhwm
        self.sock.connect(f"tcp://127.0.0.1:{port}")

    def send(self, *frames):
        self.sock.send_multipart([f if isinstance(f, bytes) else f.encode() for f in frames])

    def send_display(self, content, topic=b"display_data", msg_type="display_data"):
        self.send(*wire(content, self.key, msg_type, topic))

    def sync(self, received, timeout=WAIT):
        """Send probes until one comes out at the other end (a SUB learns of a new
        publisher only after its subscription reached it)."""
        deadline = time.monotonic() + timeout
        n = 0
        while time.monotonic() < deadline:
            n += 1
            self.send_display(display(f"probe-{n}"))
            got = received(0.1)
            if got:
                # let the later probes in flight land, then forget them
                while received(0.2):
                    pass
                return
        raise AssertionError("the relay never received a probe")

    def close(self):
        self.sock.close()
        self.ctx.term()


def probe_drain(publisher: RecordingPublisher):
    def received(timeout):
        try:
            publisher.calls.get(timeout=timeout)
            return True
        except queue.Empty:
            return False

    return received


def wait_for(predicate, timeout=WAIT, interval=0.01):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


def run_in_thread(fn, timeout=WAIT):
    """Run fn on another thread; answer whether it returned within the timeout."""
    t = threading.Thread(target=fn, daemon=True)
    t.start()
    t.join(timeout)
    return not t.is_alive()


# ---- a real kernel through jupyter_client ------------------------------------------------------


@contextlib.contextmanager
def running_kernel(runtime_dir):
    """A notebook kernel (ipykernel) in its own process and Jupyter runtime dir, with a client."""
    from jupyter_client.manager import KernelManager

    old = os.environ.get("JUPYTER_RUNTIME_DIR")
    os.environ["JUPYTER_RUNTIME_DIR"] = str(runtime_dir)
    km = KernelManager(kernel_name="python3")
    try:
        km.start_kernel()
        kc = km.client()
        kc.start_channels()
        kc.wait_for_ready(timeout=60)
        try:
            yield kc
        finally:
            kc.stop_channels()
    finally:
        km.shutdown_kernel(now=True)
        if old is None:
            os.environ.pop("JUPYTER_RUNTIME_DIR", None)
        else:
            os.environ["JUPYTER_RUNTIME_DIR"] = old


def execute(kc, code, timeout=60):
    """Run code in the kernel; answer the text of its execute_result (or None) and the
    IOPub messages of the request. Raise when the cell fails."""
    msg_id = kc.execute(code, store_history=False)
    result, seen = None, []
    deadline = time.monotonic() + timeout
    while True:
        msg = kc.get_iopub_msg(timeout=max(0.1, deadline - time.monotonic()))
        seen.append(msg)
        if msg["parent_header"].get("msg_id") != msg_id:
            continue
        kind, content = msg["msg_type"], msg["content"]
        if kind == "execute_result":
            result = content["data"].get("text/plain")
        elif kind == "error":
            raise AssertionError("kernel cell failed:\n" + "\n".join(content["traceback"]))
        elif kind == "status" and content["execution_state"] == "idle":
            break
    reply = kc.get_shell_msg(timeout=timeout)
    assert reply["content"]["status"] == "ok", reply["content"]
    return result, seen


def iopub_until(kc, predicate, timeout=WAIT):
    """Read IOPub until a message satisfies the predicate; answer it and everything read before."""
    deadline = time.monotonic() + timeout
    seen = []
    while time.monotonic() < deadline:
        try:
            msg = kc.get_iopub_msg(timeout=0.2)
        except queue.Empty:
            continue
        seen.append(msg)
        if predicate(msg):
            return msg, seen
    raise AssertionError("no such IOPub message; saw " + repr([(m["msg_type"], m["content"]) for m in seen]))


def drain_iopub(kc, quiet=0.3):
    seen = []
    while True:
        try:
            seen.append(kc.get_iopub_msg(timeout=quiet))
        except queue.Empty:
            return seen


def is_display(text):
    return lambda m: m["msg_type"] == "display_data" and m["content"]["data"].get("text/plain") == text


# ---- the worker side of the display chain (imported by pool workers) --------------------------


def chain_worker(port, tag, key):
    """One request of a pooled run, as far as the display chain goes: initialise the worker
    kernel with its IOPub connected to the relay, print and display through an output tap
    that sends to the front end."""
    import os
    import sys

    from IPython.display import display as ipy_display

    from tavrin_core.capture import TavrinOutputTap
    from tavrin_core.ipython import TavrinIPEngineHost

    host = TavrinIPEngineHost.instance()
    host.initialize(
        argv=["--shell=0", f"--iopub={port}", "--control=0", "--stdin=0"], iopub_mode="connect", relay_key=key
    )
    tap = TavrinOutputTap(metadata={"component_id": "c1", "component_name": "n1"}, ipython_shell=host.shell)
    captured = []
    tap.wrap_methods(captured, True, False)
    try:
        print(f"printed {tag}")
        ipy_display({"text/plain": f"displayed {tag}"}, raw=True)
    finally:
        tap.unwrap_methods()
    sys.stdout.flush()
    return os.getpid(), [c.type for c in captured]
