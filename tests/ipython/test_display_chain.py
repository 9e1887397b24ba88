"""The display chain of a pooled run, end to end: a worker kernel's output tap sends what the
component prints and displays over its IOPub socket to the relay in the notebook kernel, which
republishes it to the notebook front end."""

import json
import os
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

        cell(COMPONENTS.format(key_file=str(paths.key), log_file=str(paths.log)))
        yield types.SimpleNamespace(cell=cell, seen=seen, key=paths.key.read_bytes(), paths=paths)
        cell("for p in pools.values(): p.terminate(); p.join()\nrelay.close(); relay.join(10)")


def of(msgs, cid, *types_):
    """The messages that carry component cid's metadata, of the given types."""
    return [
        m
        for m in msgs
        if m["msg_type"] in types_ and m["content"].get("metadata", {}).get("component_id") == cid
    ]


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
