import json
import os
import subprocess
import sys
import textwrap

import pytest

import tavrin_core.components.snippet_node as snippet_node
from tavrin_core.components.snippet_node import TavrinComponentSnippetNode
from tavrin_core.misc import TavrinNodeState, TavrinSpillState
from tavrin_core.misc.models import TavrinComponentMetadataModel, TavrinComponentRemoteConfigModel

INVALID, RUNNING, SUCCESSFUL, FAILED = (TavrinNodeState[n] for n in ("INVALID", "RUNNING", "SUCCESSFUL", "FAILED"))
PER_RUN = ("_import_statements", "_non_module_inputs_names", "_non_module_outputs_names", "_outputs_summary")
MEMORY = ("_module_statements", "_non_module_outputs", "_last_output", "_captured", "_exception_msg")


class TavrinComponentSpy(TavrinComponentSnippetNode):
    """Records the status at each clear, and each disk clear."""

    def __init__(self, *args, **kwargs):
        self.calls = []
        super().__init__(*args, **kwargs)

    def clear_cache(self):
        self.calls.append(("clear_cache", self._status))
        super().clear_cache()

    def clear_diskcache(self, rmtree=False):
        self.calls.append(("clear_diskcache", self._status))
        super().clear_diskcache(rmtree)


class MyStr(str):
    pass


def fill(node, status):
    node._status = status
    for attr in PER_RUN + MEMORY:
        setattr(node, attr, attr)
    node.calls.clear()


# ---------------------------------------------------------------------------
# Construction


def test_new_component(make, shell):
    a, b = make(), make("cid-2")
    assert list(vars(a)) == [
        "_id",
        "_name",
        "_cell_code",
        "_metadata",
        "_ipython_shell",
        "_status",
        "_parents",
        *MEMORY,
        "_diskcache_dir",
        "_diskcache_task",
        "_spill_state",
        *PER_RUN,
    ]
    assert (a.id, a.name, a.cell_code, a.status, a.parents) == ("cid-1", "comp", "x = 1", INVALID, [])
    assert a._ipython_shell is shell and a._spill_state is TavrinSpillState.UNCACHED
    assert a.component_type == "SnippetNode" and a.use_diskcache is False and a.remote_config is None
    assert a.metadata == b.metadata and a.metadata is not b.metadata
    record = TavrinComponentMetadataModel(componentType="Other")
    assert make(metadata=record).metadata is record


@pytest.mark.parametrize(
    "args, refused, given",
    [
        ((None, "n", "c"), "identifier", "NoneType"),
        (("i", MyStr("n"), "c"), "name", "MyStr"),
        (("i", "n", b"c"), "code", "bytes"),
        ((None, None, None), "identifier", "NoneType"),
    ],
)
def test_constructor_refuses_inexact_text(shell, args, refused, given):
    with pytest.raises(TypeError) as info:
        TavrinComponentSnippetNode(*args, ipython_shell=shell)
    assert str(info.value) == f"Argument '{refused}' has incorrect type (expected str, got {given})"


def test_metadata_and_shell_are_not_checked():
    node = TavrinComponentSnippetNode("i", "n", "c", metadata=42, ipython_shell="not a shell")
    assert (node.metadata, node._ipython_shell) == (42, "not a shell")


# ---------------------------------------------------------------------------
# Status state machine


@pytest.mark.parametrize(
    "before, after, clears, per_run_cleared",
    [
        (INVALID, INVALID, False, False),
        (RUNNING, RUNNING, False, False),
        (SUCCESSFUL, INVALID, True, True),
        (INVALID, RUNNING, False, True),
        (RUNNING, FAILED, False, True),
        (FAILED, SUCCESSFUL, False, False),
        (RUNNING, SUCCESSFUL, False, False),
    ],
)
def test_status_setter(make, before, after, clears, per_run_cleared):
    node = make(cls=TavrinComponentSpy)
    fill(node, before)
    node.status = after
    assert node.status is after
    # clear_cache runs while the old status is still stored
    assert node.calls == ([("clear_cache", before), ("clear_diskcache", before)] if clears else [])
    assert all((getattr(node, a) is None) == per_run_cleared for a in PER_RUN)
    assert all((getattr(node, a) is None) == clears for a in MEMORY)


def test_failing_clear_leaves_the_status_and_run_names(make):
    node = make(cls=TavrinComponentSpy)
    fill(node, SUCCESSFUL)

    def boom():
        raise OSError("disk")

    node.clear_cache = boom
    with pytest.raises(OSError):
        node.status = INVALID
    assert node.status is SUCCESSFUL and all(getattr(node, a) == a for a in PER_RUN)


def test_code_setter(make):
    node = make(cls=TavrinComponentSpy)
    fill(node, SUCCESSFUL)
    node.cell_code = "x = 1"
    assert node.status is SUCCESSFUL and node.calls == []
    node.cell_code = "x = 2"
    assert node.cell_code == "x = 2" and node.status is INVALID and node.calls[0] == ("clear_cache", SUCCESSFUL)
    with pytest.raises(TypeError, match="^Argument 'new_cell_code' has incorrect type \\(expected str, got MyStr\\)$"):
        node.cell_code = MyStr("y")
    node.name = "renamed"
    assert node.name == "renamed" and node.status is INVALID
    with pytest.raises(TypeError, match="^Argument 'new_name' has incorrect type \\(expected str, got NoneType\\)$"):
        node.name = None


def test_parents(make):
    node = make(cls=TavrinComponentSpy)
    fill(node, SUCCESSFUL)
    assert node.add_parent("p1", "one") is None
    assert node.status is INVALID and node.calls[0] == ("clear_cache", SUCCESSFUL)
    node.add_parent("p2", "two")
    fill(node, SUCCESSFUL)
    node.add_parent("p1", "renamed")  # a known parent keeps its place and the status
    assert node.parents == [{"id": "p1", "name": "renamed"}, {"id": "p2", "name": "two"}]
    assert node.parents is not node.parents and node.status is SUCCESSFUL
    assert node.remove_parent("nobody") is False and node.status is SUCCESSFUL
    assert node.remove_parent("p1") is True
    assert node.status is INVALID and node.parents == [{"id": "p2", "name": "two"}]
    for call, refused in [
        (lambda: node.add_parent(1, "x"), "identifier"),
        (lambda: node.add_parent("x", None), "name"),
        (lambda: node.remove_parent(MyStr("p2")), "identifier"),
    ]:
        with pytest.raises(TypeError, match=f"^Argument '{refused}' has incorrect type"):
            call()
    assert node.parents == [{"id": "p2", "name": "two"}]


def test_a_failing_invalidation_leaves_the_parents(make):
    node = make(cls=TavrinComponentSpy)
    node.add_parent("p1", "one")
    node._status = SUCCESSFUL
    node.clear_cache = lambda: 1 / 0
    with pytest.raises(ZeroDivisionError):
        node.add_parent("p2", "two")
    with pytest.raises(ZeroDivisionError):
        node.remove_parent("p1")
    assert node.parents == [{"id": "p1", "name": "one"}]


# ---------------------------------------------------------------------------
# Settings


def test_metadata_setter(make):
    remote = TavrinComponentRemoteConfigModel(backend="redis://b", broker="redis://k")
    node = make(
        cls=TavrinComponentSpy,
        metadata=TavrinComponentMetadataModel(componentType="SnippetNode", remoteExecution=remote),
    )
    stored = node.metadata
    node.metadata = TavrinComponentMetadataModel(componentType="SnippetNode", remoteExecution=remote)
    assert node.metadata is stored  # equal: unchanged
    node.metadata = None
    assert node.metadata.componentType is None and node.metadata.remoteExecution is remote
    given = TavrinComponentMetadataModel(componentType="Other", diskcache=True)
    node._status = SUCCESSFUL
    node.calls.clear()
    node.metadata = given
    assert node.metadata is given and given.remoteExecution is remote  # the caller's record takes them
    assert node.status is SUCCESSFUL and node.calls == []


def test_use_diskcache_switch(make):
    node = make(cls=TavrinComponentSpy)
    node.use_diskcache = False
    assert node.calls == []
    node.use_diskcache = True
    assert node.use_diskcache is True and node.calls == []
    node.use_diskcache = True
    node.use_diskcache = 0
    assert node.metadata.diskcache == 0 and node.calls == [("clear_diskcache", INVALID)]
    node.use_diskcache = True
    node.calls.clear()
    node.use_diskcache = None
    assert node.metadata.diskcache is None and node.calls == [("clear_diskcache", INVALID)]


@pytest.mark.parametrize("off", [None, 0, ""])
def test_remote_config_switch(make, off):
    remote = TavrinComponentRemoteConfigModel(backend="redis://b", broker="redis://k")
    node = make()
    node.remote_config = remote
    assert node.remote_config is remote and node.metadata.remoteExecution is remote
    node.remote_config = TavrinComponentRemoteConfigModel(backend="redis://b", broker="redis://k")
    assert node.remote_config is remote  # equal: unchanged
    node.remote_config = off
    assert node.remote_config is None and node.status is INVALID


def test_last_expr_is_computed_on_every_read(make, monkeypatch):
    node = make(code="  x = 1\n  x + 1\n")
    assert node.last_expr == "x + 1"
    node.cell_code = "y = 2"
    assert node.last_expr is None
    monkeypatch.setattr(snippet_node, "parse_last_expr_from_code", lambda code: (code.upper(), None))
    assert node.last_expr == "Y = 2"
    monkeypatch.setattr(snippet_node, "parse_last_expr_from_code", lambda code: (1, None))
    with pytest.raises(TypeError, match="^Expected unicode, got int$"):
        node.last_expr
    monkeypatch.setattr(snippet_node, "parse_last_expr_from_code", lambda code: ("a", "b", "c"))
    with pytest.raises(ValueError):
        node.last_expr


@pytest.mark.parametrize("prop, attr", [("id", "_id"), ("name", "_name"), ("cell_code", "_cell_code")])
def test_text_getters_check_their_value(make, prop, attr):
    node = make()
    setattr(node, attr, None)
    assert getattr(node, prop) is None
    setattr(node, attr, b"x")
    with pytest.raises(TypeError, match="^Expected unicode, got bytes$"):
        getattr(node, prop)


# ---------------------------------------------------------------------------
# In their own interpreters


def run_script(tmp_path, code, *flags, argv=()):
    script = tmp_path / "script.py"
    script.write_text(textwrap.dedent(code))
    env = {k: v for k, v in os.environ.items() if k != "PYTEST_CURRENT_TEST"}
    env.update(JUPYTER_RUNTIME_DIR=str(tmp_path / "jupyter-runtime"), IPYTHONDIR=str(tmp_path / "ipython"))
    proc = subprocess.run(
        [sys.executable, *flags, str(script), *argv],
        cwd=tmp_path,
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")[-4000:]
    return json.loads((tmp_path / "result.json").read_text())


def test_components_without_a_shell_share_one_engine_host(tmp_path):
    # A host command line of someone else's flags (celery's, pytest's) is not the kernel application's.
    result = run_script(
        tmp_path,
        """
        import json, os, sys, threading
        from IPython.core.interactiveshell import InteractiveShell
        from tavrin_core.components.snippet_node import TavrinComponentSnippetNode
        from tavrin_core.ipython import TavrinIPEngineHost

        calls = []
        initialize = TavrinIPEngineHost.initialize
        def counting(self, *args, **kwargs):
            calls.append([list(args), kwargs])
            return initialize(self, *args, **kwargs)
        TavrinIPEngineHost.initialize = counting

        def resources():
            sockets = 0
            for fd in os.listdir("/proc/self/fd"):
                try:
                    sockets += os.readlink("/proc/self/fd/" + fd).startswith("socket:")
                except OSError:  # the listing's own descriptor
                    pass
            return sorted(t.name for t in threading.enumerate()), sockets

        first = TavrinComponentSnippetNode("a", "a", "x = 1")
        own_streams = sys.stdout is sys.__stdout__ and sys.stderr is sys.__stderr__
        before = resources()
        second = TavrinComponentSnippetNode("b", "b", "x = 1")
        # a process whose shell singleton was dropped still reuses its kernel application
        InteractiveShell.clear_instance()
        third = TavrinComponentSnippetNode("c", "c", "x = 1")
        shell = TavrinIPEngineHost.instance().shell
        with open("result.json", "w") as f:
            json.dump({
                "calls": calls, "own_streams": own_streams, "same_resources": before == resources(),
                "same_shell": first._ipython_shell is second._ipython_shell is third._ipython_shell is shell,
                "runs": first._ipython_shell.run_cell("1 + 1").result,
            }, f)
    """,
        argv=["--pool=prefork", "-c", "2", "-x", "--Kernel.bogus"],
    )
    assert result == {
        "calls": [[[], {"argv": []}]],
        "own_streams": True,
        "same_resources": True,
        "same_shell": True,
        "runs": 2,
    }


@pytest.mark.parametrize("flags, checked", [((), True), (("-O",), False)])
def test_assertions_only_while_enabled(tmp_path, flags, checked):
    result = run_script(
        tmp_path,
        """
        import json
        from IPython.core.interactiveshell import InteractiveShell
        from tavrin_core.components.snippet_node import TavrinComponentSnippetNode
        from tavrin_core.misc import TavrinSpillState

        shell = InteractiveShell.instance()

        class PipelineNode(TavrinComponentSnippetNode):
            pass

        class TavrinComponentOther(TavrinComponentSnippetNode):
            pass

        def attempt(f):
            try:
                f()
                return None
            except AssertionError as e:
                return str(e)

        node = TavrinComponentOther("i", "n", "c", ipython_shell=shell)
        def bad_status():
            node.status = TavrinSpillState.CACHED
        with open("result.json", "w") as f:
            json.dump({"class": attempt(lambda: PipelineNode("i", "n", "c", ipython_shell=shell)),
                       "status": attempt(bad_status), "stored": str(node.status)}, f)
    """,
        *flags,
    )
    if checked:
        assert result == {
            "class": "Class name must start with 'TavrinComponent'.",
            "status": "TavrinSpillState.CACHED is not a valid component status.",
            "stored": "TavrinNodeState.INVALID",
        }
    else:
        assert result == {"class": None, "status": None, "stored": "TavrinSpillState.CACHED"}
