"""Runs of a component from the cells of a real notebook kernel: what the front end receives for one run per path
(the kernel's own shell, a fork and a spawn pool worker behind the display relay, a remote worker, a remote worker
through a pool), and pooled runs that must neither stall their pool nor lose the worker's error."""

import json
import os
import queue
import signal
import time

import pytest
from kernels import RELAY_AND_POOLS, RELAY_AND_POOLS_TEARDOWN

SETUP = (
    """
import json, multiprocessing, os
from tavrin_core.components.snippet_node import TavrinComponentSnippetNode
from tavrin_core.ipython import TavrinViewRelay
from tavrin_core.misc import TavrinNodeState
from tavrin_core.misc.models import TavrinComponentMetadataModel, TavrinComponentRemoteConfigModel
"""
    + RELAY_AND_POOLS
    + """
# An input that a worker cannot load: the submitted call raises there.
def refuse_to_load():
    raise LookupError('this input loads nowhere')
class Unloadable:
    def __reduce__(self):
        return refuse_to_load, ()
def remote(broker, backend):
    return TavrinComponentMetadataModel(
        componentType="SnippetNode",
        remoteExecution=TavrinComponentRemoteConfigModel(backend=backend, broker=broker))
"""
)
TEARDOWN = RELAY_AND_POOLS_TEARDOWN

# A last output with two representations: the front end must get the formatter's mapping, not a repr.
RICH = """
class Rich:
    def __repr__(self):
        return "Rich(42)"
    def _repr_html_(self):
        return "<b>42</b>"
print("hello")
Rich()
"""
RICH_DATA = {"text/plain": "Rich(42)", "text/html": "<b>42</b>"}
STDOUT, STDERR = "application/vnd.jupyter.stdout", "application/vnd.jupyter.stderr"


@pytest.fixture(scope="module")
def cells(kernel):
    """run(code) in the module's kernel after the set-up cell: (msg_id, IOPub messages, reply); fails on an error
    reply. The pools and the relay are closed at the end."""

    def run(code, timeout=180):
        msg_id, msgs, reply = kernel.run(code + COUNT, timeout=timeout)
        assert reply["status"] == "ok", "\n".join(reply.get("traceback", [])) or reply
        return msg_id, msgs, reply

    run(SETUP)
    yield run
    run(TEARDOWN)


def of_component(msgs, cid):
    """What the front end received for component cid, in order: (type, the content's gist)."""
    seen = []
    for m in msgs:
        content = m["content"]
        if content.get("metadata", {}).get("component_id") != cid:
            continue
        kind = m["msg_type"]
        if kind == "status":
            seen.append((kind, content["execution_state"]))
        elif kind == "execute_input":
            seen.append((kind, content["code"], content["execution_count"]))
        elif kind == "execute_result":
            seen.append((kind, content["data"], content["execution_count"]))
        elif seen and seen[-1][0] == kind and seen[-1][1].keys() == content["data"].keys() <= {STDOUT, STDERR}:
            # stream text forwarded write by write ("hello", then "\n")
            [(mime, text)] = content["data"].items()
            seen[-1] = (kind, {mime: seen[-1][1][mime] + text})
        else:
            seen.append((kind, content["data"]))
    return seen


def printed(msgs, prefix):
    """The rest of the line that a cell printed after prefix."""
    text = "".join(m["content"]["text"] for m in msgs if m["msg_type"] == "stream" and m["content"]["name"] == "stdout")
    return text.split("\n" + prefix, 1)[1].split("\n", 1)[0]


def count_of(msgs):
    """The shell's execution count, as the cell printed it at its end."""
    return int(printed(msgs, "count="))


COUNT = "\nprint('\\ncount=%d' % get_ipython().execution_count)\n"


def test_run_in_the_kernel_shell(cells):
    _, msgs, reply = cells(
        f"node = TavrinComponentSnippetNode('local-1', 'local', {RICH!r})\n"
        "out = node.execute()\n"
        "assert repr(out) == 'Rich(42)' and node.status is TavrinNodeState.SUCCESSFUL\n"
        "assert 'Rich' in get_ipython().user_ns  # the outputs are pushed into the shell\n"
    )
    count = count_of(msgs)
    assert of_component(msgs, "local-1") == [
        ("status", "busy"),
        ("display_data", {STDOUT: "hello\n"}),
        ("execute_input", RICH, count),
        ("execute_result", RICH_DATA, count),
    ]
    taps = [m["content"]["metadata"] for m in msgs if m["msg_type"] == "display_data"]
    assert taps and all(meta == {"component_id": "local-1", "component_name": "local"} for meta in taps)


def test_failing_cell_in_the_kernel_shell(cells):
    code = "print('before')\n1 / 0\n"
    _, msgs, reply = cells(
        f"node = TavrinComponentSnippetNode('local-2', 'broken', {code!r})\n"
        "assert node.execute() is None and node.status is TavrinNodeState.FAILED\n"
        "print('\\nlines=' + json.dumps(node.exception_msg))\n"
    )
    lines = json.loads(printed(msgs, "lines="))
    assert any("ZeroDivisionError" in line for line in lines)
    assert of_component(msgs, "local-2") == [
        ("status", "busy"),
        ("display_data", {STDOUT: "before\n"}),
        ("execute_input", code, count_of(msgs)),
        ("display_data", {STDERR: "\n".join(lines)}),
    ]


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_run_in_a_pool_worker_behind_the_relay(cells, kernel, method):
    cid = f"pool-{method}"
    code = "import os\nprint('from the worker')\npooled_pid = os.getpid()\npooled_pid"
    msg_id, msgs, reply = cells(
        f"node = TavrinComponentSnippetNode({cid!r}, 'pooled', {code!r})\n"
        f"handle = node.execute_async(pool({method!r}), relay.iosub_port)\n"
        "handle.get(timeout=120)\n"
        "assert node.last_output != os.getpid()  # the worker's\n"
        "assert node.status is TavrinNodeState.SUCCESSFUL and node.outputs['pooled_pid'] == node.last_output\n"
        "assert 'pooled_pid' not in get_ipython().user_ns  # nothing is pushed into the kernel's shell\n"
    )
    # What the worker printed (two writes, joined as the front end shows them) has been republished before the
    # component reported itself done, and before the cell ended.
    assert of_component(msgs, cid) == [
        ("status", "busy"),
        ("display_data", {STDOUT: "from the worker\n"}),
        ("execute_input", code, count_of(msgs)),
    ]
    shown = [m["content"]["metadata"] for m in msgs if m["msg_type"] == "display_data"]
    assert shown and all(meta == {"component_id": cid, "component_name": "pooled"} for meta in shown)
    assert not [m for m in msgs if m["msg_type"] == "execute_result"]  # a pooled run shows nothing itself


# Runs on a fresh pool each; TAVRIN_RELAY_RUNS=100 makes it the full check (slow with spawn pools).
FRESH_POOL_RUNS = int(os.environ.get("TAVRIN_RELAY_RUNS", "10"))
PRINTER = "for k in range({lines}):\n    print('line', k)"


def printed_lines(lines):
    return "".join(f"line {k}\n" for k in range(lines))


def relayed_then_done(msgs, cid):
    """The stdout text relayed for component cid, joined as the front end shows it, and whether the component's
    execute_input came after all of it (and only once)."""
    text, done = [], []
    for i, m in enumerate(msgs):
        content = m["content"]
        if content.get("metadata", {}).get("component_id") != cid:
            continue
        if m["msg_type"] == "display_data":
            text.append((i, content["data"][STDOUT]))
        elif m["msg_type"] == "execute_input":
            done.append(i)
    return "".join(t for _, t in text), len(done) == 1 and all(i < done[0] for i, _ in text)


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_runs_on_pools_ended_at_once_deliver_every_line_in_order(cells, method):
    # A fresh pool per run, terminated by its with block as soon as the result is there.
    lines = 100
    code = PRINTER.format(lines=lines)
    ids = [f"fresh-{method}-{i}" for i in range(FRESH_POOL_RUNS)]
    _, msgs, _ = cells(
        f"for cid in {ids!r}:\n"
        f"    with multiprocessing.get_context({method!r}).Pool(1) as p:\n"
        f"        node = TavrinComponentSnippetNode(cid, 'printer', {code!r})\n"
        "        node.execute_async(p, relay.iosub_port).get(timeout=120)\n"
        "    assert node.status is TavrinNodeState.SUCCESSFUL, node.exception_msg\n",
        timeout=120 + 10 * FRESH_POOL_RUNS,
    )
    for cid in ids:
        text, in_order = relayed_then_done(msgs, cid)
        assert text == printed_lines(lines), cid
        assert in_order, cid


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_a_run_printing_ten_thousand_lines_delivers_them_all(cells, method):
    lines = 10_000
    code = PRINTER.format(lines=lines)
    cid = f"volume-{method}"
    _, msgs, _ = cells(
        f"with multiprocessing.get_context({method!r}).Pool(1) as p:\n"
        f"    node = TavrinComponentSnippetNode({cid!r}, 'volume', {code!r})\n"
        "    node.execute_async(p, relay.iosub_port).get(timeout=300)\n"
        "assert node.status is TavrinNodeState.SUCCESSFUL, node.exception_msg\n",
        timeout=400,
    )
    text, in_order = relayed_then_done(msgs, cid)
    assert text == printed_lines(lines)
    assert in_order


@pytest.fixture
def front_end_reading_behind(kernel):
    """read(msg_id): the IOPub messages of request msg_id up to its idle status, as a second client of the module's
    kernel receives them. That client has ZeroMQ's default high-water marks, as a front end has, and reads nothing
    until asked: all a run publishes meanwhile waits for it in the kernel."""
    import zmq
    from jupyter_client import BlockingKernelClient

    context = zmq.Context()
    kc = BlockingKernelClient(context=context)
    kc.load_connection_info(kernel.kc.get_connection_info())
    kc.start_channels()

    def messages(msg_id, timeout):
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            try:
                msg = kc.get_iopub_msg(timeout=min(left, 1))
            except queue.Empty:
                continue
            if msg["parent_header"].get("msg_id") == msg_id:
                yield msg

    def read(msg_id, timeout=120):
        msgs = []
        for msg in messages(msg_id, timeout):
            if msg["msg_type"] == "status" and msg["content"] == {"execution_state": "idle"}:
                return msgs
            msgs.append(msg)
        raise TimeoutError(f"no idle status within {timeout}s; got {len(msgs)} messages")

    try:
        # Subscribed once the status of a request of its own reaches it.
        deadline = time.monotonic() + 60
        while not any(True for _ in messages(kc.kernel_info(), 1)):
            assert time.monotonic() < deadline, "the second client never received IOPub"
        yield read
    finally:
        kc.stop_channels()
        context.destroy(linger=0)


def test_a_front_end_reading_behind_gets_every_line(cells, front_end_reading_behind):
    lines, cid = 10_000, "volume-behind"
    code = PRINTER.format(lines=lines)
    msg_id, _, _ = cells(
        "with multiprocessing.get_context('fork').Pool(1) as p:\n"
        f"    node = TavrinComponentSnippetNode({cid!r}, 'volume', {code!r})\n"
        "    node.execute_async(p, relay.iosub_port).get(timeout=300)\n"
        "assert node.status is TavrinNodeState.SUCCESSFUL, node.exception_msg\n",
        timeout=400,
    )
    text, in_order = relayed_then_done(front_end_reading_behind(msg_id), cid)
    assert text == printed_lines(lines)
    assert in_order


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_pool_worker_serves_runs_one_after_another(cells, method):
    cells(
        f"first = TavrinComponentSnippetNode('w-1', 'first', 'import os\\npid = os.getpid()\\npid')\n"
        f"second = TavrinComponentSnippetNode('w-2', 'second', 'import os\\nos.getpid() == pid')\n"
        f"first.execute_async(pool({method!r}), relay.iosub_port).get(timeout=120)\n"
        f"second.execute_async(pool({method!r}), relay.iosub_port, non_module_inputs={{'pid': first.last_output}})"
        ".get(timeout=120)\n"
        "assert first.status is second.status is TavrinNodeState.SUCCESSFUL\n"
        "assert second.last_output is True  # the same worker\n"
    )


# A response that loads in the worker (which tries) but not in the kernel: the result callback fails.
UNLOADABLE_OUTPUT = """
def explode(worker=__import__("os").getpid()):
    if __import__("os").getpid() != worker:
        raise RuntimeError("this output loads nowhere else")
class Bomb:
    def __reduce__(self, explode=explode):  # the run's names are gone when the response is made
        return explode, ()
bomb = Bomb()
"""


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_failing_result_callback_leaves_the_pool_working(cells, method):
    _, msgs, _ = cells(
        f"bad = TavrinComponentSnippetNode('cb-bad', 'bad', {UNLOADABLE_OUTPUT!r})\n"
        f"bad.execute_async(pool({method!r}), relay.iosub_port).get(timeout=120)  # the callback has run\n"
        "assert bad.status is TavrinNodeState.FAILED\n"
        "assert 'RuntimeError' in bad.exception_msg[1] and 'explode' in bad.exception_msg[2]\n"
        "assert bad.exception_msg[3].endswith('this output loads nowhere else')\n"
        "good = TavrinComponentSnippetNode('cb-good', 'good', '1 + 1')\n"
        f"good.execute_async(pool({method!r}), relay.iosub_port).get(timeout=120)\n"
        "assert good.status is TavrinNodeState.SUCCESSFUL and good.last_output == 2\n"
    )
    assert ("status", "busy") in of_component(msgs, "cb-good")


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_worker_error_keeps_its_text_and_traceback(cells, method):
    cells(
        "node = TavrinComponentSnippetNode('err-1', 'unloadable', 'x')\n"
        f"handle = node.execute_async(pool({method!r}), relay.iosub_port, non_module_inputs={{'x': Unloadable()}})\n"
        "try:\n"
        "    handle.get(timeout=120)\n"
        "except LookupError:\n"
        "    pass\n"
        "else:\n"
        "    raise AssertionError('the worker raised nothing')\n"
        "assert node.status is TavrinNodeState.FAILED\n"
        "red, name, body, text = node.exception_msg\n"
        "assert 'LookupError' in name and text.endswith(': this input loads nowhere')\n"
        "assert 'in refuse_to_load' in body and 'Traceback (most recent call last)' not in body, body\n"
        # and the pool goes on
        "after = TavrinComponentSnippetNode('err-2', 'next', '3')\n"
        f"after.execute_async(pool({method!r})).get(timeout=120)\n"
        "assert after.last_output == 3\n"
    )


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_failing_error_callback_leaves_the_pool_working(cells, method):
    cells(
        "class TavrinComponentPicky(TavrinComponentSnippetNode):\n"
        "    def handle_error(self, exc):\n"
        "        if isinstance(exc, LookupError):\n"
        "            raise RuntimeError('no lines for lookups')\n"
        "        super().handle_error(exc)\n"
        "node = TavrinComponentPicky('err-3', 'picky', 'x')\n"
        f"handle = node.execute_async(pool({method!r}), relay.iosub_port, non_module_inputs={{'x': Unloadable()}})\n"
        "try:\n"
        "    handle.get(timeout=120)\n"
        "except LookupError:\n"
        "    pass\n"
        "assert node.status is TavrinNodeState.FAILED\n"
        "assert node.exception_msg[3].endswith(': no lines for lookups') and 'LookupError' in node.exception_msg[2]\n"
        "after = TavrinComponentSnippetNode('err-4', 'next', '4')\n"
        f"after.execute_async(pool({method!r})).get(timeout=120)\n"
        "assert after.last_output == 4\n"
    )


def remote_setup(worker_urls):
    return f"meta = remote({worker_urls['broker']!r}, {worker_urls['backend']!r})\n"


def test_run_on_a_remote_worker(cells, remote_worker, worker_urls):
    _, msgs, reply = cells(
        remote_setup(worker_urls)
        + f"node = TavrinComponentSnippetNode('remote-1', 'remote', {RICH!r}, metadata=meta)\n"
        "assert repr(node.execute()) == 'Rich(42)' and node.status is TavrinNodeState.SUCCESSFUL\n"
    )
    count = count_of(msgs)
    assert of_component(msgs, "remote-1") == [
        ("status", "busy"),
        ("execute_input", RICH, count),
        ("display_data", {STDOUT: "hello\n"}),  # the worker's captured output, replayed here
        ("execute_result", RICH_DATA, count),
    ]


def test_remote_run_through_a_pool_shows_nothing(cells, remote_worker, worker_urls):
    _, msgs, reply = cells(
        remote_setup(worker_urls)
        + "node = TavrinComponentSnippetNode('remote-2', 'remote', 'print(\"far away\")\\n7', metadata=meta)\n"
        "node.execute_async(pool('fork'), relay.iosub_port).get(timeout=120)\n"
        "assert node.status is TavrinNodeState.SUCCESSFUL and node.last_output == 7\n"
        "assert ''.join(c.text for c in node.captured if c.name == 'stdout') == 'far away\\n'  # kept, not shown\n"
    )
    assert of_component(msgs, "remote-2") == [
        ("status", "busy"),
        ("execute_input", 'print("far away")\n7', count_of(msgs)),
    ]


# A run whose worker or pool goes: it ends FAILED within seconds, and whoever waits on its handle gets an error.
LOST_RUN = """
def lost(cid, handle, timeout=30):
    try:
        handle.get(timeout)
    except Exception as exc:
        error = [type(exc).__name__, str(exc)]
    else:
        error = None
    node = nodes[cid]
    print('\\nlost=' + json.dumps([node.status.name, error, node.exception_msg]))
nodes = {}
"""


def lost_text(msgs):
    """The text of the error that ended the lost run the cell waited on: its handle raised it, and the component is
    FAILED with it in its error lines."""
    status, error, lines = json.loads(printed(msgs, "lost="))
    assert (status, error and error[0]) == ("FAILED", "TavrinPoolRunLostError")
    assert lines[1].startswith("\x1b[0;31mTavrinPoolRunLostError\x1b[0m")
    assert lines[-1] == "\x1b[0;31mTavrinPipelineError\x1b[0m: " + error[1]
    return error[1]


@pytest.mark.parametrize("method", ["fork", "spawn"])
@pytest.mark.parametrize("started", [False, True], ids=["before-it-starts", "while-it-runs"])
def test_leaving_a_with_pool_block_ends_its_run_failed(cells, tmp_path, method, started):
    # The block ends before the worker has begun the run, or while the worker runs it: either way the pool is
    # terminated and nothing of it answers the run.
    mark = tmp_path / f"started-{method}-{started}"
    code = "import time\nopen(MARK, 'w').close()\ntime.sleep(60)"
    cid = f"with-{method}-{started}"
    wait = f"    while not os.path.exists({str(mark)!r}):\n        time.sleep(0.01)\n" if started else ""
    _, msgs, _ = cells(
        LOST_RUN + "import time\n"
        f"with multiprocessing.get_context({method!r}).Pool(1) as p:\n"
        f"    nodes[{cid!r}] = TavrinComponentSnippetNode({cid!r}, 'left', {code!r})\n"
        f"    handle = nodes[{cid!r}].execute_async(p, relay.iosub_port, non_module_inputs={{'MARK': {str(mark)!r}}})\n"
        + wait
        + f"lost({cid!r}, handle)\n"
    )
    text = lost_text(msgs)
    if started:
        assert "component 'left' ended before the run did" in text and "the cell may have run in part" in text
    else:
        # the run may have begun just as the pool went; otherwise it did not run at all
        assert "the cell may have run in part" in text or "before the run started; the cell did not run" in text


# The cell writes the pids of its worker and, when asked, of a child it forks that outlives the worker.
KILLED = """
import json, os, time
pids = [os.getpid()]
if FORK:
    child = os.fork()
    if child == 0:
        time.sleep(60)
        os._exit(0)
    pids.append(child)
open(PIDS + '.new', 'w').write(json.dumps(pids))
os.rename(PIDS + '.new', PIDS)
time.sleep(60)
"""


@pytest.mark.parametrize("method", ["fork", "spawn"])
@pytest.mark.parametrize("fork", [False, True], ids=["alone", "with-a-forked-child"])
def test_a_killed_pool_worker_ends_its_run_failed_and_the_pool_goes_on(cells, tmp_path, method, fork):
    pids = tmp_path / f"pids-{method}-{fork}"
    cid = f"killed-{method}-{fork}"
    cells(
        LOST_RUN + f"nodes[{cid!r}] = TavrinComponentSnippetNode({cid!r}, 'killed', {KILLED!r})\n"
        f"handle = nodes[{cid!r}].execute_async(pool({method!r}), relay.iosub_port, "
        f"non_module_inputs={{'PIDS': {str(pids)!r}, 'FORK': {fork!r}}})\n"
    )
    deadline = time.monotonic() + 120
    while not pids.exists():
        assert time.monotonic() < deadline, "the run never began"
        time.sleep(0.05)
    worker, *children = json.loads(pids.read_text())
    assert len(children) == int(fork)
    os.kill(worker, signal.SIGKILL)  # as the out-of-memory killer does
    try:
        started = time.monotonic()
        _, msgs, _ = cells(f"lost({cid!r}, handle)\n")
        text = lost_text(msgs)
        assert "component 'killed' ended before the run did" in text and "the cell may have run in part" in text
        assert time.monotonic() - started < 30
    finally:
        for child in children:  # the forked child lives on without the worker
            os.kill(child, signal.SIGKILL)
    # the pool has replaced its worker and takes the next run
    cells(
        "after = TavrinComponentSnippetNode('after-kill', 'next', '5')\n"
        f"after.execute_async(pool({method!r}), relay.iosub_port).get(timeout=120)\n"
        "assert after.status is TavrinNodeState.SUCCESSFUL and after.last_output == 5\n"
    )


def test_a_remote_run_through_a_pool_left_by_its_with_block_ends_failed(cells, remote_worker, worker_urls):
    # The pool's worker waits for the remote worker's answer when the block terminates the pool: nothing will answer.
    _, msgs, _ = cells(
        remote_setup(worker_urls) + LOST_RUN + "import time\n"
        "with multiprocessing.get_context('fork').Pool(1) as p:\n"
        "    nodes['remote-left'] = TavrinComponentSnippetNode('remote-left', 'far', 'import time\\ntime.sleep(1)', "
        "metadata=meta)\n"
        "    handle = nodes['remote-left'].execute_async(p, relay.iosub_port)\n"
        "    time.sleep(0.5)\n"
        "lost('remote-left', handle)\n"
    )
    text = lost_text(msgs)
    assert "The process pool of component 'far' was terminated before it answered" in text
    assert "the cell may have run in part" in text


# A cell's own processes, as a plain cell on Linux has them: a Pool and a Process of the default start method, whose
# children find the functions the cell defines, and a spawn pool of the standard library's functions. The default
# pool is closed and joined, not terminated: a process forked in a celery pool process keeps the handler it has there
# for SIGTERM, which a terminate sends (a matter of the remote worker's own).
OWN_PROCESSES = r"""
import multiprocessing as mp
def sq(x):
    return x * x
def say(path):
    open(path, 'w').write('said')
pl = mp.Pool(2)
squares = pl.map(sq, range(5))
pl.close()
pl.join()
child = mp.Process(target=say, args=(SAID,))
child.start()
child.join(60)
with mp.get_context('spawn').Pool(1) as sp:
    spawned = sp.map(abs, [-1, 2])
[squares, child.exitcode, open(SAID).read(), spawned]
"""


@pytest.mark.parametrize("path", ["shell", "fork", "spawn", "remote"])
def test_a_cells_own_processes_work_on_every_path(cells, remote_worker, worker_urls, tmp_path, path):
    said = str(tmp_path / f"said-{path}")
    meta = "meta" if path == "remote" else "None"
    run = {
        "shell": "node.execute(non_module_inputs=inputs)",
        "remote": "node.execute(non_module_inputs=inputs)",
        "fork": "node.execute_async(pool('fork'), relay.iosub_port, non_module_inputs=inputs).get(timeout=150)",
        "spawn": "node.execute_async(pool('spawn'), relay.iosub_port, non_module_inputs=inputs).get(timeout=150)",
    }[path]
    cells(
        remote_setup(worker_urls)
        + f"node = TavrinComponentSnippetNode('own-{path}', 'own', {OWN_PROCESSES!r}, metadata={meta})\n"
        f"inputs = {{'SAID': {said!r}}}\n"
        f"{run}\n"
        "assert node.status is TavrinNodeState.SUCCESSFUL, node.exception_msg\n"
        "assert node.last_output == [[0, 1, 4, 9, 16], 0, 'said', [1, 2]], node.last_output\n",
        timeout=240,
    )


@pytest.mark.parametrize("path", ["fork", "spawn", "remote"])
def test_outputs_that_cannot_travel_are_dropped_with_a_shown_warning(cells, remote_worker, worker_urls, path):
    cid = f"dropped-{path}"
    code = "import threading\nlock = threading.Lock()\nsteps = (i for i in range(3))\nkept = 1"
    run = (
        "node.execute()"
        if path == "remote"
        else f"node.execute_async(pool({path!r}), relay.iosub_port).get(timeout=120)"
    )
    _, msgs, _ = cells(
        remote_setup(worker_urls)
        + f"node = TavrinComponentSnippetNode({cid!r}, 'dropping', {code!r}, metadata={'meta' if path == 'remote' else None})\n"
        f"{run}\n"
        "assert node.status is TavrinNodeState.SUCCESSFUL, node.exception_msg\n"
        "assert node.outputs['kept'] == 1 and 'lock' not in node.outputs, node.outputs\n"
    )
    shown = [data[STDERR] for kind, data, *_ in of_component(msgs, cid) if kind == "display_data" and STDERR in data]
    assert len(shown) == 1, of_component(msgs, cid)
    assert "Objects ['lock', 'steps'] in component \"dropping\" cannot be serialized" in shown[0]


# A parent's functions used by a child read and write the child's namespace, as in one notebook namespace.
SHARED_PARENT = (
    "counter = 1\nRATE = 0.1\ndef inc():\n    global counter\n    counter += 1\ndef get_rate():\n    return RATE"
)
SHARED_CHILD = "inc()\nRATE = 0.5\nseen = (counter, get_rate())"


@pytest.mark.parametrize("path", ["shell", "fork", "spawn", "remote"])
def test_a_parents_functions_use_the_childs_namespace(cells, remote_worker, worker_urls, path):
    meta = "meta" if path == "remote" else "None"
    run = (
        "{}.execute(*args)"
        if path in ("shell", "remote")
        else f"{{}}.execute_async(pool({path!r}), relay.iosub_port, *args).get(timeout=120)"
    )
    cells(
        remote_setup(worker_urls)
        + f"p = TavrinComponentSnippetNode('shared-{path}', 'parent', {SHARED_PARENT!r}, metadata={meta})\n"
        "args = (None, None)\n" + run.format("p") + "\n"
        f"c = TavrinComponentSnippetNode('shared-{path}-child', 'child', {SHARED_CHILD!r}, metadata={meta})\n"
        "args = (p.module_statements, p.non_module_outputs)\n" + run.format("c") + "\n"
        "assert c.status is TavrinNodeState.SUCCESSFUL, c.exception_msg\n"
        "assert c.non_module_outputs['seen'] == (2, 0.5), c.non_module_outputs['seen']\n"
        "assert c.non_module_outputs['counter'] == 2 and p.non_module_outputs['counter'] == 1\n"
    )
