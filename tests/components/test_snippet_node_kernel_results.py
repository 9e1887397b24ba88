"""What a run makes reaches what comes after it, from the cells of a real notebook kernel, on every path (the kernel's
own shell, a fork and a spawn pool worker behind the display relay, a remote worker): the functions and classes a
parent made keep the globals they read, also through the disk cache; a failed run keeps what it wrote before its
error."""

import json

import pytest
from kernels import RELAY_AND_POOLS, RELAY_AND_POOLS_TEARDOWN

pytestmark = pytest.mark.timeout(900)

SETUP = (
    """
import json, multiprocessing, os, tempfile
from tavrin_core.components.snippet_node import TavrinComponentSnippetNode
from tavrin_core.ipython import TavrinViewRelay
from tavrin_core.misc import TavrinNodeState
from tavrin_core.misc.models import TavrinComponentMetadataModel, TavrinComponentRemoteConfigModel
"""
    + RELAY_AND_POOLS
    + """
urls = None
def node(cid, code, path):
    meta = None
    if path == 'remote':
        meta = TavrinComponentMetadataModel(
            componentType="SnippetNode",
            remoteExecution=TavrinComponentRemoteConfigModel(backend=urls['backend'], broker=urls['broker']))
    return TavrinComponentSnippetNode(cid, cid, code, metadata=meta)
def run(cid, code, path, parent=None, send_to_front=False):
    n = node(cid, code, path)
    args = (parent.module_statements, parent.non_module_outputs) if parent is not None else (None, None)
    if path in ('fork', 'spawn'):
        n.execute_async(pool(path), relay.iosub_port, *args).get(timeout=120)
    else:
        n.execute(*args, send_to_front=send_to_front)
    return n
def report(**values):
    print('\\nreport=' + json.dumps(values))
"""
)
PATHS = ["shell", "fork", "spawn", "remote"]

# Four shapes of what a notebook cell passes on: a function that reads an import and a constant, one that calls a
# helper of the same cell, a class whose method reads globals, and a lambda.
PARENT = """
import math
K = 3
def helper(x):
    return x + K
def root_times_k(x):
    return math.sqrt(x) * K
def calls_helper(x):
    return helper(x) * 2
class Scaler:
    def scale(self, x):
        return math.floor(x * K)
square = lambda x: helper(x) ** 2
"""
CHILD = "shapes = [root_times_k(16.0), calls_helper(1), Scaler().scale(2.5), square(1)]"
SHAPES = [12.0, 8, 7, 16]


@pytest.fixture(scope="module")
def cells(kernel, request):
    """run(code) in the module's kernel after the set-up cell: the values the cell reported with report(...)."""

    def run(code, timeout=300):
        _, msgs, reply = kernel.run(code, timeout=timeout)
        assert reply["status"] == "ok", "\n".join(reply.get("traceback", [])) or reply
        text = "".join(
            m["content"]["text"] for m in msgs if m["msg_type"] == "stream" and m["content"]["name"] == "stdout"
        )
        found = [line[len("report=") :] for line in text.split("\n") if line.startswith("report=")]
        return json.loads(found[-1]) if found else None

    run(SETUP)
    yield run
    run(TEARDOWN)


TEARDOWN = RELAY_AND_POOLS_TEARDOWN


@pytest.fixture
def on_path(cells, request):
    """The path of the test's parameter `path`; a remote path starts the session's remote worker first."""

    def start(path):
        if path == "remote":
            urls = request.getfixturevalue("worker_urls")
            request.getfixturevalue("remote_worker")
            cells(f"urls = {urls!r}")
        return path

    return start


@pytest.mark.parametrize("path", PATHS)
def test_functions_keep_their_globals_on_every_path(cells, on_path, path):
    path = on_path(path)
    cid = f"shapes-{path}"
    got = cells(
        f"p = run('{cid}', {PARENT!r}, '{path}')\n"
        "assert p.status is TavrinNodeState.SUCCESSFUL, p.exception_msg\n"
        "children = {}\n"
        f"for where in ['shell', '{path}']:\n"
        f"    c = run('{cid}-child-' + where, {CHILD!r}, where, parent=p)\n"
        "    children[where] = c.non_module_outputs['shapes'] if c.status is TavrinNodeState.SUCCESSFUL "
        "else c.exception_msg[-1]\n"
        "report(children=children, globals=sorted(p.non_module_outputs['root_times_k'].__globals__))\n"
    )
    assert got["children"] == {"shell": SHAPES, path: SHAPES}
    assert {"K", "math"} <= set(got["globals"])


# The disk cache stores functions and classes by reference to the notebook's namespace (where the run in the shell
# put them), so the lambda, which no reference names, stays out.
CACHED_PARENT = PARENT.replace("square = lambda x: helper(x) ** 2\n", "")
CACHED_CHILD = "shapes = [root_times_k(16.0), calls_helper(1), Scaler().scale(2.5)]"


@pytest.mark.parametrize("path", PATHS)
def test_functions_keep_their_globals_through_the_disk_cache(cells, on_path, path):
    path = on_path(path)
    cid = f"cached-shapes-{path}"
    got = cells(
        f"p = run('{cid}', {CACHED_PARENT!r}, '{path}')\n"
        "assert p.status is TavrinNodeState.SUCCESSFUL, p.exception_msg\n"
        f"run('{cid}-child', {CACHED_CHILD!r}, 'shell', parent=p)\n"
        "cache_dir = tempfile.mkdtemp()\n"
        "p.use_diskcache = True\n"
        "p.write_diskcache(cache_dir)\n"
        f"q = node('{cid}', {CACHED_PARENT!r}, 'shell')\n"
        "q.use_diskcache = True\n"
        "q.load_diskcache(cache_dir)\n"
        f"c = run('{cid}-grandchild', {CACHED_CHILD!r}, 'shell', parent=q)\n"
        "shapes = c.non_module_outputs['shapes'] if c.status is TavrinNodeState.SUCCESSFUL else c.exception_msg[-1]\n"
        "report(spill=str(q.spill_state.value), shapes=shapes)\n"
        "p.clear_diskcache(rmtree=True)\n"
        "q.clear_diskcache(rmtree=True)\n"
    )
    assert got == {"spill": "cached", "shapes": SHAPES[:3]}
