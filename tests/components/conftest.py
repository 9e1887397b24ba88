import os
import queue
import time

import pytest
from IPython.core.interactiveshell import InteractiveShell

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

    def run(self, code, timeout=60):
        """Execute code; return (its msg_id, the IOPub messages of the request up to idle, the reply content)."""
        msg_id = self.kc.execute(code, store_history=False)
        deadline = time.monotonic() + timeout
        msgs = []
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no idle status within {timeout}s; got {[m['msg_type'] for m in msgs]}")
            try:
                msg = self.kc.get_iopub_msg(timeout=left)
            except queue.Empty:
                continue
            if msg["parent_header"].get("msg_id") != msg_id:
                continue
            if msg["msg_type"] == "status" and msg["content"] == {"execution_state": "idle"}:
                break
            msgs.append(msg)
        reply = self.kc.get_shell_msg(timeout=timeout)
        assert reply["parent_header"]["msg_id"] == msg_id
        return msg_id, msgs, reply["content"]


@pytest.fixture(scope="module")
def kernel(tmp_path_factory):
    """A real ipykernel kernel in its own process and Jupyter runtime dir."""
    from jupyter_client import KernelManager

    runtime = tmp_path_factory.mktemp("jupyter-runtime")
    km = KernelManager(kernel_name="python3", connection_file=str(runtime / "kernel-components.json"))
    env = dict(os.environ, JUPYTER_RUNTIME_DIR=str(runtime), IPYTHONDIR=str(runtime / "ipython"))
    km.start_kernel(env=env, cwd=str(runtime))
    kc = km.client()
    kc.start_channels()
    try:
        kc.wait_for_ready(timeout=60)
        yield KernelRunner(kc)
    finally:
        kc.stop_channels()
        km.shutdown_kernel(now=True)
