import importlib.util
import itertools
import os
import queue
import time
from contextlib import ExitStack
from pathlib import Path

import pytest
from IPython.core.interactiveshell import InteractiveShell
from kernels import started_kernel

from tavrin_core.misc import TavrinNodeState, TavrinSpillState


@pytest.fixture(scope="session")
def shell():
    # Components in this process always get this shell: one built without a
    # shell here would initialise a kernel application in the test process.
    return InteractiveShell.instance()


@pytest.fixture
def make(shell):
    """make(identifier, name, code, **kwargs): a component on the test's shell."""
    from tavrin_core.components.snippet_node import TavrinComponentSnippetNode

    def make(identifier="cid-1", name="comp", code="x = 1", cls=TavrinComponentSnippetNode, **kwargs):
        kwargs.setdefault("ipython_shell", shell)
        return cls(identifier, name, code, **kwargs)

    return make


def _attach(node, cache_dir):
    node.use_diskcache = True
    node._diskcache_dir = str(cache_dir)
    node._status = TavrinNodeState.SUCCESSFUL
    node._spill_state = TavrinSpillState.CACHED
    return node


@pytest.fixture
def attach():
    """attach(node, cache_dir): what writing or loading a disk cache leaves in a component (disk cache on, the
    directory, SUCCESSFUL, CACHED)."""
    return _attach


class KernelRunner:
    def __init__(self, kc):
        self.kc = kc

    def _messages(self, msg_id, msgs, timeout, what):
        """The IOPub messages of request msg_id as they come; TimeoutError (with the types in msgs) after timeout
        seconds."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no {what} within {timeout}s; got {[m['msg_type'] for m in msgs]}")
            try:
                msg = self.kc.get_iopub_msg(timeout=min(left, 1))
            except queue.Empty:
                continue
            if msg["parent_header"].get("msg_id") == msg_id:
                yield msg

    def run(self, code, timeout=60):
        """Execute code; return (its msg_id, the IOPub messages of the request up to idle, the reply content)."""
        msg_id = self.kc.execute(code, store_history=False)
        msgs = []
        for msg in self._messages(msg_id, msgs, timeout, "idle status"):
            if msg["msg_type"] == "status" and msg["content"] == {"execution_state": "idle"}:
                break
            msgs.append(msg)
        reply = self.kc.get_shell_msg(timeout=timeout)
        assert reply["parent_header"]["msg_id"] == msg_id
        return msg_id, msgs, reply["content"]

    def more(self, msg_id, msgs, done, timeout=30):
        """Add to msgs the IOPub messages of request msg_id that come after its idle status (output a display
        relay republishes later) until done(msgs) holds."""
        if not done(msgs):
            for msg in self._messages(msg_id, msgs, timeout, "end"):
                msgs.append(msg)
                if done(msgs):
                    break
        return msgs


@pytest.fixture(scope="module")
def kernel(tmp_path_factory):
    """A real ipykernel kernel in its own process and Jupyter runtime dir."""
    with started_kernel(tmp_path_factory.mktemp("kernel")) as (_, kc):
        yield KernelRunner(kc)


# ---- a private Redis on loopback and celery workers of the remote worker application ----

_REMOTE_TESTS = Path(__file__).resolve().parents[1] / "executors" / "remote_executor"


@pytest.fixture(scope="session")
def loopback_services():
    """The loopback service helpers of the remote executor's tests."""
    spec = importlib.util.spec_from_file_location(
        "components_loopback_services", _REMOTE_TESTS / "loopback_services.py"
    )
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _start(stack, loopback_services, service):
    try:
        return stack.enter_context(service)
    except loopback_services.ServiceStartError as exc:
        pytest.fail(str(exc))


@pytest.fixture(scope="session")
def redis_urls(loopback_services, tmp_path_factory):
    """url(db): a database of a password-protected Redis on a free loopback port, up for the session."""
    with ExitStack() as stack:
        server = _start(stack, loopback_services, loopback_services.redis_server(tmp_path_factory.mktemp("redis")))
        yield server.url


@pytest.fixture(scope="session")
def worker_urls(redis_urls):
    return {"broker": redis_urls(0), "backend": redis_urls(1)}


@pytest.fixture(scope="session")
def remote_worker(loopback_services, worker_urls, tmp_path_factory):
    """A celery worker (prefork, one child) of the remote worker application, up for the session."""
    service = loopback_services.celery_worker(
        tmp_path_factory.mktemp("worker"),
        worker_urls["broker"],
        worker_urls["backend"],
        hostname=f"tavrin-components-{os.getpid()}@localhost",
    )
    with ExitStack() as stack:
        yield _start(stack, loopback_services, service)


_SPARE_DATABASES = itertools.count(2, 2)


@pytest.fixture
def lone_worker(loopback_services, redis_urls, tmp_path):
    """start() -> (broker, backend, stop): a worker of its own on databases no other worker uses; stop() stops it
    (and the fixture does, at the latest)."""
    with ExitStack() as stack:

        def start():
            db = next(_SPARE_DATABASES)
            assert db + 1 <= 15, "no spare Redis databases left"
            broker, backend = redis_urls(db), redis_urls(db + 1)
            workdir = tmp_path / f"worker-{db}"
            workdir.mkdir()
            inner = stack.enter_context(ExitStack())
            _start(
                inner,
                loopback_services,
                loopback_services.celery_worker(
                    workdir, broker, backend, hostname=f"tavrin-lone-{os.getpid()}-{db}@localhost"
                ),
            )
            return broker, backend, inner.close

        yield start
