"""The component in a real notebook kernel: its IOPub "status" message, the failure message of a write, its disk
cache shared with components rebuilt from its record, and at a clean shutdown."""

import json
import os
import time

import pytest
from kernels import run_cell, started_kernel

SETUP = """
from tavrin_core.components.snippet_node import TavrinComponentSnippetNode
from tavrin_core.ipython import get_ipython_shell, is_io_redirected, is_zmq_ipython_shell
from tavrin_core.misc import TavrinNodeState
node = TavrinComponentSnippetNode("cid-1", "comp", "x = 1")
assert node._ipython_shell is get_ipython() is get_ipython_shell()
assert is_zmq_ipython_shell(ipython_shell=node._ipython_shell) and is_io_redirected()
"""


def component_status(msgs):
    return [m for m in msgs if m["msg_type"] == "status" and "metadata" in m["content"]]


def test_running_publishes_one_status_message_under_the_cell(kernel):
    msg_id, msgs, reply = kernel.run(
        SETUP + "node.status = TavrinNodeState.RUNNING\n"
        "node.status = TavrinNodeState.RUNNING\n"  # unchanged: nothing
        "node.status = TavrinNodeState.FAILED\n"
        "node.status = TavrinNodeState.SUCCESSFUL\n"
        "node.status = TavrinNodeState.INVALID\n"
    )
    assert reply["status"] == "ok", reply
    [status] = component_status(msgs)
    assert status["content"] == {"execution_state": "busy", "metadata": {"component_id": "cid-1"}}
    assert status["header"]["msg_type"] == "status" and status["parent_header"]["msg_id"] == msg_id


def test_no_message_while_the_streams_are_not_redirected(kernel):
    _, _, reply = kernel.run(SETUP)
    assert reply["status"] == "ok", reply
    _, msgs, reply = kernel.run(
        "import sys\n"
        "saved = sys.stdout\n"
        "sys.stdout = sys.__stdout__\n"
        "try:\n"
        "    node.status = TavrinNodeState.RUNNING\n"
        "finally:\n"
        "    sys.stdout = saved\n"
        "assert node.status is TavrinNodeState.RUNNING\n"
    )
    assert reply["status"] == "ok", reply
    assert component_status(msgs) == []


WRITE = """
import tempfile
from tavrin_core.misc.models import TavrinCacheModel
node.use_diskcache = True
node.load_memory_cache(TavrinCacheModel(module_statements={}, non_module_outputs={"a": 1, "f": lambda: 1}))
cache = tempfile.mkdtemp()
"""
MESSAGE = (
    "Error: The cache can't be written to disk because there are non-serializable objects in the component "
    "'comp'. Remove those objects from the component and try again."
)


def outputs_with(msgs, text):
    return [(m["msg_type"], m["content"]) for m in msgs if text in json.dumps(m["content"])]


@pytest.mark.parametrize(
    "write, reply_status",
    [
        ("node.write_diskcache(cache)", "error"),  # the TypeError then reaches the cell
        ("node.write_diskcache(cache, async_true=True)\nnode.join_diskcache_task()", "ok"),
    ],
    ids=["in the kernel", "forked writer"],
)
def test_a_failed_write_shows_its_message_once_under_the_component_id(kernel, write, reply_status):
    _, _, reply = kernel.run(SETUP + WRITE)
    assert reply["status"] == "ok", reply
    _, msgs, reply = kernel.run(write + "\nassert node._spill_state == 'failed'")
    assert reply["status"] == reply_status and reply.get("ename", "TypeError") == "TypeError", reply
    assert outputs_with(msgs, "non-serializable") == [
        (
            "display_data",
            {
                "data": {"application/vnd.jupyter.stderr": MESSAGE},
                "metadata": {"component_id": "cid-1"},
                "transient": {},
            },
        ),
    ]


SHUTDOWN = """
import logging
logging.getLogger("tavrin_core.components.snippet_node").addHandler(logging.FileHandler("warnings.log"))
from tavrin_core.components import TavrinComponentSnippetNode
child = TavrinComponentSnippetNode("c1", "area", "area = 3.0 * 2.0\\narea")
child.execute()
child.use_diskcache = True
child.write_diskcache("c1-cache")
restored = TavrinComponentSnippetNode.from_model(child.to_model())  # served from the same folder
print(restored.spill_state.name, restored.last_output)
"""


@pytest.mark.timeout(180)
def test_a_clean_shutdown_removes_the_disk_cache_folder_without_a_warning(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    with started_kernel(home) as (km, kc):
        _, msgs, reply = run_cell(kc, SHUTDOWN, timeout=120)
        assert reply["status"] == "ok", reply
        assert [m["content"]["text"] for m in msgs if m["msg_type"] == "stream"] == ["CACHED 6.0\n"]
        assert (home / "c1-cache" / "cache.db").is_file()
        km.shutdown_kernel(now=False)  # as a front end asks for: the kernel exits by itself
        deadline = time.monotonic() + 60
        while km.is_alive() and time.monotonic() < deadline:
            time.sleep(0.1)
        assert not km.is_alive()
    assert not (home / "c1-cache").exists()
    assert (home / "warnings.log").read_text() == ""


RESTORE = """
restored = TavrinComponentSnippetNode.from_model(child.to_model())
print(restored.spill_state.name, restored.last_output)
"""


def printed(msgs):
    return "".join(m["content"]["text"] for m in msgs if m["msg_type"] == "stream")


def test_the_restore_cell_run_again_or_deleted_keeps_the_writers_store(kernel, tmp_path):
    cache = str(tmp_path / "c1-cache")
    _, msgs, reply = kernel.run(
        "from tavrin_core.components import TavrinComponentSnippetNode\n"
        'child = TavrinComponentSnippetNode("c1", "area", "area = 3.0 * 2.0\\narea")\n'
        "child.execute()\n"
        "child.use_diskcache = True\n"
        f"child.write_diskcache({cache!r})\n"
    )
    assert reply["status"] == "ok", reply
    state = f"import os\nprint(child.spill_state.name, child.last_output, os.path.isdir({cache!r}))"
    for _ in range(2):  # the README's restore cell, run again: the first `restored` is collected
        _, msgs, reply = kernel.run(RESTORE + state)
        assert reply["status"] == "ok", reply
        assert printed(msgs) == "CACHED 6.0\nCACHED 6.0 True\n"
    _, msgs, reply = kernel.run("del restored\n" + state)
    assert reply["status"] == "ok", reply
    assert printed(msgs) == "CACHED 6.0 True\n"
    # The writer goes first: the component rebuilt from its record serves on; the last to go removes the store.
    _, msgs, reply = kernel.run(
        RESTORE + f"del child\nprint(restored.spill_state.name, restored.last_output, os.path.isdir({cache!r}))\n"
        "del restored\n"
    )
    assert reply["status"] == "ok", reply
    assert printed(msgs) == "CACHED 6.0\nCACHED 6.0 True\n"
    assert not os.path.exists(cache)
