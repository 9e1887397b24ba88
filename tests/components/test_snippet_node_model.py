"""The component as its persistent record, and rebuilt from one."""

import json
import os
import subprocess
import sys
import textwrap

import pytest
from _disk_helpers import captured, give_result, summary

from tavrin_core.components.snippet_node import TavrinComponentSnippetNode
from tavrin_core.contrib import diskcache
from tavrin_core.misc import TavrinNodeState, TavrinSpillState
from tavrin_core.misc.models import (
    TavrinCapturedModel,
    TavrinComponentModel,
    TavrinComponentOutputsSummaryModel,
)

INVALID, SUCCESSFUL, FAILED = TavrinNodeState.INVALID, TavrinNodeState.SUCCESSFUL, TavrinNodeState.FAILED
UNCACHED, CACHED = TavrinSpillState.UNCACHED, TavrinSpillState.CACHED


def stderr_item(text):
    return TavrinCapturedModel(type="stream", name="stderr", text=text)


def rebuild(node):
    """The component rebuilt from its record, as the pipeline does between sessions (through JSON)."""
    record = TavrinComponentModel.model_validate_json(node.to_model().model_dump_json())
    return TavrinComponentSnippetNode.from_model(record)


def test_a_new_component_gives_an_empty_record(make, shell):
    node = make()
    node.add_parent("p2", "second")
    node.add_parent("p1", "first")
    record = node.to_model()
    assert record.model_dump() == {
        "identifier": "cid-1",
        "name": "comp",
        "code": "x = 1",
        "metadata": {"componentType": "SnippetNode", "diskcache": False, "remoteExecution": None},
        "execution_status": INVALID,
        "parents": [{"id": "p2", "name": "second"}, {"id": "p1", "name": "first"}],
        "spill_state": UNCACHED,
        "diskcache_dir": None,
        "imports": [],
        "inputs": [],
        "outputs": [],
        "summary": TavrinComponentOutputsSummaryModel().model_dump(),
        "captured": [],
        "last_execution": "",
    }
    assert record.metadata is node.metadata
    rebuilt = rebuild(node)
    assert rebuilt.parents == node.parents and rebuilt.status is INVALID and rebuilt._ipython_shell is shell


def test_a_successful_component_without_a_disk_cache_keeps_names_and_captured(make):
    node = give_result(make())
    node.use_diskcache = False
    node._import_statements, node._non_module_inputs_names = ["import os"], ["df"]
    rebuilt = rebuild(node)
    assert (rebuilt.status, rebuilt.spill_state, rebuilt.diskcache_dir) == (SUCCESSFUL, UNCACHED, None)
    assert rebuilt.captured == captured() and rebuilt._outputs_summary == summary()
    assert (rebuilt._import_statements, rebuilt._non_module_inputs_names, rebuilt._non_module_outputs_names) == (
        ["import os"],
        ["df"],
        ["a", "b"],
    )
    assert [rebuilt.module_statements, rebuilt.non_module_outputs, rebuilt.outputs, rebuilt.last_output] == [None] * 4
    node._captured = None
    assert node.to_model().captured == []


PRINTED = TavrinCapturedModel(type="stream", name="stdout", text="loaded 42 rows\n")


@pytest.mark.parametrize(
    "lines, before, record_captured, rebuilt_lines",
    [
        (["\x1b[0;31mA\x1b[0m", "B"], None, [stderr_item("A\nB")], ["A", "B"]),
        (None, None, [], None),
        # What the run wrote before its error comes first, the error lines last.
        (["\x1b[0;31mA\x1b[0m", "B"], [PRINTED], [PRINTED, stderr_item("A\nB")], ["A", "B"]),
    ],
)
def test_a_failed_component_keeps_its_error_lines_without_colours(make, lines, before, record_captured, rebuilt_lines):
    node = make()
    node._status, node._exception_msg, node._captured = FAILED, lines, before
    record = node.to_model()
    assert record.captured == record_captured
    assert type(record).model_validate_json(record.model_dump_json()) == record
    rebuilt = rebuild(node)
    assert (rebuilt.status, rebuilt.exception_msg, rebuilt.captured) == (FAILED, rebuilt_lines, before)


@pytest.mark.parametrize(
    "items, lines, before",
    [
        ([stderr_item("A"), stderr_item("B")], ["B"], [stderr_item("A")]),
        ([PRINTED, stderr_item("E1\nE2")], ["E1", "E2"], [PRINTED]),
        ([TavrinCapturedModel(type="stream", name="stdout", text="A")], None, None),
        ([TavrinCapturedModel(type="display_data", data={"text/plain": "A"})], None, None),
    ],
)
def test_a_rebuilt_failed_component_takes_its_last_stderr_item_as_its_lines(make, items, lines, before):
    record = make().to_model()
    record.execution_status, record.captured = FAILED, items
    rebuilt = TavrinComponentSnippetNode.from_model(record)
    assert (rebuilt.exception_msg, rebuilt.captured) == (lines, before)


def test_a_failed_component_with_a_disk_cache_records_its_directory_uncached(make, tmp_path):
    node = make()
    node.use_diskcache = True
    node._status, node._diskcache_dir, node._spill_state = FAILED, str(tmp_path), CACHED
    record = node.to_model()
    assert (record.diskcache_dir, record.spill_state) == (str(tmp_path), UNCACHED)


@pytest.mark.parametrize(
    "change, error",
    [
        ({"execution_status": "done"}, KeyError),
        ({"spill_state": "somewhere"}, KeyError),
        ({"parents": [{"id": "p"}]}, KeyError),
        ({"identifier": None}, TypeError),
    ],
)
def test_from_model_errors_propagate(make, change, error):
    record = make().to_model()
    for field, value in change.items():
        setattr(record, field, value)
    with pytest.raises(error):
        TavrinComponentSnippetNode.from_model(model=record)


@pytest.mark.parametrize("status", ["UNCACHED", "UPDATING", "FAILED"])
def test_a_record_written_during_a_write_rebuilds_uncached(make, status):
    # A record written while a writer was at work, or after it failed; the store is not attached.
    record = give_result(make()).to_model()
    record.spill_state = TavrinSpillState[status]
    assert TavrinComponentSnippetNode.from_model(record)._spill_state is UNCACHED


# ---------------------------------------------------------------------------
# A record that says CACHED serves the store only when load_diskcache accepts it


def store_gone(cache):
    import shutil

    shutil.rmtree(cache)


def store_of_other_code(cache):
    with diskcache.Cache(directory=cache) as store:
        store.set(key="code", value="x = 2")


def store_of_other_component(cache):
    with diskcache.Cache(directory=cache) as store:
        store.set(key="identifier", value="cid-other")


def store_being_written(cache):
    with diskcache.Cache(directory=cache) as store:
        store.set(key="status", value=TavrinSpillState.UPDATING)


@pytest.mark.parametrize("spoil", [store_gone, store_of_other_code, store_of_other_component, store_being_written])
def test_a_refused_store_leaves_the_rebuilt_component_uncached(make, tmp_path, spoil):
    cache = str(tmp_path / "cache")
    node = give_result(make())
    node.write_diskcache(cache)
    record = node.to_model()
    assert record.spill_state is CACHED
    spoil(cache)
    rebuilt = TavrinComponentSnippetNode.from_model(record)
    assert rebuilt.status is SUCCESSFUL and rebuilt._spill_state is UNCACHED and rebuilt.spill_state is UNCACHED
    # its results come from memory, which a rebuild does not restore; never from the refused store
    assert [rebuilt.last_output, rebuilt.module_statements, rebuilt.non_module_outputs] == [None] * 3
    assert rebuilt.captured == captured()


def test_a_record_rebuilt_in_a_fresh_interpreter_reattaches_its_store(make, tmp_path):
    cache = str(tmp_path / "cache")
    node = give_result(make())
    node.write_diskcache(cache)
    node.to_model()  # reads "captured" back from the disk
    (tmp_path / "record.json").write_text(node.to_model().model_dump_json())
    code = textwrap.dedent("""
        import json
        from IPython.core.interactiveshell import InteractiveShell
        from tavrin_core.components.snippet_node import TavrinComponentSnippetNode
        from tavrin_core.misc.models import TavrinComponentModel

        shell = InteractiveShell.instance()
        with open("record.json") as f:
            record = TavrinComponentModel.model_validate_json(f.read())
        node = TavrinComponentSnippetNode.from_model(record)
        shell.run_cell("seen = (json.dumps(b), a + 1)")
        print(json.dumps({
            "status": node.status, "spill_state": node.spill_state, "dir": node.diskcache_dir,
            "shell": node._ipython_shell is shell, "seen": shell.user_ns["seen"], "last_output": node.last_output,
            "outputs": sorted(node.outputs), "captured": [c.text for c in node.captured],
            "memory": [node._last_output, node._non_module_outputs],
        }))
    """)
    env = dict(os.environ, JUPYTER_RUNTIME_DIR=str(tmp_path / "jupyter-runtime"), IPYTHONDIR=str(tmp_path / "ipy"))
    proc = subprocess.run(
        [sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert json.loads(proc.stdout) == {
        "status": "successful",
        "spill_state": "cached",
        "dir": cache,
        "shell": True,
        "seen": ["[1, 2]", 2],
        "last_output": 42,
        "outputs": ["a", "b", "json"],
        "captured": ["hi\n"],
        "memory": [None, None],
    }
