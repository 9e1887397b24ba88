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
import json, multiprocessing, os, tempfile, time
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
def alive(pid):  # whether process pid runs (a zombie has ended)
    try:
        with open(f'/proc/{pid}/stat') as f:
            return f.read().rsplit(')', 1)[1].split()[0] != 'Z'
    except FileNotFoundError:
        return False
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
    """run(code) in the module's kernel after the set-up cell: the values the cell reported with report(...), and
    with messages=True its IOPub messages too."""

    def run(code, timeout=300, messages=False):
        _, msgs, reply = kernel.run(code, timeout=timeout)
        assert reply["status"] == "ok", "\n".join(reply.get("traceback", [])) or reply
        text = "".join(
            m["content"]["text"] for m in msgs if m["msg_type"] == "stream" and m["content"]["name"] == "stdout"
        )
        found = [line[len("report=") :] for line in text.split("\n") if line.startswith("report=")]
        reported = json.loads(found[-1]) if found else None
        return (reported, msgs) if messages else reported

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


STDOUT, STDERR = "application/vnd.jupyter.stdout", "application/vnd.jupyter.stderr"
FAILING = "print('loaded 42 rows')\nraise ValueError('bad rows')"


def shown_for(msgs, cid):
    """The display data the notebook received for component cid, in order, one (MIME type, text) per stream, each
    stream's pieces joined."""
    shown = []
    for m in msgs:
        if m["msg_type"] != "display_data" or m["content"].get("metadata", {}).get("component_id") != cid:
            continue
        [(mime, text)] = m["content"]["data"].items()
        if shown and shown[-1][0] == mime:
            shown[-1] = (mime, shown[-1][1] + text)
        else:
            shown.append((mime, text))
    return shown


@pytest.mark.parametrize("path", PATHS)
def test_a_failed_run_keeps_what_it_printed(cells, on_path, path):
    path = on_path(path)
    cid = f"failing-{path}"
    got, msgs = cells(
        f"f = run('{cid}', {FAILING!r}, '{path}', send_to_front=True)\n"
        "assert f.status is TavrinNodeState.FAILED\n"
        "record = f.to_model()\n"
        "rebuilt = TavrinComponentSnippetNode.from_model(record)\n"
        "def printed(items):\n"
        "    assert all(c.name == 'stdout' for c in items)\n"
        "    return ''.join(c.text for c in items)\n"
        "error = record.captured[-1]\n"
        "report(captured=printed(f.captured), record=printed(record.captured[:-1]), error=[error.name, error.text],\n"
        "       rebuilt=printed(rebuilt.captured), lines=rebuilt.exception_msg)\n",
        messages=True,
    )
    printed = "loaded 42 rows\n"
    assert (got["captured"], got["record"], got["rebuilt"]) == (printed, printed, printed)
    assert got["error"][0] == "stderr" and "ValueError: bad rows" in got["error"][1]
    assert got["lines"] == got["error"][1].split("\n")
    shown = shown_for(msgs, cid)
    if path in ("shell", "remote"):
        # Shown as it was printed (in the shell) or with the result (remote), above the error.
        assert [mime for mime, _ in shown] == [STDOUT, STDERR]
        assert shown[0][1] == "loaded 42 rows\n" and "bad rows" in shown[1][1]


# A lone surrogate, as a file name decoded with surrogateescape holds one, in printed text and in an error.
SURROGATES = "import sys\nprint('a\\ud800b')\nsys.stderr.write('c\\udcffd\\n')\nx = 1"
SURROGATE_ERROR = "print('opening a\\udcffb')\nraise FileNotFoundError('no a\\udcffb')"


@pytest.mark.parametrize("path", PATHS)
def test_lone_surrogates_neither_fail_a_run_nor_its_record(cells, on_path, path):
    path = on_path(path)
    cid = f"surrogates-{path}"
    got, msgs = cells(
        f"s = run('{cid}', {SURROGATES!r}, '{path}', send_to_front=True)\n"
        f"e = run('{cid}-error', {SURROGATE_ERROR!r}, '{path}', send_to_front=True)\n"
        "saved = {}\n"
        "for n in (s, e):\n"
        "    record = n.to_model()\n"
        "    back = type(record).model_validate_json(record.model_dump_json())\n"
        "    saved[n.id] = [c.text for c in back.captured]\n"
        "report(status=[str(s.status.value), str(e.status.value)],\n"
        "       texts={name: ''.join(c.text for c in s.captured if c.name == name) for name in ('stdout', 'stderr')},\n"
        "       saved=saved)\n",
        messages=True,
    )
    assert got["status"] == ["successful", "failed"]
    assert got["texts"] == {"stdout": "a\ufffdb\n", "stderr": "c\ufffdd\n"}
    assert "".join(got["saved"][cid]) == "a\ufffdb\nc\ufffdd\n"
    *printed, error = got["saved"][f"{cid}-error"]
    assert "".join(printed) == "opening a\ufffdb\n" and "FileNotFoundError: no a\ufffdb" in error
    if path in ("shell", "remote"):
        assert shown_for(msgs, cid) == [(STDOUT, "a\ufffdb\n"), (STDERR, "c\ufffdd\n")]
        [(out, opening), (err, error_text)] = shown_for(msgs, f"{cid}-error")
        assert (out, opening, err) == (STDOUT, "opening a\ufffdb\n", STDERR) and "no a\ufffdb" in error_text


# A cell that starts processes of its own: a pool it closes, a process it waits for, and one it leaves running.
CHILD_PROCESSES = """
import multiprocessing, os, time
ctx = multiprocessing.get_context('fork')
with ctx.Pool(2) as p:
    absolute = p.map_async(abs, [-1, -2, -3]).get(60)
waited = ctx.Process(target=abs, args=(-1,))
waited.start()
waited.join(60)
exitcode = waited.exitcode
left = ctx.Process(target=time.sleep, args=(600,))
left.start()
left_pid = left.pid
unclosed = ctx.Pool(1)
unclosed_pid = unclosed.apply_async(os.getpid).get(60)
del p, waited, left, ctx
"""


@pytest.mark.parametrize("path", PATHS)
def test_a_run_may_start_processes_of_its_own(cells, on_path, path):
    path = on_path(path)
    cid = f"children-{path}"
    got = cells(
        f"m = run('{cid}', {CHILD_PROCESSES!r}, '{path}')\n"
        f"after = run('{cid}-after', 'x = 1', '{path}')\n"
        "out = m.non_module_outputs or {}\n"
        "report(status=str(m.status.value), lines=m.exception_msg and m.exception_msg[-1],\n"
        "       after=str(after.status.value),\n"
        "       absolute=out.get('absolute'), exitcode=out.get('exitcode'), alive=[alive(out.get('left_pid')), alive(out.get('unclosed_pid'))])\n"
        # In the kernel's shell the process stays, as after a plain cell; the test ends it (terminate() waits for the
        # pool's own), and reaps it (active_children() does), as the last cell expects.
        "if m.status is TavrinNodeState.SUCCESSFUL and 'shell' == " + repr(path) + ":\n"
        "    os.kill(out['left_pid'], 9)\n"
        "    unclosed.terminate()\n"
        "    deadline = time.monotonic() + 60\n"
        "    while alive(out['left_pid']) and time.monotonic() < deadline:\n"
        "        time.sleep(0.05)\n"
        "    multiprocessing.active_children()\n"
    )
    assert got["status"] == "successful", got["lines"]
    assert (got["absolute"], got["exitcode"]) == ([1, 2, 3], 0)
    assert got["after"] == "successful"  # the worker serves the next run
    # A worker's run ends what it left running; the kernel's shell keeps it, as a plain cell does.
    assert got["alive"] == [path == "shell"] * 2
