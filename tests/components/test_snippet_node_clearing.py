import gc
import logging
import os
import subprocess
import sys
import textwrap
import time
import types

import pytest
from _disk_helpers import give_result

import tavrin_core.components.snippet_node as snippet_node
from tavrin_core.components.snippet_node import TavrinComponentSnippetNode
from tavrin_core.contrib import diskcache
from tavrin_core.misc import TavrinNodeState, TavrinSpillState

SUCCESSFUL = TavrinNodeState.SUCCESSFUL
LOGGER = "tavrin_core.components.snippet_node"
HERE = os.path.dirname(os.path.abspath(__file__))


def write_store(path, identifier="cid-1", outputs=None):
    """A complete store of the component `identifier` (as its writer leaves it)."""
    with diskcache.Cache(directory=str(path)) as store:
        for key, value in [
            ("status", TavrinSpillState.CACHED),
            ("identifier", identifier),
            ("code", "x = 1"),
            ("module_statements", {}),
            ("last_output", 1),
            ("captured", []),
            ("outputs_summary", None),
        ]:
            store.set(key=key, value=value)
    with diskcache.Cache(directory=os.path.join(str(path), "non_module_outputs")) as sub:
        for key, value in (outputs or {"a": 1, "big": b"x" * 100_000}).items():  # a value kept as a file too
            sub.set(key=key, value=value)


def contents(path):
    with diskcache.Cache(directory=str(path)) as store:
        main = {key: store.get(key) for key in store.iterkeys()}
    with diskcache.Cache(directory=os.path.join(str(path), "non_module_outputs")) as sub:
        return main, sorted(sub.iterkeys())


@pytest.fixture
def stored(make, attach, tmp_path):
    """A successful component with its disk cache written in tmp_path/cache."""
    write_store(tmp_path / "cache")
    node = attach(make(), tmp_path / "cache")
    node._module_statements, node._last_output = {}, 1
    return node


def test_diskcache_dir(make):
    node = make()
    assert node.diskcache_dir is None
    node._diskcache_dir = "/some/dir"
    assert node.diskcache_dir is None  # disk cache off, whatever is stored
    node.use_diskcache = True
    assert node.diskcache_dir == "/some/dir"
    node._diskcache_dir = 7
    with pytest.raises(TypeError, match="^Expected unicode, got int$"):
        node.diskcache_dir


def test_clear_memory_cache(stored):
    stored._spill_state = TavrinSpillState.UNCACHED
    stored._exception_msg = ["x"]
    stored._import_statements = ["kept"]
    assert stored.clear_memory_cache() is None
    assert [
        stored.module_statements,
        stored.non_module_outputs,
        stored.last_output,
        stored.captured,
        stored._exception_msg,
    ] == [None] * 5
    assert stored.status is SUCCESSFUL and stored._import_statements == ["kept"]


@pytest.mark.parametrize("switch_off", ["diskcache", "directory"])
def test_clear_diskcache_without_a_cache_changes_nothing(stored, tmp_path, switch_off):
    if switch_off == "diskcache":
        stored._metadata.diskcache = False
    else:
        stored._diskcache_dir = None
    stored._spill_state = TavrinSpillState.FAILED
    before = contents(tmp_path / "cache")
    stored.clear_diskcache(rmtree=True)
    assert stored._spill_state is TavrinSpillState.FAILED and contents(tmp_path / "cache") == before


def test_clear_cache_empties_both_stores_and_keeps_the_directory(stored, tmp_path):
    assert stored.clear_cache() is None
    # The identifier stays as the mark of whose store this is.
    assert contents(tmp_path / "cache") == ({"identifier": "cid-1"}, [])
    assert stored._spill_state is TavrinSpillState.UNCACHED and stored._last_output is None
    assert stored.status is SUCCESSFUL and stored.last_output is None and stored.outputs is None


def test_rmtree_removes_the_directory_and_keeps_its_name(stored, tmp_path):
    stored.clear_diskcache(rmtree=1)
    assert not (tmp_path / "cache").exists() and stored._diskcache_dir == str(tmp_path / "cache")
    assert stored._spill_state is TavrinSpillState.UNCACHED
    stored.clear_diskcache(rmtree=True)  # gone: nothing to clear, nothing made
    assert not (tmp_path / "cache").exists()


def test_a_rebuilt_component_sharing_the_directory_may_remove_it(stored, make, attach, tmp_path):
    rebuilt = attach(make(), tmp_path / "cache")
    stored.clear_cache()  # the original clears first: the store stays the identifier's
    rebuilt.clear_diskcache(rmtree=True)
    assert not (tmp_path / "cache").exists()


def foreign_dot(tmp_path):
    # A mistaken "." with the user's files in it.
    (tmp_path / "notes.txt").write_text("mine")
    os.chdir(tmp_path)
    return "."


def foreign_store(tmp_path):
    write_store(tmp_path / "other", identifier="cid-other")
    return str(tmp_path / "other")


def foreign_file(tmp_path):
    (tmp_path / "afile").write_text("mine")
    return str(tmp_path / "afile")


def foreign_record(tmp_path):
    # A crafted record: a store claiming nothing, over a tree of the user's.
    (tmp_path / "home" / "project").mkdir(parents=True)
    (tmp_path / "home" / "project" / "main.py").write_text("print()")
    with diskcache.Cache(directory=str(tmp_path / "home")) as store:
        store.set(key="status", value=TavrinSpillState.CACHED)
    return str(tmp_path / "home")


@pytest.mark.parametrize("where", [foreign_dot, foreign_store, foreign_file, foreign_record])
def test_a_directory_without_this_components_store_is_left_alone(make, tmp_path, monkeypatch, caplog, where):
    monkeypatch.chdir(tmp_path)
    path = where(tmp_path)
    before = sorted(str(p) for p in tmp_path.rglob("*"))
    stores = contents(tmp_path / "other") if where is foreign_store else None
    node = make()
    node.use_diskcache = True
    node._status, node._diskcache_dir, node._spill_state = SUCCESSFUL, path, TavrinSpillState.CACHED
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        node.clear_diskcache(rmtree=True)
        node.clear_cache()
    assert sorted(str(p) for p in tmp_path.rglob("*")) == before
    if stores is not None:
        assert contents(tmp_path / "other") == stores
    # A refused clear still stops the component answering from that directory.
    assert node._spill_state is TavrinSpillState.UNCACHED and node.last_output is None
    assert [r.levelname for r in caplog.records] == ["WARNING", "WARNING"]
    assert "does not hold this component's store" in caplog.records[0].getMessage()


def user_files(root):
    """The user's files below root: every path with its content."""
    return {str(p.relative_to(root)): p.read_text() for p in root.rglob("*") if p.is_file()}


def users_hex_folders(root):
    # Folders named like the store's value folders, holding the user's files.
    for month in range(1, 13):
        (root / f"{month:02d}").mkdir()
        (root / f"{month:02d}" / "report.csv").write_text(f"month {month}")
    (root / "ab" / "cd").mkdir(parents=True)
    (root / "ab" / "cd" / "notes.val").write_text("not a value file")


def users_notes(root):
    # write_diskcache(".") made the store in the working directory itself.
    (root / "notes.txt").write_text("mine")
    (root / "non_module_outputs").mkdir()
    (root / "non_module_outputs" / "keep.txt").write_text("also mine")


@pytest.mark.parametrize("users", [users_hex_folders, users_notes])
def test_removing_an_own_store_among_the_users_files_removes_the_store_alone(
    make, attach, tmp_path, monkeypatch, caplog, users
):
    monkeypatch.chdir(tmp_path)
    users(tmp_path)
    mine = user_files(tmp_path)
    write_store(tmp_path)  # with a value file in each store
    node = attach(make(), ".")
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        node.clear_diskcache(rmtree=True)
    assert user_files(tmp_path) == mine
    assert not (tmp_path / "cache.db").exists() and not (tmp_path / "non_module_outputs" / "cache.db").exists()
    assert "cleared but not removed" in caplog.records[0].getMessage()


def test_finaliser_leaves_the_users_files_in_its_directory(make, attach, tmp_path):
    data = tmp_path / "data2024"
    data.mkdir()
    users_hex_folders(data)
    mine = user_files(data)
    node = give_result(make())
    node.write_diskcache(str(data))
    del node
    gc.collect()
    assert user_files(data) == mine


def test_finaliser_removes_only_its_own_store(make, attach, tmp_path, caplog):
    write_store(tmp_path / "own")
    write_store(tmp_path / "other", identifier="cid-other")
    nodes = [attach(make(), tmp_path / "own"), attach(make(), tmp_path / "other")]
    nodes.append(nodes)  # a cycle: only the collector finalises them
    del nodes
    assert (tmp_path / "own").exists()
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        gc.collect()
    assert not (tmp_path / "own").exists()
    assert contents(tmp_path / "other")[0]["identifier"] == "cid-other"
    assert len(caplog.records) == 1, [r.getMessage() for r in caplog.records]


def test_finaliser_of_a_failed_construction_is_silent(shell, monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    for args in [(None, "n", "c"), ("i", "n", "c", None, shell, "extra")]:
        with pytest.raises(TypeError):
            TavrinComponentSnippetNode(*args)
        gc.collect()
    assert unraisable == []


def test_clear_waits_for_a_lock_held_by_another_process(stored, tmp_path):
    holder = subprocess.Popen(
        [
            sys.executable,
            "-c",
            textwrap.dedent(f"""
            import sys, time
            from tavrin_core.contrib import diskcache
            with diskcache.Cache(directory={str(tmp_path / "cache")!r}) as store:
                with diskcache.Lock(cache=store, key="lock:cid-1"):
                    print("locked", flush=True)
                    time.sleep(1.5)
        """),
        ],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert holder.stdout.readline() == "locked\n"
        start = time.monotonic()
        stored.clear_diskcache()
        waited = time.monotonic() - start
        assert holder.wait(timeout=30) == 0
    finally:
        holder.kill()
        holder.wait(timeout=30)
    assert waited > 0.5
    assert contents(tmp_path / "cache") == ({"identifier": "cid-1"}, [])


def test_a_directory_made_again_right_after_its_removal_is_not_reported_as_kept(stored, tmp_path, monkeypatch, caplog):
    cache = str(tmp_path / "cache")

    def rmdir(path):
        os.rmdir(path)
        if path == cache:
            os.mkdir(path)  # another process opened the store right after

    monkeypatch.setattr(snippet_node, "os", types.SimpleNamespace(**{**vars(os), "rmdir": rmdir}))
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        stored.clear_diskcache(rmtree=True)
    assert os.listdir(cache) == [] and caplog.records == []


WRITER = """
import sys
from IPython.core.interactiveshell import InteractiveShell
from _disk_helpers import give_result
from tavrin_core.components.snippet_node import TavrinComponentSnippetNode
node = give_result(TavrinComponentSnippetNode("cid-1", "comp", "x = 1", ipython_shell=InteractiveShell.instance()),
                   last_output="from the other process")
print("ready", flush=True)
sys.stdin.readline()
node.write_diskcache(sys.argv[1])
print(node._spill_state.name, flush=True)
node._metadata.diskcache = False
"""


@pytest.mark.timeout(120)
def test_no_process_opens_a_store_while_its_files_are_removed(stored, make, tmp_path, monkeypatch):
    # Another process writes the component's store just as this one removes its files: it waits until they
    # are gone and writes a new store, instead of writing into files that are unlinked under it.
    cache = str(tmp_path / "cache")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE, os.environ.get("PYTHONPATH", "")]))
    env.pop("PYTEST_CURRENT_TEST", None)
    writer = subprocess.Popen(
        [sys.executable, "-c", WRITER, cache], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env
    )
    removing = []

    def remove(path):
        if not removing:  # the first file of the store: the other process writes now
            removing.append(path)
            writer.stdin.write("go\n")
            writer.stdin.flush()
            time.sleep(1.5)
        os.remove(path)

    try:
        assert writer.stdout.readline() == "ready\n"
        monkeypatch.setattr(snippet_node, "os", types.SimpleNamespace(**{**vars(os), "remove": remove}))
        stored.clear_diskcache(rmtree=True)
        monkeypatch.undo()
        assert removing and writer.stdout.readline() == "CACHED\n"
        assert writer.wait(timeout=60) == 0
    finally:
        writer.kill()
        writer.wait(timeout=30)
    loader = make()
    loader.use_diskcache = True
    assert loader.load_diskcache(cache) is True and loader.last_output == "from the other process"
    loader.clear_diskcache(rmtree=True)
