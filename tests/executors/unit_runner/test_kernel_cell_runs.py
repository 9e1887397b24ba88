"""A component's cell runs as the same cell runs in the notebook, seen from a real kernel through jupyter_client: a
cell that awaits (on the kernel's shell, whose event loop is running, and in fork and spawn pool workers), the stop
button pressed while such a cell runs, and a value hidden with a trailing ';'."""

import json
import re

import pytest
from kernels import RELAY_AND_POOLS, RELAY_AND_POOLS_TEARDOWN, run_cell, started_kernel

SETUP = (
    """
import asyncio, json, multiprocessing, sys
from IPython.core.interactiveshell import _asyncio_runner
from tavrin_core.components.snippet_node import TavrinComponentSnippetNode
from tavrin_core.executors.unit_runner import execute_in_shell
from tavrin_core.ipython import TavrinViewRelay
from tavrin_core.misc import TavrinNodeState
from tavrin_core.misc.models import TavrinExecutionRequestModel
"""
    + RELAY_AND_POOLS
    + """
def run(cid, code, path):
    node = TavrinComponentSnippetNode(cid, 'comp', code)
    if path == 'shell':
        node.execute()
    else:
        node.execute_async(pool(path), relay.iosub_port).get(timeout=120)
    return node
kernel_loop = asyncio.get_event_loop()
kernel_tasks = len(asyncio.all_tasks(kernel_loop))
def shell_as_it_was():
    sh = get_ipython()
    return (sh.loop_runner is _asyncio_runner and 'should_run_async' not in vars(sh)
            and 'quiet' not in vars(sh.displayhook))
"""
)
TEARDOWN = RELAY_AND_POOLS_TEARDOWN
STDOUT, STDERR = "application/vnd.jupyter.stdout", "application/vnd.jupyter.stderr"
PATHS = ["shell", "fork", "spawn"]
ESCAPES = re.compile(r"\x1b\[[0-9;]*m")


@pytest.fixture(scope="module")
def kernel(tmp_path_factory):
    """(the kernel manager, cell(code) -> (IOPub messages, reply)) of a kernel with a display relay and pools."""
    with started_kernel(tmp_path_factory.mktemp("kernel")) as (km, kc):

        def cell(code, timeout=180):
            _, msgs, reply = run_cell(kc, code, timeout=timeout)
            return msgs, reply

        def ok(code, timeout=180):
            msgs, reply = cell(code, timeout)
            assert reply["status"] == "ok", "\n".join(reply.get("traceback", [])) or reply
            return msgs

        ok(SETUP)
        yield km, kc, cell, ok
        ok(TEARDOWN)


def shown(msgs, cid):
    """What the front end received for component cid, in order: (type, the content's gist); stream text forwarded
    write by write is joined as the front end shows it."""
    seen = []
    for m in msgs:
        content = m["content"]
        if content.get("metadata", {}).get("component_id") != cid:
            continue
        kind = m["msg_type"]
        if kind in ("status", "execute_input"):
            seen.append((kind,))
        elif kind == "execute_result":
            seen.append((kind, content["data"]["text/plain"]))
        elif seen and seen[-1][0] == kind and seen[-1][1].keys() == content["data"].keys() <= {STDOUT, STDERR}:
            [(mime, text)] = content["data"].items()
            seen[-1] = (kind, {mime: seen[-1][1][mime] + text})
        else:
            seen.append((kind, content["data"]))
    return seen


def result_of(msgs):
    """The execute_result texts of the cell itself (not of a component)."""
    return [
        m["content"]["data"]["text/plain"]
        for m in msgs
        if m["msg_type"] == "execute_result" and "component_id" not in m["content"]["metadata"]
    ]


def printed(msgs, prefix):
    text = "".join(m["content"]["text"] for m in msgs if m["msg_type"] == "stream" and m["content"]["name"] == "stdout")
    return json.loads(text.split(prefix, 1)[1].split("\n", 1)[0])


# ---- a cell that awaits --------------------------------------------------------------------------

AWAITING = """
import asyncio
class Ticks:
    def __init__(self):
        self.n = 0
    def __aiter__(self):
        return self
    async def __anext__(self):
        await asyncio.sleep(0)
        if self.n == 3:
            raise StopAsyncIteration
        self.n += 1
        return self.n
class Held:
    async def __aenter__(self):
        return 7
    async def __aexit__(self, *exc):
        return False
print('before')
total = 0
async for tick in Ticks():
    total += tick
async with Held() as factor:
    await asyncio.sleep(0.01)
print('after')
total * factor
"""


@pytest.mark.parametrize("path", PATHS)
def test_a_cell_that_awaits_runs_as_in_a_plain_cell(kernel, path):
    _, _, _, ok = kernel
    plain = ok(AWAITING)
    assert result_of(plain) == ["42"]
    cid = f"await-{path}"
    msgs = ok(
        f"node = run({cid!r}, {AWAITING!r}, {path!r})\n"
        "assert node.status is TavrinNodeState.SUCCESSFUL, node.exception_msg\n"
        "assert node.last_output == 42 and node.outputs['total'] == 6 and node.outputs['factor'] == 7\n"
        "assert shell_as_it_was() and asyncio._get_running_loop() is kernel_loop\n"
        "assert len(asyncio.all_tasks(kernel_loop)) == kernel_tasks\n"
    )
    expected = [("status",), ("display_data", {STDOUT: "before\nafter\n"}), ("execute_input",)]
    if path == "shell":
        expected.append(("execute_result", "42"))  # a pool run shows nothing itself
    assert shown(msgs, cid) == expected


@pytest.mark.parametrize("path", PATHS)
def test_a_cell_that_fails_after_awaiting(kernel, path):
    _, _, _, ok = kernel
    code = "import asyncio\nprint('started')\nawait asyncio.sleep(0.01)\n1 / 0"
    cid = f"await-fails-{path}"
    msgs = ok(
        f"node = run({cid!r}, {code!r}, {path!r})\n"
        "assert node.status is TavrinNodeState.FAILED and node.last_output is None\n"
        "assert 'ZeroDivisionError' in node.exception_msg[-1], node.exception_msg\n"
        "assert node.exception_msg[2].startswith('Cell ')  # traced in the cell's own lines\n"
        "assert shell_as_it_was() and len(asyncio.all_tasks(kernel_loop)) == kernel_tasks\n"
    )
    seen = shown(msgs, cid)
    assert seen[:3] == [("status",), ("display_data", {STDOUT: "started\n"}), ("execute_input",)]
    if path == "shell":
        assert len(seen) == 4 and "ZeroDivisionError" in seen[3][1][STDERR]


def test_tasks_a_cell_leaves_do_not_outlive_its_run(kernel):
    # In a pool worker, where no loop runs between requests: the next run in the same worker finds nothing pending.
    _, _, _, ok = kernel
    leave = (
        "import asyncio, os\n"
        "async def forever():\n"
        "    await asyncio.sleep(1000)\n"
        "left = asyncio.ensure_future(forever())\n"
        "await asyncio.sleep(0)\n"
        "os.getpid()"
    )
    look = "import asyncio, os\nawait asyncio.sleep(0)\n(os.getpid(), len(asyncio.all_tasks()))"
    ok(
        f"first = run('leave', {leave!r}, 'fork')\n"
        f"second = run('look', {look!r}, 'fork')\n"
        "assert first.status is second.status is TavrinNodeState.SUCCESSFUL\n"
        "assert second.last_output == (first.last_output, 1)  # the same worker; only the run's own task\n"
        # in the kernel's shell: the task is cancelled with the run's loop, which is closed
        f"third = run('leave-here', {leave!r} + '\\nleft', 'shell')\n"
        "assert third.last_output.cancelled() and third.last_output.get_loop().is_closed()\n"
        "assert len(asyncio.all_tasks(kernel_loop)) == kernel_tasks\n"
    )


# ---- the stop button -------------------------------------------------------------------------

# The cell prints 'waiting' and waits, in one of three ways; its finally block must run, and what it left on its loop
# must not outlive the run. An awaiting cell prints from its loop, once it waits there.
STOPPED = """
import asyncio, sys, time
async def forever():
    await asyncio.sleep(1000)
try:
    {wait}
finally:
    print('cleaned up')
"""
PROBE = "sys.probe = (asyncio.get_running_loop(), asyncio.ensure_future(forever()))\n    "
WAITS = {
    "awaiting": PROBE + "asyncio.get_running_loop().call_soon(print, 'waiting')\n    await asyncio.sleep(120)",
    "busy-between-awaits": PROBE + "print('waiting')\n    time.sleep(120)\n    await asyncio.sleep(0)",
    "ordinary": "print('waiting')\n    time.sleep(120)",
}


def interrupt_when_waiting(kernel, code, timeout=120):
    """Execute code, press the stop button (a kernel interrupt) once the component has printed 'waiting'; answer
    the IOPub messages up to idle and the reply."""
    km, kc, _, _ = kernel
    interrupted = []

    def press_once_waiting(msg):
        if not interrupted and msg["msg_type"] == "stream" and "waiting" in msg["content"]["text"]:
            km.interrupt_kernel()
            interrupted.append(True)

    _, msgs, reply = run_cell(kc, code, timeout, on_message=press_once_waiting)
    assert interrupted
    return msgs, reply


AFTER_THE_STOP = """
loop, task = getattr(sys, 'probe', (None, None))
print('\\nafter=' + json.dumps({
    'left': None if loop is None else [loop.is_closed(), task.cancelled()],
    'kernel_loop': asyncio._get_running_loop() is kernel_loop and len(asyncio.all_tasks(kernel_loop)) == kernel_tasks,
    'shell': shell_as_it_was(),
}))
sys.__dict__.pop('probe', None)
"""


@pytest.mark.parametrize("wait", list(WAITS))
def test_stop_button_ends_the_run_in_keyboard_interrupt(kernel, wait):
    # What execute_in_shell answers: an awaiting run is reported as an ordinary one is.
    _, _, _, ok = kernel
    code = STOPPED.format(wait=WAITS[wait])
    msgs, reply = interrupt_when_waiting(
        kernel,
        "response = execute_in_shell(get_ipython(), TavrinExecutionRequestModel(cell_code="
        f"{code!r}), metadata={{'component_id': 'stopped', 'component_name': 'stopped'}})\n"
        "print('\\nresponse=' + json.dumps([int(response.status), response.result.exception_msg, "
        "response.message]))\n",
    )
    assert reply["status"] == "ok"
    assert not [m for m in msgs if m["msg_type"] in ("error", "execute_result")]  # the shell showed nothing itself
    status, lines, message = printed(msgs, "response=")
    assert status == 500
    assert lines[1].startswith("\x1b[0;31mKeyboardInterrupt") and lines[-1] == "\x1b[0;31mKeyboardInterrupt\x1b[0m: "
    assert "KeyboardInterrupt" in message
    # traced to the line where the cell was when the button was pressed
    cell_frame = ESCAPES.sub("", lines[2])
    [arrow] = [line for line in cell_frame.splitlines() if line.startswith("---->")]
    if wait == "awaiting":
        assert arrow.endswith("await asyncio.sleep(120)")
    else:  # the button may come while the cell still prints
        assert arrow.endswith(("time.sleep(120)", "print('waiting')"))
    text = "".join(m["content"]["text"] for m in msgs if m["msg_type"] == "stream")
    assert "cleaned up" in text
    after = printed(ok(AFTER_THE_STOP), "after=")
    assert after == {"left": None if wait == "ordinary" else [True, True], "kernel_loop": True, "shell": True}
    # the kernel's own cells, awaiting ones included, run as before
    assert result_of(ok("await asyncio.sleep(0.01, 42)")) == ["42"]


def test_stop_button_fails_an_awaiting_component(kernel):
    _, _, cell, ok = kernel
    code = STOPPED.format(wait=WAITS["awaiting"])
    msgs, reply = interrupt_when_waiting(
        kernel, f"node = TavrinComponentSnippetNode('stop-1', 'stopped', {code!r})\nnode.execute()"
    )
    # The run is over, and the component's caller hands the interrupt on: the cell ends in it.
    assert reply["status"] == "error" and reply["ename"] == "KeyboardInterrupt", reply
    ok(
        "assert node.status is TavrinNodeState.FAILED and node.last_output is None\n"
        "assert any('KeyboardInterrupt' in line for line in node.exception_msg), node.exception_msg\n"
        "assert node.exception_msg[-1].endswith(\"Interrupted at component 'stopped'\"), node.exception_msg\n"
    )
    after = printed(ok(AFTER_THE_STOP), "after=")
    assert after == {"left": [True, True], "kernel_loop": True, "shell": True}
    assert [kind for kind, *_ in shown(msgs, "stop-1")] == ["status", "display_data", "execute_input", "display_data"]


# ---- a value hidden with ';' -----------------------------------------------------------------


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize(
    "code, last",
    [
        ("x = [1, 2]\nlen(x);", None),
        ("x = [1, 2]\nlen(x) ;  # hidden", None),
        ("import asyncio\nawait asyncio.sleep(0, 7);", None),
        ("x = [1, 2]\nlen(x); x", [1, 2]),
        ("x = [1, 2]\nlen(x)", 2),
    ],
    ids=["hidden", "hidden-before-a-comment", "hidden-awaited", "shown-after-a-semicolon", "shown"],
)
def test_a_trailing_semicolon_hides_the_last_value(kernel, path, code, last):
    _, _, _, ok = kernel
    plain = ok(code)
    assert result_of(plain) == ([] if last is None else [repr(last)])
    cid = f"semicolon-{path}"
    # the cell that runs the component ends in ';' itself: that hides only its own value
    msgs = ok(
        f"node = run({cid!r}, {code!r}, {path!r})\nassert node.status is TavrinNodeState.SUCCESSFUL\nnode.last_output;"
    )
    results = [kind for kind, *_ in shown(msgs, cid) if kind == "execute_result"]
    assert results == (["execute_result"] if last is not None and path == "shell" else [])
    assert result_of(msgs) == []
    assert printed(ok("print('\\nlast=' + json.dumps(node.last_output))"), "last=") == last
