"""A component run in a pool worker behaves as the same code in a notebook cell: its figures show, logging set up by
an earlier run keeps working, and input() fails at once instead of wedging the worker. Each case runs in a real
notebook kernel through jupyter_client, on a fork and a spawn pool and, for comparison, in the kernel's own shell.

The notebook has drawn with pyplot before its pools exist, as a notebook usually has: a fork worker inherits the
loaded inline backend."""

import pytest
from kernels import run_cell, started_kernel

pytestmark = pytest.mark.timeout(600)

SETUP = """
import logging, multiprocessing
import matplotlib.pyplot as plt
from tavrin_core.components.snippet_node import TavrinComponentSnippetNode
from tavrin_core.ipython import TavrinViewRelay
from tavrin_core.misc import TavrinNodeState
plt.plot([3, 2, 1])
relay = TavrinViewRelay(ipython_shell=get_ipython())
relay.start()
pools = {m: multiprocessing.get_context(m).Pool(1) for m in ('fork', 'spawn')}
def run(cid, code, path, timeout=60):
    node = TavrinComponentSnippetNode(cid, cid, code)
    if path == 'shell':
        node.execute()
    else:
        node.execute_async(pools[path], relay.iosub_port).get(timeout)
    return node
"""
TEARDOWN = """
for p in pools.values():
    p.terminate()
    p.join()
relay.close()
relay.join(10)
assert not relay.is_alive()
"""
PATHS = ["shell", "fork", "spawn"]
STDERR = "application/vnd.jupyter.stderr"


@pytest.fixture(scope="module")
def cell(tmp_path_factory):
    """cell(code): run code in the module's notebook kernel after the set-up cell; its IOPub messages (an error
    reply fails the test)."""
    with started_kernel(tmp_path_factory.mktemp("notebook")) as (_, kc):

        def cell(code, timeout=120):
            _, msgs, reply = run_cell(kc, code, timeout)
            assert reply["status"] == "ok", "\n".join(reply.get("traceback", [])) or reply
            return msgs

        shown = cell(SETUP)
        assert [m for m in shown if m["msg_type"] == "display_data" and "image/png" in m["content"]["data"]]
        yield cell
        cell(TEARDOWN)


def of_component(msgs, cid):
    """(message type, mime types) of what the front end got for component cid, in order; status left out."""
    return [
        (m["msg_type"], sorted(m["content"].get("data", {})))
        for m in msgs
        if m["content"].get("metadata", {}).get("component_id") == cid and m["msg_type"] != "status"
    ]


@pytest.mark.parametrize("path", PATHS)
def test_figures_show_once_before_the_result_and_are_closed(cell, path):
    drawn = f"fig-{path}"
    msgs = cell(
        f"node = run({drawn!r}, 'import matplotlib.pyplot as plt\\nplt.plot([1, 2, 3])\\n7', {path!r})\n"
        "assert node.status is TavrinNodeState.SUCCESSFUL and node.last_output == 7, node.exception_msg\n"
        "assert [c.type for c in node.captured] == ['display_data']\n"
        "assert 'image/png' in node.captured[0].data\n"
        # the next run in the same worker finds no figure left open, and shows none
        f"after = run('{drawn}-after', 'import matplotlib.pyplot as plt\\nlen(plt.get_fignums())', {path!r})\n"
        "assert after.last_output == 0 and not after.captured\n"
    )
    figure = ("display_data", ["image/png", "text/plain"])
    if path == "shell":
        assert of_component(msgs, drawn) == [figure, ("execute_input", []), ("execute_result", ["text/plain"])]
        assert of_component(msgs, drawn + "-after") == [("execute_input", []), ("execute_result", ["text/plain"])]
    else:
        # a pooled run shows no result of its own
        assert of_component(msgs, drawn) == [figure, ("execute_input", [])]
        assert of_component(msgs, drawn + "-after") == [("execute_input", [])]
    # shown with the component, and only with it
    assert not [m for m in msgs if m["msg_type"] == "display_data" and not m["content"].get("metadata")]


@pytest.mark.parametrize(
    "switch, shown",
    [
        ("get_ipython().run_line_magic('matplotlib', 'inline')", 1),  # the inline backend by its short name
        ("plt.switch_backend('agg')", 0),  # a backend that shows nothing after a cell
    ],
)
def test_a_fork_worker_draws_as_the_notebook_it_was_forked_from(cell, switch, shown):
    # A pool made after the notebook switched its backend; the second run follows a later initialisation of the
    # worker's kernel.
    cell(
        f"{switch}\n"
        "later_pool = multiprocessing.get_context('fork').Pool(1)\n"
        "try:\n"
        "    for k in range(2):\n"
        "        node = TavrinComponentSnippetNode(f'switched-{k}', 'switched', 'import matplotlib.pyplot as plt\\n"
        "plt.plot([1, 2])\\nlen(plt.get_fignums())')\n"
        "        node.execute_async(later_pool, relay.iosub_port).get(60)\n"
        "        assert node.status is TavrinNodeState.SUCCESSFUL, node.exception_msg\n"
        f"        assert [c.type for c in node.captured] == ['display_data'] * {shown}, node.captured\n"
        "finally:\n"
        "    later_pool.terminate()\n"
        "    later_pool.join()\n"
        "    plt.close('all')\n"
        "    plt.switch_backend('module://matplotlib_inline.backend_inline')\n"
    )


@pytest.mark.parametrize("path", PATHS)
def test_logging_set_up_by_an_earlier_run_reaches_a_later_one(cell, path):
    first, second = f"log-{path}-a", f"log-{path}-b"
    msgs = cell(
        f"a = run({first!r}, 'import logging\\nlogging.basicConfig(level=logging.INFO)\\nlogging.warning(\"w-A\")', "
        f"{path!r})\n"
        f"b = run({second!r}, 'import logging\\nlogging.warning(\"w-B\")', {path!r})\n"
        "try:\n"
        "    for node, text in ((a, 'WARNING:root:w-A\\n'), (b, 'WARNING:root:w-B\\n')):\n"
        "        assert node.status is TavrinNodeState.SUCCESSFUL, node.exception_msg\n"
        "        assert [(c.name, c.text) for c in node.captured] == [('stderr', text)], node.captured\n"
        "finally:\n"
        "    logging.root.handlers.clear()  # the shell run configured the notebook's own logging\n"
    )
    for cid, text in ((first, "WARNING:root:w-A\n"), (second, "WARNING:root:w-B\n")):
        shown = [m["content"] for m in msgs if m["msg_type"] == "display_data"]
        assert [c["data"][STDERR] for c in shown if c["metadata"].get("component_id") == cid] == [text]
    assert not [m for m in msgs if "Logging error" in str(m["content"])]


@pytest.mark.parametrize("ask", ["input('name? ')", "__import__('getpass').getpass()"])
@pytest.mark.parametrize("path", ["fork", "spawn"])
def test_input_fails_at_once_and_the_worker_serves_the_next_run(cell, path, ask):
    msgs = cell(
        f"asking = TavrinComponentSnippetNode('ask-{path}', 'ask', {ask!r})\n"
        f"handle = asking.execute_async(pools[{path!r}], relay.iosub_port)\n"
        "handle.get(30)\n"
        "assert asking.status is TavrinNodeState.FAILED\n"
        "assert 'StdinNotImplementedError' in asking.exception_msg[-1], asking.exception_msg\n"
        "assert 'has no stdin' in asking.exception_msg[-1]\n"
        f"assert run('next-{path}', '6 * 7', {path!r}, timeout=30).last_output == 42\n",
        timeout=120,
    )
    assert not [m for m in msgs if m["msg_type"] == "input_request"]
