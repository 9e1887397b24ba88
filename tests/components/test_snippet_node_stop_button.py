"""The stop button (a kernel interrupt: SIGINT to the kernel's process group, as jupyter_client sends it) in a
real kernel: it stops the cell that runs, a component running in the shell included, and nothing else: not a pool
worker, even one that has not begun its first run yet. A run it leaves without a pool (a `with Pool` block left)
ends FAILED."""

import json
import os
import time

import pytest
from _disk_helpers import wait_for
from kernels import run_cell, started_kernel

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
    printed(kc, msg_id)  # up to its idle status: a request sent before that can be aborted with it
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


# A cold pool worker takes long before its first run begins: a spawned one imports the package (most of a second), a
# forked one initialises its worker kernel. Each is made to take longer here, at the same point, so that the stop
# button lands there for sure: the spawned worker through this sitecustomize (its import of the run routines), the
# forked one through a slow start of the kernel application it inherits. Either makes a file once it is there.
SLOW_IMPORT = """
import os, sys, time

class SlowRunRoutines:
    def find_spec(self, name, path=None, target=None):
        if name == "tavrin_core.executors.unit_runner.run_routines":
            import multiprocessing
            if "PoolWorker" in multiprocessing.current_process().name:
                sys.meta_path.remove(self)
                open(os.environ["TAVRIN_TEST_COLD"], "w").close()
                time.sleep(3)
        return None

if os.environ.get("TAVRIN_TEST_COLD"):
    sys.meta_path.insert(0, SlowRunRoutines())
"""
SLOW_KERNEL_START = """
import multiprocessing, os, time
from ipykernel.kernelapp import IPKernelApp
_started = IPKernelApp.init_connection_file
def init_connection_file(self):
    if "PoolWorker" in multiprocessing.current_process().name and not os.path.exists(os.environ["TAVRIN_TEST_COLD"]):
        open(os.environ["TAVRIN_TEST_COLD"], "w").close()
        time.sleep(3)
    return _started(self)
IPKernelApp.init_connection_file = init_connection_file
"""


@pytest.fixture
def cold_kernel(tmp_path):
    """A kernel whose pool workers make the file `cold` (and then take 3 s more) as their first run begins."""
    hooks = tmp_path / "hooks"
    hooks.mkdir()
    (hooks / "sitecustomize.py").write_text(SLOW_IMPORT)
    cold = tmp_path / "cold"
    path = os.pathsep.join(filter(None, [str(hooks), os.environ.get("PYTHONPATH")]))
    with started_kernel(tmp_path, PYTHONPATH=path, TAVRIN_TEST_COLD=str(cold)) as (km, kc):
        yield km, kc, cold


@pytest.mark.timeout(300)
@pytest.mark.parametrize("method", ["spawn", "fork"])
def test_the_stop_button_spares_a_cold_pool_worker_and_its_run(cold_kernel, method):
    km, kc, cold = cold_kernel
    run(
        kc,
        "import multiprocessing\n"
        "from tavrin_core.components.snippet_node import TavrinComponentSnippetNode\n" + SLOW_KERNEL_START,
    )
    # The README's way: a new pool, the run's result awaited; the stop button while the worker is still cold.
    msg_id = kc.execute(
        f"pool = multiprocessing.get_context({method!r}).Pool(1)\n"
        "node = TavrinComponentSnippetNode('cold-1', 'cold', 'import os\\nos.getpid(), 41 + 1')\n"
        "handle = node.execute_async(pool)\n"
        "handle.get(120)\n"
    )
    interrupt_when(km, cold)
    printed(kc, msg_id)  # up to its idle status: the kernel takes requests again
    reply = reply_to(kc, msg_id)
    assert reply["status"] == "error" and reply["ename"] == "KeyboardInterrupt"
    # The worker ran the cell to its end, and the run is the component's.
    out = run(
        kc,
        "import json, os\n"
        "handle.get(60)\n"
        "pid, answer = node.last_output\n"
        "print(json.dumps([node.status.name, answer, [p.pid for p in multiprocessing.active_children()] == [pid]]))\n"
        "pool.terminate()\n"
        "pool.join()\n",
    )
    assert json.loads(out) == ["SUCCESSFUL", 42, True]


@pytest.mark.timeout(300)
@pytest.mark.parametrize("method", ["spawn", "fork"])
def test_the_stop_button_in_a_with_pool_block_ends_the_run_failed(kernel, tmp_path, method):
    km, kc = kernel
    mark = tmp_path / "running"
    run(
        kc, "import multiprocessing, time\nfrom tavrin_core.components.snippet_node import TavrinComponentSnippetNode\n"
    )
    # The README's block: leaving it on the interrupt terminates the pool, and the worker with the run.
    msg_id = kc.execute(
        f"with multiprocessing.get_context({method!r}).Pool(1) as pool:\n"
        "    node = TavrinComponentSnippetNode('with-1', 'inside', 'import time\\nopen(MARK, \"w\").close()\\n"
        "time.sleep(60)')\n"
        f"    handle = node.execute_async(pool, non_module_inputs={{'MARK': {str(mark)!r}}})\n"
        "    handle.get()\n"
    )
    interrupt_when(km, mark)
    printed(kc, msg_id)
    reply = reply_to(kc, msg_id)
    assert reply["status"] == "error" and reply["ename"] == "KeyboardInterrupt"
    out = run(
        kc,
        "import json\n"
        "try:\n"
        "    handle.get(30)  # within seconds, not for ever\n"
        "except Exception as exc:\n"
        "    error = [type(exc).__name__, str(exc)]\n"
        "print(json.dumps([node.status.name, error, (node.exception_msg or [''] * 4)[1].split()[:1], "
        "node.exception_msg]))\n",
    )
    status, (kind, error), name, lines = json.loads(out)
    assert (status, kind) == ("FAILED", "TavrinPoolRunLostError")
    assert name == ["\x1b[0;31mTavrinPoolRunLostError\x1b[0m"]
    last_line = lines[-1]
    assert "ended before the run did" in error and "the cell may have run in part" in error
    assert last_line == "\x1b[0;31mTavrinPipelineError\x1b[0m: " + error


@pytest.mark.timeout(300)
def test_an_interrupted_pool_run_goes_on_and_reports_under_the_cell_that_runs_then(kernel, tmp_path):
    km, kc = kernel
    mark = tmp_path / "running"
    run(
        kc,
        "import multiprocessing\n"
        "from tavrin_core.components.snippet_node import TavrinComponentSnippetNode\n"
        "from tavrin_core.ipython import TavrinViewRelay\n"
        "relay = TavrinViewRelay(ipython_shell=get_ipython())\n"
        "relay.start()\n"
        "pool = multiprocessing.get_context('fork').Pool(1)\n",
    )
    code = "import time\nopen(MARK, 'w').close()\ntime.sleep(2)\nprint('late')\n7"
    msg_id = kc.execute(
        f"node = TavrinComponentSnippetNode('late-1', 'late', {code!r})\n"
        f"handle = node.execute_async(pool, relay.iosub_port, non_module_inputs={{'MARK': {str(mark)!r}}})\n"
        "handle.get()\n"
    )
    interrupt_when(km, mark)
    printed(kc, msg_id)
    reply = reply_to(kc, msg_id)
    assert reply["status"] == "error" and reply["ename"] == "KeyboardInterrupt"
    # The pool stays open: the run goes on, and is the component's. What it prints, and the component's end, reach
    # the notebook under the cell that runs then.
    _, msgs, reply = run_cell(kc, "handle.get(60)\nprint(node.status.name, node.last_output)\n", timeout=120)
    assert reply["status"] == "ok"
    ours = [m for m in msgs if m["content"].get("metadata", {}).get("component_id") == "late-1"]
    relayed = "".join(
        m["content"]["data"]["application/vnd.jupyter.stdout"] for m in ours if m["msg_type"] == "display_data"
    )
    assert relayed == "late\n"
    assert [m["content"]["code"] for m in ours if m["msg_type"] == "execute_input"] == [code]
    assert "".join(m["content"]["text"] for m in msgs if m["msg_type"] == "stream") == "SUCCESSFUL 7\n"
    run(kc, "pool.terminate()\npool.join()\nrelay.close()\nrelay.join(10)\n")


@pytest.mark.timeout(300)
def test_the_stop_button_spares_an_idle_fork_pool_worker(kernel):
    km, kc = kernel
    run(
        kc,
        "import multiprocessing, time\n"
        "from tavrin_core.components.snippet_node import TavrinComponentSnippetNode\n"
        "pool = multiprocessing.get_context('fork').Pool(1)\n"
        "workers = [p.pid for p in multiprocessing.active_children()]\n"
        "pool.apply(int)  # the worker is up and waits for work\n",
    )
    msg_id = kc.execute("print('sleeping', flush=True)\ntime.sleep(60)")
    deadline = time.monotonic() + 60
    while True:  # the cell runs: the stop button stops it, and nothing else
        msg = kc.get_iopub_msg(timeout=max(0.1, deadline - time.monotonic()))
        if msg["parent_header"].get("msg_id") == msg_id and msg["msg_type"] == "stream":
            break
    km.interrupt_kernel()
    printed(kc, msg_id)
    assert reply_to(kc, msg_id)["ename"] == "KeyboardInterrupt"
    out = run(
        kc,
        "import json\n"
        "node = TavrinComponentSnippetNode('idle-1', 'idle', '6 * 7')\n"
        "node.execute_async(pool).get(60)\n"
        "print(json.dumps([node.last_output, [p.pid for p in multiprocessing.active_children()] == workers]))\n"
        "pool.terminate()\n"
        "pool.join()\n",
    )
    assert json.loads(out) == [42, True]
