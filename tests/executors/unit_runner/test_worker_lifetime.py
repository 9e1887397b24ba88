"""A pool worker serves one request after another: each request leaves the worker as it found it.

Every case runs a real process pool (fork and spawn) in a script of its own, with
an explicit argv and its own Jupyter runtime dir: the caller's __main__ is that
script, as it is a notebook's or a user's script.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.timeout(600)

SCRIPT = r"""
import gc, json, multiprocessing, os, sys
import cloudpickle
from tavrin_core.executors.unit_runner import execute_in_process
from tavrin_core.misc.models import TavrinExecutionRequestModel

OUT, CONTEXT = sys.argv[1], sys.argv[2]
RUNTIME = os.environ["JUPYTER_RUNTIME_DIR"]
TIMEOUT = 60

# Defined in the caller's __main__: a pool pickles it by reference.
def caller_function(x):
    main = sys.modules["__main__"]
    return [x * 2, getattr(main, "__file__", None)]

CELLS = [
    # a run that collects garbage: whatever an earlier request left behind
    # and can print when collected prints now
    "import gc\nx = 1\n_ = gc.collect()",
    # pickle looks classes of the run up in __main__, as in a kernel
    "import gc, pickle\nclass K:\n    pass\nk = pickle.loads(pickle.dumps(K()))\n_ = gc.collect()",
    "import gc\ny = 2\n_ = gc.collect()",
]

def request(cell):
    return cloudpickle.dumps(TavrinExecutionRequestModel(cell_code=cell))

if __name__ == "__main__":
    steps = []
    with multiprocessing.get_context(CONTEXT).Pool(1) as pool:
        (worker,) = multiprocessing.active_children()
        for i, cell in enumerate(CELLS):
            raw = pool.apply_async(execute_in_process, (0, request(cell), False, False, {})).get(timeout=TIMEOUT)
            response = cloudpickle.loads(raw)
            captured = [(c.type, c.name, c.text) for c in (response.result.captured or [])]
            try:
                after = pool.apply_async(caller_function, (i,)).get(timeout=TIMEOUT)
            except multiprocessing.TimeoutError:
                after = "lost"
            steps.append(dict(status=int(response.status), captured=captured, after=after))
        same_worker = multiprocessing.active_children() == [worker]
        in_runtime_dir = sorted(os.listdir(RUNTIME))
    # `with Pool()` terminated the worker: nothing of it stays behind
    with open(OUT, "w") as f:
        json.dump(dict(steps=steps, same_worker=same_worker, during=in_runtime_dir,
                       after=sorted(os.listdir(RUNTIME)), script=os.path.abspath(__file__)), f)
"""


def run_script(tmp_path, name, text, *args, timeout):
    """Runs `text` as the script tmp_path/name (its output file first among its arguments) in a fresh interpreter
    with its own Jupyter runtime and IPython dirs; answers what it wrote to its output file, and the process."""
    script = tmp_path / name
    script.write_text(text)
    out = tmp_path / "out.json"
    runtime = tmp_path / "jupyter-runtime"
    runtime.mkdir()
    env = {k: v for k, v in os.environ.items() if k != "PYTEST_CURRENT_TEST"}
    env.update(JUPYTER_RUNTIME_DIR=str(runtime), IPYTHONDIR=str(tmp_path / "ipython"))
    proc = subprocess.run(
        [sys.executable, str(script), str(out), *args],
        cwd=tmp_path,
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert proc.returncode == 0, proc.stderr[-4000:]
    return json.loads(out.read_text()), proc


@pytest.mark.parametrize("context", ["fork", "spawn"])
def test_a_worker_serves_request_after_request(tmp_path, context):
    result, proc = run_script(tmp_path, "caller.py", textwrap.dedent(SCRIPT), context, timeout=500)
    assert result["same_worker"]
    for i, step in enumerate(result["steps"]):
        assert step["status"] == 200, (i, step)
        # a silent run captures nothing: no stray text of an earlier request
        assert step["captured"] == [], (i, step["captured"])
        # the caller's own function still unpickles in the worker, whose
        # __main__ is the caller's again
        assert step["after"] == [i * 2, result["script"]], (i, step["after"])
    # no connection file of a worker kernel, while it runs nor once terminated
    assert result["during"] == [] and result["after"] == []
    assert "Task was destroyed" not in proc.stderr and "Exception in thread" not in proc.stderr


# A terminal IPython: a bare interactive shell singleton (no kernel application) in the caller's process, with
# its history saved to SQLite by its own thread.
TERMINAL_SCRIPT = r"""
import json, multiprocessing, os, sys
import cloudpickle
from IPython.core.interactiveshell import InteractiveShell
from tavrin_core.components import TavrinComponentSnippetNode
from tavrin_core.executors.unit_runner import execute_in_process
from tavrin_core.ipython import TavrinViewRelay
from tavrin_core.misc.models import TavrinExecutionRequestModel

OUT = sys.argv[1]

if __name__ == "__main__":
    shell = InteractiveShell.instance()
    shell.run_cell("x = 41", store_history=True)
    node = TavrinComponentSnippetNode("t-1", "terminal", "import os\nprint('hi')\nos.getpid()", ipython_shell=shell)
    relay = TavrinViewRelay()  # without a kernel shell it writes the worker's text to this process's stdout
    relay.start()
    runs = []
    with multiprocessing.get_context("fork").Pool(1) as pool:
        for port in (relay.iosub_port, 0):
            node.execute_async(pool, port).get(timeout=60)
            runs.append(dict(status=node.status.name, out=node.last_output, err=node.exception_msg))
        raw = pool.apply(execute_in_process, (0, cloudpickle.dumps(TavrinExecutionRequestModel(cell_code="6 * 7")),
                                              False, False, {}))
    relay.close()
    relay.join(10)
    direct = cloudpickle.loads(raw)
    with open(OUT, "w") as f:
        json.dump(dict(runs=runs, direct=[int(direct.status), direct.result.last_output], parent=os.getpid(),
                       same_shell=InteractiveShell.instance() is shell, x=shell.user_ns.get("x")), f)
"""


def test_fork_pool_of_a_terminal_ipython(tmp_path):
    result, proc = run_script(tmp_path, "terminal.py", TERMINAL_SCRIPT, timeout=300)
    # every run in the worker gets a shell of its own, with or without a relay
    for run in result["runs"]:
        assert run["status"] == "SUCCESSFUL", run["err"]
        assert run["out"] != result["parent"]
    assert result["direct"] == [200, 42]
    # the worker's output reached the caller through the relay, once
    assert proc.stdout.count("hi\n") == 1
    # the caller's own shell is untouched
    assert result["same_shell"] and result["x"] == 41


# A worker killed at a moment of handing a large answer over: after the cell's code ended (the run serialises its
# response), once the run says the cell has run (the pool pickles the answer and hands it over), a little and a
# while later, and once the answer has left the worker. Each run ends within a bound (delivered, or FAILED with
# the error that says what was lost) and the pool goes on with a new worker. Each worker serves one task: one that
# served its task and waits for the next holds the pool's task queue's read lock, and killed there it wedges the
# pool (multiprocessing's own, named among the limits).
HANDOVER_SCRIPT = r"""
import glob, json, multiprocessing, os, signal, sys, time
from tavrin_core.components import TavrinComponentSnippetNode

OUT, CONTEXT, SIZE = sys.argv[1], sys.argv[2], int(sys.argv[3])
MOMENTS = [("code-ended", 0.0), ("ran", 0.0), ("ran", 0.02), ("ran", 0.15), ("done", 0.0)]
CELL = "import os\nx = b'a' * SIZE\nopen(MARK, 'w').write(str(os.getpid()))"

def wait_for(test, what, bound=120):
    deadline = time.monotonic() + bound
    while True:
        found = test()
        if found:
            return found
        if time.monotonic() > deadline:
            raise AssertionError("never saw " + what)
        time.sleep(0.001)

def run_file_says(worker, state, earlier):
    # the run's file (a new one, whose first line is the worker's pid) ends with `state`
    def test():
        for path in set(runs_left()) - earlier:
            try:
                with open(path, "rb") as f:
                    lines = f.read().split(b"\n")
            except OSError:
                continue
            if lines[0] == worker.encode() and lines[-2:] == [state.encode(), b""]:
                return True
        return False
    return test

def runs_left():
    return glob.glob(os.path.join(multiprocessing.util.get_temp_dir(), "tavrin-run-*"))

if __name__ == "__main__":
    trials = []
    with multiprocessing.get_context(CONTEXT).Pool(1, maxtasksperchild=1) as pool:
        for k, (moment, later) in enumerate(MOMENTS):
            mark = os.path.abspath(f"mark-{k}")
            earlier = set(runs_left())
            node = TavrinComponentSnippetNode(f"big-{k}", "big", CELL)
            handle = node.execute_async(pool, 0, non_module_inputs={"MARK": mark, "SIZE": SIZE})
            wait_for(lambda: os.path.exists(mark) and os.path.getsize(mark), "the cell's end")
            worker = open(mark).read()
            if moment != "code-ended":
                # "done" may be followed at once by the answer and the file's removal: a
                # ready handle has seen it too
                said = run_file_says(worker, moment, earlier)
                wait_for(lambda: said() or (moment == "done" and handle.ready()), moment)
            time.sleep(later)
            try:
                os.kill(int(worker), signal.SIGKILL)
            except ProcessLookupError:
                pass  # its one task served, the worker may have ended already
            handle.wait(60)
            try:
                handle.get(0)
                error = None
            except Exception as exc:
                error = [type(exc).__name__, str(exc)]
            after = TavrinComponentSnippetNode(f"after-{k}", "after", "5")
            after.execute_async(pool, 0).wait(120)
            trials.append(dict(moment=moment, later=later, status=node.status.name, error=error,
                               ready=handle.ready(), after=[after.status.name, after.last_output]))
        # a run's file goes at the watch's next look after the run has ended
        try:
            wait_for(lambda: not runs_left(), "the runs' files removed", bound=30)
        except AssertionError:
            pass
        left = runs_left()
    with open(OUT, "w") as f:
        json.dump(dict(trials=trials, left=left), f)
"""


@pytest.mark.parametrize("context", ["fork", "spawn"])
def test_a_worker_killed_while_it_hands_a_large_answer_over(tmp_path, context):
    result, _ = run_script(tmp_path, "handover.py", HANDOVER_SCRIPT, context, str(100 * 2**20), timeout=500)
    for trial in result["trials"]:
        # never left RUNNING, and the pool runs the next component with its new worker
        assert trial["ready"] and trial["status"] in ("SUCCESSFUL", "FAILED"), trial
        assert trial["after"] == ["SUCCESSFUL", 5], trial
        if trial["status"] == "FAILED":
            name, text = trial["error"]
            assert name == "TavrinPoolRunLostError" and "component 'big'" in text, trial
    by_moment = {(t["moment"], t["later"]): t for t in result["trials"]}
    # killed once the run says the cell has run: the answer had not left the worker
    assert "the cell ran, but its result is lost" in by_moment["ran", 0.0]["error"][1]
    # killed once its answer has left the worker: the answer arrives all the same
    assert by_moment["done", 0.0]["status"] == "SUCCESSFUL"
    # the files of the runs are gone once their runs have ended
    assert result["left"] == []
