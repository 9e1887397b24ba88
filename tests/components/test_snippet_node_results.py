import collections
import json

import pytest

import tavrin_core.components.snippet_node as snippet_node
from tavrin_core.misc import TavrinNodeState, TavrinPipelineError, TavrinSpillState
from tavrin_core.misc.models import TavrinCacheModel, TavrinCapturedModel, TavrinComponentOutputsSummaryModel

INVALID, RUNNING, SUCCESSFUL, FAILED = (TavrinNodeState[n] for n in ("INVALID", "RUNNING", "SUCCESSFUL", "FAILED"))
RESULT_PROPS = (
    "module_statements",
    "non_module_outputs",
    "outputs",
    "last_output",
    "captured",
    "exception_msg",
    "exception",
)


def success(**fields):
    values = dict(
        module_statements={"js": "__import__('json')"},
        non_module_outputs={"a": 1, "b": [2]},
        last_output=3,
        captured=[TavrinCapturedModel(type="stream", name="stdout", text="hi\n")],
        outputs_summary=TavrinComponentOutputsSummaryModel(objects=["a", "b"]),
    )
    values.update(fields)
    return TavrinCacheModel(**values)


def test_new_component_has_no_result(make):
    node = make()
    assert [getattr(node, p) for p in RESULT_PROPS] == [None] * len(RESULT_PROPS)
    assert node.spill_state is TavrinSpillState.UNCACHED


def test_load_successful_result(make):
    node = make()
    node._import_statements, node._non_module_inputs_names = ["import os"], ["x"]
    cache = success()
    assert node.load_memory_cache(cache) is None
    assert node.status is SUCCESSFUL and node.spill_state is TavrinSpillState.UNCACHED
    # stored as they are, not copied
    assert node._non_module_outputs is cache.non_module_outputs and node._captured is cache.captured
    assert node.module_statements == {"js": "__import__('json')"} and node.last_output == 3
    assert node.captured == cache.captured and node.exception_msg is None and node.exception is None
    assert node._non_module_outputs_names == ["a", "b"] and node._outputs_summary is cache.outputs_summary
    assert node._import_statements == ["import os"] and node._non_module_inputs_names == ["x"]
    assert node.outputs == {"js": json, "a": 1, "b": [2]}


def test_load_failed_result(make):
    node = make()
    node.load_memory_cache(success())
    node._import_statements = ["import os"]
    node.load_memory_cache(cache=TavrinCacheModel(exception_msg=["line 1", "line 2"]))
    assert node.status is FAILED and node.exception_msg == ["line 1", "line 2"]
    assert node.captured is None and node.module_statements is None and node.outputs is None
    assert all(
        getattr(node, a) is None
        for a in (
            "_module_statements",
            "_non_module_outputs",
            "_last_output",
            "_captured",
            "_import_statements",
            "_non_module_inputs_names",
            "_non_module_outputs_names",
            "_outputs_summary",
        )
    )
    first, second = node.exception, node.exception
    assert isinstance(first, TavrinPipelineError) and first is not second
    assert first.picked_stb == ["line 1", "line 2"] and first.ipython_shell is node._ipython_shell
    for status in (INVALID, RUNNING, SUCCESSFUL):
        node._status = status
        assert node.exception_msg is None and node.exception is None


def test_load_without_output_mapping_fails_half_way(make):
    node = make()
    with pytest.raises(AttributeError):
        node.load_memory_cache(success(non_module_outputs=None, last_output="new"))
    assert node._last_output == "new" and node._exception_msg is None and node.status is INVALID


def test_loading_writes_the_status_without_the_setter(make):
    node = make()
    node.clear_cache = lambda: pytest.fail("the status setter ran")
    node._status = RUNNING
    node.load_memory_cache(success())
    node.load_memory_cache(TavrinCacheModel(exception_msg=["x"]))


def test_outputs(make):
    node = make()
    node.load_memory_cache(
        success(
            module_statements={"json": "__import__(sym)", "a": "__import__('os')", "me": "__import__(self.name)"},
            non_module_outputs={"a": "object wins"},
        )
    )
    node.name = "json"
    assert node.outputs == {"json": json, "a": "object wins", "me": json}
    node.load_memory_cache(success(module_statements={}, non_module_outputs={}))
    assert node.outputs is None and node.non_module_outputs == {}
    node._non_module_outputs = None
    assert node.outputs is None
    node._module_statements = {"np": "missing_name"}
    with pytest.raises(NameError):
        node.outputs
    node._status = FAILED
    assert node.outputs is None


def test_outputs_evaluate_with_the_module_globals(make, monkeypatch):
    node = make()
    node.load_memory_cache(success(module_statements={"m": "format_code"}, non_module_outputs={}))
    assert node.outputs == {"m": snippet_node.format_code}
    monkeypatch.setattr(snippet_node, "format_code", "replaced")
    assert node.outputs == {"m": "replaced"}


@pytest.mark.parametrize(
    "attr, prop, value, message",
    [
        (
            "_module_statements",
            "module_statements",
            collections.OrderedDict(),
            "Expected dict, got collections.OrderedDict",
        ),
        ("_non_module_outputs", "non_module_outputs", [], "Expected dict, got list"),
        ("_non_module_outputs", "outputs", (), "Expected dict, got tuple"),
        ("_captured", "captured", (), "Expected list, got tuple"),
    ],
)
def test_declared_result_types(make, attr, prop, value, message):
    node = make()
    node.load_memory_cache(success())
    setattr(node, attr, value)
    with pytest.raises(TypeError, match=f"^{message}$"):
        getattr(node, prop)


def test_exception_must_be_an_exception(make, monkeypatch):
    node = make()
    node.load_memory_cache(TavrinCacheModel(exception_msg=["x"]))
    node._exception_msg = ("x",)
    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        node.exception
    node._exception_msg = ["x"]
    monkeypatch.setattr(snippet_node, "TavrinPipelineError", lambda picked_stb, ipython_shell: picked_stb)
    with pytest.raises(TypeError, match="^Expected Exception, got list$"):
        node.exception


@pytest.mark.parametrize(
    "status, use_diskcache, directory, answer",
    [
        (FAILED, True, "d", "UNCACHED"),
        (SUCCESSFUL, False, "d", "UNCACHED"),
        (SUCCESSFUL, 0, "d", "UNCACHED"),
        (SUCCESSFUL, True, None, "UNCACHED"),
        (SUCCESSFUL, True, "d", "CACHED"),
        (SUCCESSFUL, True, "nowhere", "UNCACHED"),  # a store that is no longer there
    ],
)
def test_spill_state(make, run_python, tmp_path, status, use_diskcache, directory, answer):
    run_python(WRITE_STORE.format(path=str(tmp_path / "d"), outputs={}))
    node = make()
    directory = None if directory is None else str(tmp_path / directory)
    node._status, node._diskcache_dir, node._spill_state = status, directory, TavrinSpillState.CACHED
    node._metadata.diskcache = use_diskcache
    assert node.spill_state is TavrinSpillState[answer]


WRITE_STORE = """
import os
from tavrin_core.contrib import diskcache
from tavrin_core.misc import TavrinSpillState
from tavrin_core.misc.models import TavrinCapturedModel, TavrinComponentOutputsSummaryModel

path = {path!r}
with diskcache.Cache(directory=path) as store:
    store.set(key="status", value=TavrinSpillState.CACHED)
    store.set(key="identifier", value="cid-1")
    store.set(key="code", value="x = 1")
    store.set(key="module_statements", value={{"js": "__import__('json')"}})
    store.set(key="last_output", value="from disk")
    store.set(key="captured", value=[TavrinCapturedModel(type="stream", name="stdout", text="disk\\n")])
    store.set(key="outputs_summary", value=TavrinComponentOutputsSummaryModel(objects=["a"]))
with diskcache.Cache(directory=os.path.join(path, "non_module_outputs")) as sub:
    for key, value in {outputs!r}.items():
        sub.set(key=key, value=value)
"""


def test_results_answer_from_a_store_written_by_another_process(make, attach, run_python, tmp_path):
    cache_dir = tmp_path / "cache"
    run_python(WRITE_STORE.format(path=str(cache_dir), outputs={"a": 1, "js": "object"}))
    node = attach(make(), cache_dir)
    node._module_statements, node._last_output = {"memory": "x"}, "from memory"
    assert node.module_statements == {"js": "__import__('json')"} and node.last_output == "from disk"
    assert node.captured == [TavrinCapturedModel(type="stream", name="stdout", text="disk\n")]
    assert node.non_module_outputs == {"a": 1, "js": "object"}
    assert node.outputs == {"js": "object", "a": 1}
    # Nothing read is kept: each access reads again.
    assert node.captured is not node.captured
    node._status = FAILED
    assert node.captured is None and node.exception_msg is None  # a failed component never reads its store
    node._captured = ["memory"]
    assert node.captured == ["memory"]


def test_an_empty_sub_store_answers_none(make, attach, run_python, tmp_path):
    cache_dir = tmp_path / "cache"
    run_python(WRITE_STORE.format(path=str(cache_dir), outputs={}))
    node = make()
    node.load_memory_cache(success(non_module_outputs={}))
    assert node.non_module_outputs == {}
    attach(node, cache_dir)
    assert node.non_module_outputs is None and node.outputs == {"js": json}
