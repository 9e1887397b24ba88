"""A run's own streams, from the cells of a real notebook kernel whose streams capture their descriptors, on every
path (the kernel's own shell, a fork and a spawn pool worker behind the display relay, a remote celery worker): a cell
that closes or re-points its streams ends as a plain cell does and the kernel or worker goes on; descriptor lines are
not held behind a progress bar, nor longer than 64 KiB, nor cut inside a character; what a child process prints
belongs to the run that started it; a figure as the last value is shown once, tagged with its component."""

import importlib.util
import json
import os
from pathlib import Path

import pytest
from kernels import RELAY_AND_POOLS, RELAY_AND_POOLS_TEARDOWN, run_cell

pytestmark = pytest.mark.timeout(900)

PATHS = ["shell", "fork", "spawn", "remote"]
STDOUT, STDERR = "application/vnd.jupyter.stdout", "application/vnd.jupyter.stderr"

# The kernel reports each run into a file: a cell may leave the kernel's own streams closed or gone.
SETUP = (
    """
import json, multiprocessing, sys, time
from tavrin_core.components.snippet_node import TavrinComponentSnippetNode
from tavrin_core.ipython import TavrinViewRelay
from tavrin_core.misc.models import TavrinComponentMetadataModel, TavrinComponentRemoteConfigModel
"""
    + RELAY_AND_POOLS
    + """
urls = None
def run_on(path, cid, code, send=True):
    meta = None
    if path == 'remote':
        meta = TavrinComponentMetadataModel(
            componentType='SnippetNode',
            remoteExecution=TavrinComponentRemoteConfigModel(backend=urls['backend'], broker=urls['broker']))
    node = TavrinComponentSnippetNode(cid, cid, code, metadata=meta)
    streams = sys.stdout, sys.stderr
    started = time.monotonic()
    try:
        if path in ('fork', 'spawn'):
            node.execute_async(pool(path), relay.iosub_port, send_to_front=send).get(timeout=120)
        else:
            node.execute(send_to_front=send)
    except Exception as e:
        error = repr(e)
    else:
        error = None
    seconds = time.monotonic() - started
    if sys.stdout is None or sys.stderr is None:  # the cell dropped the kernel's streams: they come back for the report
        sys.stdout, sys.stderr = streams
    return dict(status=node.status.value, seconds=seconds, error=error,
                captured=[[c.type, c.name, c.text] for c in node.captured or []],
                last=(node.exception_msg or [''])[-1])
def report(path, found):
    with open(path, 'w') as f:
        json.dump(found, f)
"""
)


@pytest.fixture(scope="module")
def remote_urls(tmp_path_factory):
    """The broker and backend of a celery worker of the remote worker application (on a Redis of its own, on
    loopback), up for the module; the worker's environment has no pytest marker, so its streams capture their
    descriptors."""
    spec = importlib.util.spec_from_file_location(
        "capture_loopback_services",
        Path(__file__).resolve().parents[1] / "executors" / "remote_executor" / "loopback_services.py",
    )
    services = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(services)
    home = tmp_path_factory.mktemp("remote")
    (home / "redis").mkdir()
    (home / "worker").mkdir()
    try:
        with services.redis_server(home / "redis") as server:
            urls = {"broker": server.url(0), "backend": server.url(1)}
            with services.celery_worker(
                home / "worker", urls["broker"], urls["backend"], hostname=f"tavrin-streams-{os.getpid()}@localhost"
            ):
                yield urls
    except services.ServiceStartError as exc:
        pytest.fail(str(exc))


class Notebook:
    def __init__(self, kc, home, remote):
        self.kc, self.home, self.remote = kc, home, remote
        self.runs = 0

    def cell(self, code, timeout=300):
        _, msgs, reply = run_cell(self.kc, code, timeout)
        assert reply["status"] == "ok", "\n".join(reply.get("traceback", [])) or reply
        return msgs

    def run(self, path, code, send=True):
        """Run code as a component on path: (what the run reported, the cell's IOPub messages, the component id)."""
        if path == "remote":
            self.cell(f"urls = {self.remote()!r}")
        self.runs += 1
        cid = f"{path}-{self.runs}"
        out = self.home / f"{cid}.json"
        msgs = self.cell(f"report({str(out)!r}, run_on({path!r}, {cid!r}, {code!r}, {send}))")
        return json.loads(out.read_text()), msgs, cid


@pytest.fixture(scope="module")
def notebook(notebook_kernel, tmp_path_factory, request):
    """A notebook kernel after the set-up cell, for the whole module."""
    home = tmp_path_factory.mktemp("streams")
    with notebook_kernel(home) as (_, kc):
        nb = Notebook(kc, home, lambda: request.getfixturevalue("remote_urls"))
        nb.cell(SETUP)
        yield nb
        nb.cell(RELAY_AND_POOLS_TEARDOWN)


def shown(msgs, cid, mime):
    """The texts under `mime` that the front end received tagged with component cid, and those without a tag."""
    tagged, untagged = [], []
    for m in msgs:
        if m["msg_type"] in ("display_data", "execute_result") and mime in m["content"].get("data", {}):
            mine = m["content"].get("metadata", {}).get("component_id") == cid
            (tagged if mine else untagged).append(m["content"]["data"][mime])
    return tagged, untagged


def texts(captured, name):
    return [text for kind, stream, text in captured if kind == "stream" and stream == name]


# ---- 1. a cell that closes or re-points its streams --------------------------------------------------------------

# (the cell, whether it ends FAILED with the closed stream's ValueError, what it must have captured). A plain cell:
# a closed stream refuses the next write; a stream set to None takes prints silently; a closed or re-pointed
# descriptor takes C and os.write output away from the notebook.
CLOSES = {
    "stdout.close": ("import sys\nsys.stdout.close()\nprint('after close')", True, []),
    "stderr.close": (
        "import sys\nprint('before')\nsys.stderr.close()\nsys.stderr.write('after close')",
        True,
        ["before"],
    ),
    "stdout=None": ("import sys\nsys.stdout = None\nprint('after')", False, []),
    "os.close(1)": ("import os\nos.close(1)\nprint('after')", False, ["after"]),
    "dup2": (
        "import os, tempfile\nf = tempfile.TemporaryFile()\nos.dup2(f.fileno(), 1)\nos.dup2(f.fileno(), 2)\n"
        "os.write(1, b'to the file\\n')\nprint('after')\nf.seek(0)\nassert f.read() == b'to the file\\n'\ndel f",
        False,
        ["after"],
    ),
}


@pytest.fixture
def fresh_notebook(notebook_kernel, tmp_path, request):
    """A notebook kernel of the test's own after the set-up cell (a cell may close the kernel's own streams)."""
    with notebook_kernel(tmp_path) as (_, kc):
        nb = Notebook(kc, tmp_path, lambda: request.getfixturevalue("remote_urls"))
        nb.cell(SETUP)
        yield nb
        nb.cell("for p in pools.values():\n    p.terminate()\n    p.join()\nrelay.close()\nrelay.join(10)")


@pytest.mark.parametrize("case", list(CLOSES))
def test_a_cell_that_closes_its_streams_ends_as_a_plain_cell_and_the_path_goes_on(fresh_notebook, case):
    code, fails, printed = CLOSES[case]
    # the kernel's own shell last: there the cell's close is for the rest of the kernel's life, as in a plain cell
    for path in ["fork", "spawn", "remote", "shell"]:
        found, _, _ = fresh_notebook.run(path, code)
        assert found["seconds"] < 60 and found["error"] is None, (path, found)
        if fails:
            assert found["status"] == "failed" and "ValueError" in found["last"], (path, found)
            assert "I/O operation on closed file" in found["last"], (path, found)
        else:
            assert found["status"] == "successful", (path, found)
        assert "".join(texts(found["captured"], "stdout")).split() == printed, (path, found)
        # and the path goes on: a next run there ends as ever (a worker prints again; in the kernel's shell the
        # cell's close is the kernel's for good, as a plain cell's is)
        nxt, _, _ = fresh_notebook.run(path, "x = 1" if path == "shell" else "print('next')")
        assert nxt["status"] == "successful" and nxt["seconds"] < 60, (path, nxt)
        assert texts(nxt["captured"], "stdout") == ([] if path == "shell" else ["next", "\n"]), (path, nxt)


# ---- 2. descriptor lines between the updates of a progress bar, long lines --------------------------------------

# A progress bar on stderr (each update starts with '\r', none ends the line) and a log line written to descriptor 2
# between two updates. The cell sees each text the run hands to its stream (the stream's write, looked up on the
# stream as the run does) and waits, bounded, until the log line has been handed over before the next update.
PROGRESS = r"""
import os, sys, time
write = sys.stderr.write
handed = []
def spy(text):
    handed.append(text)
    return write(text)
sys.stderr.write = spy
try:
    for i in range(5):
        sys.stderr.write(f'\rprogress {i}')
        os.write(2, f'log {i}\n'.encode())
        deadline = time.monotonic() + 20
        while not any(f'log {i}' in t for t in handed) and time.monotonic() < deadline:
            time.sleep(0.01)
    sys.stderr.write('\n')
finally:
    sys.stderr.write = write
del write, spy, handed
"""
PROGRESS_ITEMS = [item for i in range(5) for item in (f"\rprogress {i}", f"log {i}\n")] + ["\n"]

# 3,000,001 characters in one line, and a line of 30,000 three-byte characters, written in one call each.
LONG = "import os\nos.write(1, b'x' * 3_000_000 + b'\\n')\nos.write(1, ('\\u20ac' * 30000).encode())"


@pytest.mark.parametrize("path", PATHS)
def test_descriptor_lines_are_not_held_behind_a_progress_bar_and_come_in_bounded_pieces(notebook, path):
    found, msgs, cid = notebook.run(path, PROGRESS)
    assert found["status"] == "successful", found
    assert texts(found["captured"], "stderr") == PROGRESS_ITEMS, found
    found, msgs, cid = notebook.run(path, LONG, send=False)
    assert found["status"] == "successful", found["last"]
    pieces = texts(found["captured"], "stdout")
    assert "".join(pieces) == "x" * 3_000_000 + "\n" + "\u20ac" * 30000
    assert max(len(piece.encode()) for piece in pieces) <= 65536


# ---- 3. a child process's output -----------------------------------------------------------------------------------

CHILD = """
import multiprocessing, os
def child():
    print('child prints')
    os.write(1, b'child writes\\n')
p = multiprocessing.get_context('fork').Process(target=child)
p.start()
p.join()
del p
print('parent')
"""
CHILD_LINES = ["child prints", "child writes", "parent"]


@pytest.mark.parametrize("path", PATHS)
def test_a_child_process_output_belongs_to_the_run_that_started_it(notebook, path):
    found, msgs, cid = notebook.run(path, CHILD)
    assert found["status"] == "successful", found["last"]
    out = "".join(texts(found["captured"], "stdout"))
    # the child's lines in its order; the run takes them in from the descriptor as a kernel does, so the parent's
    # own print may come before them
    assert "child prints\nchild writes\n" in out and sorted(out.splitlines()) == sorted(CHILD_LINES), found
    tagged, untagged = shown(msgs, cid, STDOUT)
    assert "".join(tagged) == out and not [t for t in untagged if "child" in t], (tagged, untagged)


# ---- 4. a figure as the last value ---------------------------------------------------------------------------------

FIGURE = "import plotly.graph_objects as go\nfig = go.Figure(go.Scatter(x=[1, 2], y=[3, 4]))\nfig"
PLOTLY = "application/vnd.plotly.v1+json"


@pytest.mark.parametrize("path", PATHS)
def test_a_figure_as_the_last_value_is_shown_once_tagged_with_its_component(notebook, path):
    found, msgs, cid = notebook.run(path, FIGURE)
    assert found["status"] == "successful", found["last"]
    tagged, untagged = shown(msgs, cid, PLOTLY)
    # a pool run shows no last value (its caller has it); the shell and a remote run show it as a cell does
    assert (len(tagged), untagged) == ((1, []) if path in ("shell", "remote") else (0, [])), msgs
    empty = [m for m in msgs if m["msg_type"] == "execute_result" and not m["content"]["data"]]
    assert not empty, empty
