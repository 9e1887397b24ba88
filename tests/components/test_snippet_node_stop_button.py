"""The stop button (a kernel interrupt: SIGINT to the kernel's process group, as jupyter_client sends it) in a
real kernel: it stops the cell that runs, a component running in the shell included, and nothing else."""

import json
import time

import pytest
from _disk_helpers import wait_for
from kernels import started_kernel

from tavrin_core.misc import TavrinSpillState


@pytest.fixture
def kernel(tmp_path):
    with started_kernel(tmp_path) as (km, kc):
        yield km, kc


def reply_to(kc, msg_id, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        reply = kc.get_shell_msg(timeout=max(0.1, deadline - time.monotonic()))
        if reply["parent_header"]["msg_id"] == msg_id:
            return reply["content"]


def printed(kc, msg_id, timeout=60):
    """What the request printed on stdout, up to its idle status."""
    text, deadline = "", time.monotonic() + timeout
    while True:
        msg = kc.get_iopub_msg(timeout=max(0.1, deadline - time.monotonic()))
        if msg["parent_header"].get("msg_id") != msg_id:
            continue
        if msg["msg_type"] == "stream" and msg["content"]["name"] == "stdout":
            text += msg["content"]["text"]
        if msg["msg_type"] == "status" and msg["content"]["execution_state"] == "idle":
            return text


def run(kc, code, timeout=60):
    msg_id = kc.execute(code)
    out = printed(kc, msg_id, timeout)
    reply = reply_to(kc, msg_id, timeout)
    assert reply["status"] == "ok", "\n".join(reply.get("traceback", [])) or reply
    return out


def interrupt_when(km, path):
    """The stop button, once `path` exists (a run has reached the point that makes it)."""
    wait_for(path.exists, 60)
    km.interrupt_kernel()


WRITERS = """
import os, time
from tavrin_core.components.snippet_node import TavrinComponentSnippetNode
from tavrin_core.misc.models import TavrinCacheModel
class SlowToPickle:
    def __init__(self, marker):
        self.marker = marker
    def __reduce__(self):
        open(self.marker, "w").close()
        time.sleep(4)
        return (int, (1,))
writers = []
for i in range(3):
    node = TavrinComponentSnippetNode(f"w{i}", f"w{i}", "x = 1")
    node.use_diskcache = True
    outputs = {"a": i, "big": os.urandom(2**20), "s": SlowToPickle(os.path.join(ROOT, f"pickling-{i}"))}
    node.load_memory_cache(TavrinCacheModel(module_statements={}, non_module_outputs=outputs))
    node.write_diskcache(os.path.join(ROOT, f"cache-{i}"), True)
    writers.append(node)
"""


@pytest.mark.timeout(300)
def test_the_stop_button_does_not_stop_the_disk_cache_writers(kernel, tmp_path):
    km, kc = kernel
    run(kc, f"ROOT = {str(tmp_path)!r}\n" + WRITERS)
    msg_id = kc.execute("time.sleep(60)")
    for i in range(3):  # every writer is in the middle of its write
        wait_for((tmp_path / f"pickling-{i}").exists, 60)
    km.interrupt_kernel()
    reply = reply_to(kc, msg_id)
    assert reply["status"] == "error" and reply["ename"] == "KeyboardInterrupt"
    out = run(
        kc,
        "import json\n"
        "for node in writers:\n"
        "    node.join_diskcache_task()\n"
        "print(json.dumps([node._spill_state.name for node in writers]))\n",
    )
    assert json.loads(out) == [TavrinSpillState.CACHED.name] * 3


COMPONENT = """
from tavrin_core.components.snippet_node import TavrinComponentSnippetNode
kept = "before"
node = TavrinComponentSnippetNode("cid-1", "comp", "import time\\nopen(MARK, 'w').close()\\nleft = 1\\ntime.sleep(60)")
"""


@pytest.mark.timeout(300)
def test_the_stop_button_stops_a_component_running_in_the_shell_and_the_cells_after_it(kernel, tmp_path):
    km, kc = kernel
    run(kc, COMPONENT)
    mark = tmp_path / "running"
    msg_id = kc.execute(f"node.execute(non_module_inputs={{'MARK': {str(mark)!r}}})\nprint('went on')")
    queued = kc.execute("print('queued')")  # Run All: the next cell waits behind it
    interrupt_when(km, mark)
    assert "went on" not in printed(kc, msg_id)
    reply = reply_to(kc, msg_id)
    assert reply["status"] == "error" and reply["ename"] == "KeyboardInterrupt"
    assert reply_to(kc, queued)["status"] == "aborted"
    out = run(
        kc,
        "import json\n"
        "print(json.dumps([node.status.name, node.exception_msg[-1], kept, 'left' in dir(), 'MARK' in dir()]))\n",
    )
    # the namespace is as the run found it, and the component FAILED with the lines of an interrupt
    assert json.loads(out) == [
        "FAILED",
        "\x1b[0;31mTavrinPipelineError\x1b[0m: Interrupted at component 'comp'",
        "before",
        False,
        False,
    ]
