"""What a component's run writes to file descriptors 1 and 2 (os.write, a C library's printf, a process it starts),
seen from a real notebook kernel through jupyter_client, in the kernel's own shell and in fork and spawn pool workers
behind the display relay: in the run's captured output, in whole lines, before the run ends, shown once (tagged with
the component) and never echoed to the kernel's terminal.

The kernel runs without pytest's marker in its environment, so that its streams, and those of its pool workers,
capture their descriptors as in a notebook."""

import json

import pytest
from kernels import RELAY_AND_POOLS, RELAY_AND_POOLS_TEARDOWN, run_cell

pytestmark = pytest.mark.timeout(900)

# Lines of a cell: Python's prints, descriptor writes (one line in two writes), a shell that writes to both
# descriptors, and a last line in two pieces: a write without a line break, then a C printf (which may wait in C's
# own buffer until the run ends).
CELL = r"""
import ctypes, os, subprocess
print('py one')
os.write(1, b'fd one\nfd tw')
os.write(1, b'o\n')
print('py two', end='')
os.write(2, b'fd err\n')
print(' and the rest')
subprocess.run(['sh', '-c', 'echo child out; echo child err >&2'], check=True)
os.write(1, b'no break')
ctypes.CDLL(None).printf(b'c printf\n')
"""
PY_LINES = ["py one", "py two and the rest"]
FD_LINES = ["fd one", "fd two", "child out", "no breakc printf"]
FD_STDERR = "fd err\nchild err\n"
FD_TEXTS = ("fd one", "fd tw", "child out", "child err", "fd err", "no break", "c printf")
RUNS = 20
MARK = "fd-runs:"
STDOUT, STDERR = "application/vnd.jupyter.stdout", "application/vnd.jupyter.stderr"

SETUP = (
    """
import json, multiprocessing
from tavrin_core.components.snippet_node import TavrinComponentSnippetNode
from tavrin_core.ipython import TavrinViewRelay
"""
    + RELAY_AND_POOLS
    + f"""
CELL = {CELL!r}
def fd_runs(path, send, runs):
    found = []
    for i in range(runs):
        cid = f'fd-{{path}}-{{send}}-{{i}}'
        node = TavrinComponentSnippetNode(cid, cid, CELL)
        if path == 'shell':
            node.execute(send_to_front=send)
        else:
            node.execute_async(pool(path), relay.iosub_port, send_to_front=send).get(timeout=120)
        found.append([cid, node.status.value, [[c.type, c.name, c.text] for c in node.captured]])
    # hex: the texts themselves must not travel in the notebook's output
    print({MARK!r} + json.dumps(found).encode().hex())
"""
)


@pytest.fixture(scope="module")
def notebook(tmp_path_factory, notebook_kernel):
    """(cell(code) -> IOPub messages, the file the kernel process writes its own output to)."""
    home = tmp_path_factory.mktemp("fd-notebook")
    terminal = home / "kernel-output.txt"
    with notebook_kernel(home, output=terminal) as (_, kc):

        def cell(code, timeout=600):
            _, msgs, reply = run_cell(kc, code, timeout)
            assert reply["status"] == "ok", "\n".join(reply.get("traceback", [])) or reply
            return msgs

        cell(SETUP)
        yield cell, terminal
        cell(RELAY_AND_POOLS_TEARDOWN)


def shown_texts(msgs, cid):
    """(stdout, stderr) text the front end received as display data tagged with component cid."""
    out = err = ""
    for m in msgs:
        content = m["content"]
        if m["msg_type"] == "display_data" and content.get("metadata", {}).get("component_id") == cid:
            out += content["data"].get(STDOUT, "")
            err += content["data"].get(STDERR, "")
    return out, err


@pytest.mark.parametrize("send", [True, False])
@pytest.mark.parametrize("path", ["shell", "fork", "spawn"])
def test_descriptor_output_is_captured_whole_and_shown_once(notebook, path, send):
    cell, terminal = notebook
    before = terminal.read_bytes()
    msgs = cell(f"fd_runs({path!r}, {send}, {RUNS})")
    streams = {"stdout": "", "stderr": ""}
    for m in msgs:
        if m["msg_type"] == "stream":
            streams[m["content"]["name"]] += m["content"]["text"]
    report = streams["stdout"].split(MARK, 1)[1].split("\n", 1)[0]
    runs = json.loads(bytes.fromhex(report))
    assert len(runs) == RUNS
    for cid, status, captured in runs:
        assert status == "successful", captured
        assert {t for t, _, _ in captured} == {"stream"}, captured
        out = "".join(text for _, name, text in captured if name == "stdout")
        err = "".join(text for _, name, text in captured if name == "stderr")
        lines = out.split("\n")
        # the run's lines and the descriptors' lines whole, each once, in the order written
        assert lines[-1] == "" and [line for line in lines if line.startswith("py")] == PY_LINES, captured
        assert [line for line in lines if line and not line.startswith("py")] == FD_LINES, captured
        assert err == FD_STDERR, captured
        shown = shown_texts(msgs, cid)
        assert shown == ((out, err) if send else ("", "")), (cid, shown)
    # no copy without the component's tag: the kernel's own streams carry only what a shell run passes on to them,
    # as it does for its prints
    untagged = [
        json.dumps(m["content"])
        for m in msgs
        if m["msg_type"] == "display_data" and not m["content"].get("metadata", {}).get("component_id")
    ]
    assert not [text for text in FD_TEXTS if text in "".join(untagged)], untagged
    if path == "shell" and send:
        for text in FD_TEXTS:
            assert (streams["stdout"] + streams["stderr"]).count(text) == RUNS, (text, streams)
    else:
        assert not [text for text in FD_TEXTS if text in streams["stdout"] + streams["stderr"]], streams
    # and nothing in the kernel's own terminal
    echoed = terminal.read_bytes()[len(before) :].decode(errors="replace")
    assert not [text for text in FD_TEXTS if text in echoed], echoed


# In a worker process whose kernel binds its own IOPub (as on a remote worker): many runs leave no descriptor or
# thread of theirs behind, and a process a run started that writes after the run ended writes on to the descriptor
# as it is then (here the worker's own output), not into that run or a later one.
WORKER = r"""
import os
os.environ.pop("PYTEST_CURRENT_TEST", None)
import json, threading, time, traceback
# the worker kernel takes the process's streams over: the result and any error go to copies of the descriptors
real_out, real_err = os.dup(1), os.dup(2)
import cloudpickle
from tavrin_core.executors.unit_runner import execute_in_process
from tavrin_core.misc.models import TavrinExecutionRequestModel

def run(code):
    raw = execute_in_process(0, cloudpickle.dumps(TavrinExecutionRequestModel(cell_code=code)), False)
    response = cloudpickle.loads(raw)
    assert response.status == 200, response.message
    return [[c.name, c.text] for c in response.result.captured or []]

def counts():
    # a run's reader thread ends by itself once the run's pipes have no writer left; it is not waited for
    deadline = time.monotonic() + 10
    while any(t.name == "tavrin-run-output" for t in threading.enumerate()) and time.monotonic() < deadline:
        time.sleep(0.01)
    return len(os.listdir("/proc/self/fd")), threading.active_count()

def scenario():
    found = {"runs": [], "counts": []}
    for i in range(30):
        found["runs"].append(run(f"import os\nos.write(1, b'line {i}\\n')\nos.write(2, b'err {i}\\n')"))
        found["counts"].append(counts())
    found["started"] = run("import subprocess\n_ = subprocess.Popen(['sh', '-c', 'sleep 1; echo late line'])")
    time.sleep(3)
    found["next"] = run("print('next')")
    deadline = time.monotonic() + 30
    while any(now > last for now, last in zip(counts(), found["counts"][-1])) and time.monotonic() < deadline:
        time.sleep(0.1)
    found["settled"] = counts()
    return found

try:
    os.write(real_out, ("RESULT " + json.dumps(scenario()) + "\n").encode())
except BaseException:
    os.write(real_err, traceback.format_exc().encode())
    os._exit(1)
"""


def test_runs_in_a_worker_leave_nothing_behind_and_late_output_goes_on(run_python):
    out = run_python(WORKER, timeout=300).decode(errors="replace")
    found = json.loads(out.split("RESULT ", 1)[1].splitlines()[0])
    assert found["runs"] == [[["stdout", f"line {i}\n"], ["stderr", f"err {i}\n"]] for i in range(30)]
    assert found["started"] == [] and found["next"] == [["stdout", "next"], ["stdout", "\n"]]
    # descriptors and threads do not pile up run after run (the first runs load what every later one uses; a kernel
    # initialisation's own may come and go)
    for kind in (0, 1):
        first = max(c[kind] for c in found["counts"][:5])
        assert max(c[kind] for c in found["counts"][5:] + [found["settled"]]) <= first, found
    assert "late line\n" in out.split("RESULT ", 1)[0]
