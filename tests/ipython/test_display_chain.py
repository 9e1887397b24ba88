"""The display chain of a pooled run, end to end: a worker kernel's output tap sends what the
component prints and displays over its IOPub socket to the relay in the notebook kernel, which
republishes it to the notebook front end."""

import os

import pytest

pytest.importorskip("tavrin_core.ipython.engine_host")
pytest.importorskip("tavrin_core.capture.output_tap")

from _relay_helpers import WAIT, execute, iopub_until, running_kernel  # noqa: E402

pytestmark = pytest.mark.timeout(240)

HERE = os.path.dirname(os.path.abspath(__file__))
META = {"component_id": "c1", "component_name": "n1"}
STDOUT = "application/vnd.jupyter.stdout"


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
