"""The display chain of a pooled run, end to end: a worker kernel's output tap sends what the
component prints and displays over its IOPub socket to the relay in the notebook kernel, which
republishes it to the notebook front end."""

import json
import os
import queue
import time
import types

import pytest

pytest.importorskip("tavrin_core.ipython.engine_host")
pytest.importorskip("tavrin_core.capture.output_tap")

from _relay_helpers import WAIT, execute, iopub_until, running_kernel  # noqa: E402

pytestmark = pytest.mark.timeout(240)

HERE = os.path.dirname(os.path.abspath(__file__))
META = {"component_id": "c1", "component_name": "n1"}
STDOUT = "application/vnd.jupyter.stdout"
STDERR = "application/vnd.jupyter.stderr"


@pytest.fixture(scope="module")
def kernel(tmp_path_factory):
    with running_kernel(tmp_path_factory.mktemp("jupyter-runtime")) as kc:
        execute(
            kc,
            "import sys, multiprocessing as mp\n"
            f"sys.path.insert(0, {HERE!r})\n"
            "from _relay_helpers import chain_worker\n"
            "from tavrin_core.ipython import TavrinViewRelay\n"
            "relay = TavrinViewRelay(get_ipython())\n"
            "relay.start()\n",
        )
        yield kc
        execute(kc, "relay.close(); relay.join(10); assert not relay.is_alive()")


def relayed(msgs):
    """The display data among IOPub messages: (printed text, displayed texts, metadata seen)."""
    shown = [m["content"] for m in msgs if m["msg_type"] == "display_data"]
    printed = "".join(c["data"].get(STDOUT, "") for c in shown)
    displayed = [c["data"]["text/plain"] for c in shown if "text/plain" in c["data"]]
    return printed, displayed, [c["metadata"] for c in shown]


@pytest.mark.parametrize("start_method", ["fork", "spawn"])
def test_worker_output_reaches_the_notebook(kernel, start_method):
    kc = kernel
    pids = []
    execute(kc, f"pool = mp.get_context({start_method!r}).Pool(1)")
    try:
        for tag in (f"{start_method}-1", f"{start_method}-2"):
            result, seen = execute(kc, f"pool.apply(chain_worker, (relay.iosub_port, {tag!r}, relay.key))", timeout=120)
            pid, captured_types = eval(result)
            pids.append(pid)
            assert sorted(set(captured_types)) == ["display_data", "stream"]

            def complete(msg=None):
                if msg is not None:
                    seen.append(msg)
                printed, displayed, _ = relayed(seen)
                return printed == f"printed {tag}\n" and displayed == [f"displayed {tag}"]

            if not complete():
                iopub_until(kc, complete, timeout=WAIT)
            _, _, metadata = relayed(seen)
            assert metadata and all(md == META for md in metadata)
    finally:
        execute(kc, "pool.terminate(); pool.join()")
    assert pids[0] == pids[1]  # the second request re-initialised the same worker kernel


# ---- components' runs in a notebook kernel, at the edges -------------------------------------------------

COMPONENTS = """
import json, logging, multiprocessing, os, pathlib, sys, time
from tavrin_core.components.snippet_node import TavrinComponentSnippetNode
from tavrin_core.ipython import TavrinViewRelay
relay = TavrinViewRelay(get_ipython())
relay.start()
pathlib.Path({key_file!r}).write_bytes(relay.key)
# every log line of the package, debug ones too, goes to a file; warnings are shown as without it
tavrin_log = logging.getLogger("tavrin_core")
tavrin_log.setLevel(logging.DEBUG)
logging.getLogger().addHandler(logging.FileHandler({log_file!r}))
shown = logging.StreamHandler(sys.stderr)
shown.setLevel(logging.WARNING)
logging.getLogger().addHandler(shown)
pools = {{m: multiprocessing.get_context(m).Pool(1) for m in ("fork", "spawn")}}
def component(cid, code):
    return TavrinComponentSnippetNode(cid, "name-" + cid, code)
def run(cid, code, method):
    node = component(cid, code)
    if method == "shell":
        node.execute()
    else:
        node.execute_async(pools[method], relay.iosub_port).get(120)
    return node
"""


@pytest.fixture(scope="module")
def notebook(tmp_path_factory):
    """A kernel with a relay, a fork and a spawn pool; cell(code) runs code there and answers its IOPub messages
    (a failing cell fails the test). Every message any cell got is kept in `seen`; what the kernel process and its
    workers wrote to their standard streams goes to `output`, the package's log lines to `log`."""
    from kernels import run_cell, started_kernel

    home = tmp_path_factory.mktemp("notebook")
    paths = types.SimpleNamespace(key=home / "relay-key", log=home / "tavrin.log", output=home / "kernel-output")
    with started_kernel(home, output=paths.output) as (_, kc):
        seen = []

        def cell(code, timeout=240):
            _, msgs, reply = run_cell(kc, code, timeout=timeout)
            seen.extend(msgs)
            errors = [m["content"] for m in msgs if m["msg_type"] == "error"]
            assert reply["status"] == "ok" and not errors, errors or reply
            return msgs

        def late(seconds):
            """The IOPub messages that come within `seconds`, of whatever request."""
            msgs, deadline = [], time.monotonic() + seconds
            while (left := deadline - time.monotonic()) > 0:
                try:
                    msgs.append(kc.get_iopub_msg(timeout=left))
                except queue.Empty:
                    break
            seen.extend(msgs)
            return msgs

        cell(COMPONENTS.format(key_file=str(paths.key), log_file=str(paths.log)))
        yield types.SimpleNamespace(cell=cell, late=late, seen=seen, key=paths.key.read_bytes(), paths=paths)
        cell("for p in pools.values(): p.terminate(); p.join()\nrelay.close(); relay.join(10)")


def of(msgs, cid, *types_):
    """The messages that carry component cid's metadata, of the given types."""
    return [m for m in msgs if m["msg_type"] in types_ and m["content"].get("metadata", {}).get("component_id") == cid]


def stdout_of(msgs, cid, mime=STDOUT):
    """The stream text component cid's run forwarded, joined as the front end shows it."""
    return "".join(m["content"]["data"].get(mime, "") for m in of(msgs, cid, "display_data"))


PATHS = ["shell", "fork", "spawn"]


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_pool_runs_show_every_line_and_never_the_key(notebook, method):
    cid = f"lines-{method}"
    code = "import sys\nfor k in range(300):\n    print('line', k)\nprint('oops', file=sys.stderr)\n7"
    msgs = notebook.cell(
        f"node = run({cid!r}, {code!r}, {method!r})\n"
        "assert node.last_output == 7\n"
        "record = node.to_model()\n"
        "print(repr(relay.key) in repr(record) + repr(node.captured) + repr(node.__dict__))\n"
    )
    assert stdout_of(msgs, cid) == "".join(f"line {k}\n" for k in range(300))
    assert stdout_of(msgs, cid, STDERR) == "oops\n"
    assert [m["content"]["text"] for m in msgs if m["msg_type"] == "stream"] == ["False\n"]
    # the key travels in no message, log line, record or output of the kernel and its workers
    key = notebook.key.decode()
    assert key not in json.dumps([m["content"] for m in notebook.seen]) and key not in json.dumps(
        [m["header"] | m["parent_header"] | m["metadata"] for m in notebook.seen], default=str
    )
    notebook.cell("for h in logging.getLogger().handlers: h.flush()")
    for path in (notebook.paths.log, notebook.paths.output):
        assert notebook.key not in path.read_bytes()


@pytest.mark.parametrize("method", PATHS)
def test_text_that_is_not_utf8_shows_as_in_a_shell_run(notebook, method):
    # what decoding a non-UTF-8 file name gives
    cid = f"surrogate-{method}"
    code = "print('bad-' + b'\\xff'.decode('utf-8', 'surrogateescape'))"
    msgs = notebook.cell(f"run({cid!r}, {code!r}, {method!r})")
    assert stdout_of(msgs, cid) == "bad-\ufffd\n"


@pytest.mark.parametrize("method", PATHS)
def test_a_display_handle_updated_in_a_run_updates_its_display(notebook, method):
    cid = f"update-{method}"
    code = "from IPython.display import display\nh = display('v1', display_id=True)\nh.update('v2')"
    msgs = notebook.cell(f"run({cid!r}, {code!r}, {method!r})")
    shown = of(msgs, cid, "display_data", "update_display_data")
    assert [(m["msg_type"], m["content"]["data"]) for m in shown] == [
        ("display_data", {"text/plain": "'v1'"}),
        ("update_display_data", {"text/plain": "'v2'"}),
    ]
    ids = [m["content"]["transient"]["display_id"] for m in shown]
    assert ids[0] and ids[0] == ids[1]


def test_pool_output_relayed_during_a_shell_run_keeps_its_component(notebook, tmp_path):
    # The pool run prints all of its lines while the shell run is in progress (the shell run waits for the
    # pool run's last line, then a little more for the relay).
    done = tmp_path / "pool-done"
    pool_code = f"for k in range(40):\n    print('pool line', k)\nopen({str(done)!r}, 'w').close()"
    shell_code = (
        "import os, time\nprint('shell line')\ndeadline = time.monotonic() + 60\n"
        f"while not os.path.exists({str(done)!r}) and time.monotonic() < deadline:\n    time.sleep(0.01)\n"
        "time.sleep(1.0)"
    )
    msgs = notebook.cell(
        f"P, S = component('overlap-pool', {pool_code!r}), component('overlap-shell', {shell_code!r})\n"
        "handle = P.execute_async(pools['fork'], relay.iosub_port)\n"
        "S.execute()\n"
        "handle.get(120)\n"
        "print(json.dumps([item.text for item in S.captured]))\n"
    )
    assert json.loads(msgs[-1]["content"]["text"]) == ["shell line", "\n"]
    assert stdout_of(msgs, "overlap-pool") == "".join(f"pool line {k}\n" for k in range(40))
    assert stdout_of(msgs, "overlap-shell") == "shell line\n"
    tags = {m["content"]["metadata"]["component_name"] for m in of(msgs, "overlap-pool", "display_data")}
    assert tags == {"name-overlap-pool"}


def test_a_shell_runs_printed_text_comes_before_its_result(notebook):
    msgs = notebook.cell("run('ordered', \"print('line-a')\\n42\", 'shell')")
    kinds = [
        m["msg_type"]
        for m in msgs
        if (m["msg_type"] == "stream" and m["content"]["text"] == "line-a\n")
        or m in of(msgs, "ordered", "execute_input", "execute_result")
    ]
    assert kinds == ["stream", "execute_input", "execute_result"]


FORKING = """
import os, sys
pid = os.fork()
if pid == 0:
    for k in range(3):
        print('child line', k)
    sys.stdout.flush()
    os._exit(0)
os.waitpid(pid, 0)
print('parent line')
"""
FORK_POOL = """
import multiprocessing
with multiprocessing.get_context('fork').Pool(2) as p:
    p.map(print, ['child line %d' % k for k in range(3)])
print('parent line')
"""


@pytest.mark.parametrize(
    "method, code",
    [("shell", FORKING), ("shell", FORK_POOL), ("fork", FORKING), ("spawn", FORKING)],
    ids=["shell-os-fork", "shell-fork-pool", "fork-os-fork", "spawn-os-fork"],
)
def test_what_a_process_forked_from_a_run_prints_is_shown_as_the_runs(notebook, method, code):
    cid = f"forking-{method}-{len(code)}"
    msgs = notebook.cell(f"run({cid!r}, {code!r}, {method!r})")
    # (the lines of two pool processes may interleave: each print is two writes)
    wanted = [f"child line {k}" for k in range(3)] + ["parent line"]

    def shown():
        text = stdout_of(msgs, cid)
        return all(line in text for line in wanted) and text.count("\n") == len(wanted)

    if not shown():  # a forked child's lines may come just after the cell
        msgs.extend(notebook.late(5))
    assert shown(), stdout_of(msgs, cid)
    assert "attempted to send message from fork" not in json.dumps([m["content"] for m in msgs])
    assert "attempted to send message from fork" not in notebook.paths.output.read_text(errors="replace")


@pytest.mark.parametrize("closed", [True, False], ids=["closed-relay", "relay-never-started"])
def test_a_run_given_the_port_of_no_running_relay_neither_waits_nor_connects(notebook, closed):
    cid = f"unrelayed-{closed}"
    msgs = notebook.cell(
        "idle = TavrinViewRelay(get_ipython())\n"
        + ("idle.start(); idle.close(); idle.join(10)\n" if closed else "")
        + f"node = component({cid!r}, \"print('nowhere')\\n7\")\n"
        "started = time.monotonic()\n"
        "for _ in range(4):\n"
        "    node.execute_async(pools['fork'], idle.iosub_port).get(60)\n"
        "print(json.dumps([time.monotonic() - started, node.last_output]))\n"
        "idle.close()\n"
    )
    elapsed, last_output = json.loads(msgs[-1]["content"]["text"])
    assert last_output == 7
    assert elapsed < 6  # a wait for the relay's subscription took 2 s a run
    assert stdout_of(msgs, cid) == ""
    told = [m["content"]["text"] for m in msgs if m["msg_type"] == "stream" and m["content"]["name"] == "stderr"]
    assert len(told) == 1 and f"'name-{cid}'" in told[0] and "not shown in the notebook" in told[0]


def test_a_relay_runs_for_its_components_from_its_start(notebook):
    msgs = notebook.cell(
        "fresh = TavrinViewRelay(get_ipython())\n"
        "fresh.start()\n"
        "component('from-start', \"print('shown')\").execute_async(pools['fork'], fresh.iosub_port).get(60)\n"
        "fresh.close(); fresh.join(10)\n"
    )
    assert stdout_of(msgs, "from-start") == "shown\n"
    assert not [m for m in msgs if m["msg_type"] == "stream"]
