"""The component's disk cache: the writer (in the caller's thread and forked), loading, joining, cancelling,
and what no interleaving, interrupt or kill may leave behind."""

import contextlib
import errno
import gc
import json
import multiprocessing
import os
import pathlib
import pickle
import random
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest
from _disk_helpers import (
    MISSING,
    Interrupting,
    Slow,
    Unpicklable,
    captured,
    contents,
    give_result,
    lock_tag,
    status_of,
    summary,
    wait_for,
)

import tavrin_core.components.snippet_node as snippet_node
from tavrin_core.contrib import diskcache
from tavrin_core.misc import TavrinNodeState, TavrinSpillState
from tavrin_core.misc.models import TavrinComponentOutputsSummaryModel

UNCACHED, UPDATING, CACHED, FAILED = (TavrinSpillState[n] for n in ("UNCACHED", "UPDATING", "CACHED", "FAILED"))
SUCCESSFUL = TavrinNodeState.SUCCESSFUL
MESSAGE = (
    "Error: The cache can't be written to disk because there are non-serializable objects in the component "
    "'comp'. Remove those objects from the component and try again."
)
COMPLETE = {
    "status": CACHED,
    "identifier": "cid-1",
    "code": "x = 1",
    "module_statements": {"json": "__import__('json')"},
    "last_output": 42,
    "captured": captured(),
    "outputs_summary": summary(),
}
HERE = os.path.dirname(os.path.abspath(__file__))


class MyStr(str):
    pass


@pytest.fixture
def node(make):
    return give_result(make())


@pytest.fixture
def cache(tmp_path):
    return str(tmp_path / "cache")


@pytest.fixture
def marker(tmp_path):
    return tmp_path / "pickling-started"


def closed(process):
    """Whether join or cancel has ended and closed the writer's handle."""
    try:
        process.is_alive()
    except ValueError:
        return True
    return False


def other_process(tmp_path, body):
    """A fresh interpreter with a component "cid-1" of its own (`node`, on a plain shell) that runs `body`."""
    code = textwrap.dedent("""
        import os, sys, time
        from IPython.core.interactiveshell import InteractiveShell
        from tavrin_core.components.snippet_node import TavrinComponentSnippetNode
        from tavrin_core.misc import TavrinNodeState, TavrinSpillState
        from _disk_helpers import Slow, give_result
        node = TavrinComponentSnippetNode("cid-1", "comp", "x = 1", ipython_shell=InteractiveShell.instance())
    """) + textwrap.dedent(body)
    env = dict(
        os.environ,
        PYTHONPATH=os.pathsep.join([HERE, os.environ.get("PYTHONPATH", "")]),
        JUPYTER_RUNTIME_DIR=str(tmp_path / "jupyter-runtime"),
        IPYTHONDIR=str(tmp_path / "ipython"),
    )
    env.pop("PYTEST_CURRENT_TEST", None)
    return subprocess.Popen(
        [sys.executable, "-c", code],
        cwd=tmp_path,
        env=env,
        text=True,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )


def finish(proc, timeout=60):
    out, err = proc.communicate(timeout=timeout)
    assert proc.returncode == 0, err[-3000:]
    return out


# ---------------------------------------------------------------------------
# Writing


@pytest.mark.parametrize("no_outputs", [False, True])
def test_a_synchronous_write_fills_both_stores(node, cache, capsys, no_outputs):
    if no_outputs:
        node._non_module_outputs = None
    assert node.write_diskcache(cache) is None
    main, sub = contents(cache)
    assert main == COMPLETE and main["status"] is CACHED
    assert sub == ([] if no_outputs else ["a", "b"])
    assert (node._spill_state, node.diskcache_dir, node._diskcache_task) == (CACHED, cache, None)
    assert capsys.readouterr().err == ""
    node.clear_memory_cache()  # from now on the properties read the disk
    assert node.last_output == 42 and node.non_module_outputs == (None if no_outputs else {"a": 1, "b": [1, 2]})


@pytest.mark.parametrize("setup", ["disk off", "INVALID", "RUNNING", "FAILED"])
def test_nothing_is_written_without_the_disk_cache_or_a_success(node, cache, setup):
    if setup == "disk off":
        node._metadata.diskcache = False
    else:
        node._status = TavrinNodeState[setup]
    for async_true in (False, True):
        assert node.write_diskcache(cache, async_true) is None
    assert not os.path.exists(cache)
    assert (node._diskcache_dir, node._spill_state, node._diskcache_task) == (None, UNCACHED, None)


@pytest.mark.parametrize(
    "call",
    [
        lambda node, value: node.write_diskcache(value),
        lambda node, value: node.write_diskcache(cache_dir=value, async_true=True),
        lambda node, value: node._write_diskcache(cache_dir=value),
        lambda node, value: node.load_diskcache(value),
    ],
    ids=["write", "write async", "writer", "load"],
)
@pytest.mark.parametrize("value, given", [(None, "NoneType"), (MyStr("dir"), "MyStr")])
def test_cache_dir_must_be_exact_text(make, call, value, given):
    node = make()  # disk cache off: refused all the same
    with pytest.raises(TypeError) as info:
        call(node, value)
    assert str(info.value) == f"Argument 'cache_dir' has incorrect type (expected str, got {given})"


def test_a_last_output_that_cannot_be_pickled_is_stored_as_none(make, cache):
    node = give_result(make(), last_output=Unpicklable())
    node.write_diskcache(cache)
    main, _ = contents(cache)
    assert main == {**COMPLETE, "last_output": None} and node._spill_state is CACHED


@pytest.mark.parametrize(
    "bad, written",
    [
        (Unpicklable(), ["a", "c"]),  # a pickling error: skipped, the walk goes on
        (threading.Lock(), ["a"]),  # a TypeError of pickle itself ends the walk
    ],
    ids=["pickling error", "type error"],
)
def test_outputs_that_cannot_be_pickled_fail_the_write(make, cache, capsys, bad, written):
    node = give_result(make(), outputs={"a": 1, "bad": bad, "c": 3})
    with pytest.raises(TypeError):
        node.write_diskcache(cache)
    # The store keeps the identifier that marks it as the component's own.
    assert contents(cache) == ({"status": FAILED, "_error_msg": MESSAGE, "identifier": "cid-1"}, written)
    assert node._spill_state is FAILED and capsys.readouterr().err == MESSAGE


def test_an_interrupted_write_leaves_failed_without_a_message(make, cache, capsys):
    node = give_result(make(), outputs={"a": 1, "i": Interrupting()})
    with pytest.raises(KeyboardInterrupt):
        node.write_diskcache(cache)
    assert contents(cache)[0] == {"status": FAILED, "identifier": "cid-1"}
    assert node._spill_state is FAILED and capsys.readouterr().err == ""


def test_every_status_is_written_under_the_lock(node, cache, monkeypatch):
    # In particular the final CACHED: no clear or other writer can come between the content and it.
    writes = []

    class Recording(diskcache.Cache):
        def set(self, key, value, *args, **kwargs):
            if key == "status":
                writes.append((value, "lock:cid-1" in self))
            return super().set(key, value, *args, **kwargs)

    monkeypatch.setattr(snippet_node, "diskcache", types.SimpleNamespace(**{**vars(diskcache), "Cache": Recording}))
    node.write_diskcache(cache)
    node._non_module_outputs = {"f": Unpicklable()}
    with pytest.raises(TypeError):
        node.write_diskcache(cache)
    assert writes == [(UPDATING, True), (CACHED, True), (UPDATING, True), (FAILED, True)]
    assert lock_tag(cache) is MISSING


# ---------------------------------------------------------------------------
# The forked writer: start, join, cancel


def test_an_asynchronous_write_answers_its_writer_and_is_joined(node, cache):
    process = node.write_diskcache(cache, async_true=True)
    assert process.name == "TavrinComponentSnippetNode-cid-1-diskcache" and node._diskcache_task is process
    assert node._spill_state is UPDATING
    assert node.join_diskcache_task() is None
    assert closed(process) and node._diskcache_task is None and node._spill_state is CACHED
    assert contents(cache) == (COMPLETE, ["a", "b"])
    node.join_diskcache_task()  # no writer: nothing happens, also to the state
    node.cancel_diskcache_task()
    assert node._spill_state is CACHED


@pytest.fixture
def usual_umask():
    old = os.umask(0o022)
    yield
    os.umask(old)


@pytest.mark.parametrize("folder", ["made by the write", "made before"])
@pytest.mark.parametrize("async_true", [False, True])
def test_a_store_is_readable_by_its_owner_only(make, tmp_path, usual_umask, folder, async_true):
    # Its values are pickled data: under the usual umask every local user could read them.
    cache = tmp_path / "cache"
    if folder == "made before":
        cache.mkdir()  # the user's folder keeps the mode it was given
    node = give_result(make(), outputs={"small": 1, "large": b"x" * 100_000})  # the large one in a file of its own
    node.write_diskcache(str(cache), async_true)
    node.join_diskcache_task()
    with diskcache.Cache(directory=str(cache)) as store:  # open: its write-ahead log is there too
        assert store.get("status") is CACHED
        paths = [path for path in cache.rglob("*")] + ([cache] if folder == "made by the write" else [])
        assert {path.name for path in paths} >= {"cache.db", "cache.db-wal", "non_module_outputs"}
        assert any(path.suffix == ".val" for path in paths)
        readable = {str(path.relative_to(cache)): oct(path.stat().st_mode & 0o777) for path in paths}
        assert {name: mode for name, mode in readable.items() if int(mode, 8) & 0o077} == {}


def finished(node, cache):
    wait_for(lambda: not node._diskcache_task.is_alive(), what="end of the writer")


def cleared_meanwhile(node, cache):
    finished(node, cache)
    with diskcache.Cache(directory=cache) as store:
        store.clear()


@pytest.mark.parametrize(
    "outputs, meanwhile, joined, cancelled, message",
    [
        ({"a": 1}, finished, CACHED, CACHED, False),
        ({"a": 1, "f": Unpicklable()}, finished, FAILED, FAILED, True),  # only the join shows the message
        ({"a": 1, "i": Interrupting()}, finished, FAILED, FAILED, False),
        ({"a": 1}, cleared_meanwhile, UNCACHED, FAILED, False),
    ],
    ids=["written", "unpicklable", "interrupted", "cleared"],
)
@pytest.mark.parametrize("end", ["join_diskcache_task", "cancel_diskcache_task"])
def test_join_and_cancel_take_the_stored_outcome(
    make, cache, capsys, outputs, meanwhile, joined, cancelled, message, end
):
    node = give_result(make(), outputs=outputs)
    node.write_diskcache(cache, True)
    meanwhile(node, cache)
    getattr(node, end)()
    assert node._spill_state is (joined if end == "join_diskcache_task" else cancelled)
    assert capsys.readouterr().err == (MESSAGE if message and end == "join_diskcache_task" else "")


class FakeMultiprocessing:
    """multiprocessing whose fork context makes writers that fail to start."""

    def __init__(self, error):
        self.error, self.processes = error, []

    def get_context(self, method):
        assert method == "fork"
        return self

    def Process(self, **kwargs):
        fake = self

        class Unstartable:
            closed = False

            def start(self):
                raise fake.error("cannot start")

            def close(self):
                self.closed = True

        process = Unstartable()
        process.kwargs = kwargs
        self.processes.append(process)
        return process


@pytest.mark.parametrize("error", [TypeError, pickle.PicklingError, pickle.PickleError])
def test_a_writer_that_cannot_start_is_recorded_as_failed(node, cache, capsys, monkeypatch, error):
    fake = FakeMultiprocessing(error)
    monkeypatch.setattr(snippet_node, "multiprocessing", fake)
    assert node.write_diskcache(cache, True) is None
    [process] = fake.processes
    assert process.kwargs == {
        "name": "TavrinComponentSnippetNode-cid-1-diskcache",
        "target": node._write_diskcache,
        "args": (cache,),
    }
    assert process.closed and node._diskcache_task is None and node._spill_state is FAILED
    assert contents(cache)[0] == {"status": FAILED, "_error_msg": MESSAGE, "identifier": "cid-1"}
    assert capsys.readouterr().err == MESSAGE and lock_tag(cache) is MISSING


def test_other_start_errors_propagate_and_leave_no_write_under_way(node, cache, monkeypatch):
    fake = FakeMultiprocessing(OSError)
    monkeypatch.setattr(snippet_node, "multiprocessing", fake)
    with pytest.raises(OSError):
        node.write_diskcache(cache, True)
    assert node._diskcache_task is None and node._spill_state is FAILED and fake.processes[0].closed
    monkeypatch.undo()
    node.write_diskcache(cache, True)
    node.join_diskcache_task()
    assert node._spill_state is CACHED


# ---------------------------------------------------------------------------
# One writer at a time: clearing and a new write end an earlier writer first


@pytest.mark.parametrize("second_async", [False, True])
def test_a_new_write_first_joins_the_earlier_writer(node, cache, marker, second_async):
    node._non_module_outputs = {"a": 1, "s": Slow(marker, 1)}
    first = node.write_diskcache(cache, True)
    wait_for(marker.exists)
    node.write_diskcache(cache, second_async)
    assert closed(first)  # joined (and closed) before the new write began
    node.join_diskcache_task()
    assert node._spill_state is CACHED and contents(cache) == (COMPLETE, ["a", "s"])


@pytest.mark.parametrize(
    "clear, cancels",
    [
        (lambda node: node.clear_cache(), False),
        (lambda node: node.clear_diskcache(), False),
        (lambda node: setattr(node, "status", TavrinNodeState.INVALID), True),
        (lambda node: setattr(node, "use_diskcache", False), True),
    ],
    ids=["clear_cache", "clear_diskcache", "invalidated", "switched off"],
)
def test_clearing_ends_the_writer_first(node, cache, marker, clear, cancels):
    node._non_module_outputs = {"a": 1, "s": Slow(marker, 60 if cancels else 1)}
    process = node.write_diskcache(cache, True)
    wait_for(marker.exists)
    start = time.monotonic()
    clear(node)
    took = time.monotonic() - start
    assert closed(process) and node._diskcache_task is None
    assert contents(cache) == ({"identifier": "cid-1"}, []) and node._spill_state is UNCACHED
    assert took < 20 if cancels else took > 0.3  # cancelled at once; joined: the write went on


def test_a_clear_from_another_process_during_a_write_leaves_no_cached_store(node, cache, marker, tmp_path):
    clearer = other_process(
        tmp_path,
        f"""
        node.use_diskcache = True
        node._status, node._diskcache_dir = TavrinNodeState.SUCCESSFUL, {cache!r}
        print("ready", flush=True)
        sys.stdin.readline()
        node.clear_diskcache()  # empties the sub-store now, the main store once the writer lets go
    """,
    )
    assert clearer.stdout.readline() == "ready\n"
    node._non_module_outputs = {"a": 1, "s": Slow(marker, 1)}
    node.write_diskcache(cache, True)
    wait_for(marker.exists)
    clearer.stdin.write("go\n")
    clearer.stdin.flush()
    finish(clearer)
    node.join_diskcache_task()
    main, _ = contents(cache)
    assert "status" not in main and node._spill_state is UNCACHED
    assert node.load_diskcache(cache) is False


# ---------------------------------------------------------------------------
# Killed writers and dead lock holders


@pytest.mark.timeout(120)  # a lock nobody releases would spin for ever
@pytest.mark.parametrize("point", ["_last_output", "_non_module_outputs", "_captured", "_outputs_summary"])
def test_a_writer_killed_mid_write_leaves_no_cached_store_nor_its_lock(node, cache, marker, point):
    node.write_diskcache(cache)  # a complete earlier write of the same component
    saved = getattr(node, point)
    slow = Slow(marker, 60)
    setattr(node, point, {"a": 1, "s": slow} if point == "_non_module_outputs" else slow)
    process = node.write_diskcache(cache, True)
    wait_for(marker.exists)
    os.kill(process.pid, signal.SIGKILL)
    wait_for(lambda: not process.is_alive(), what="end of the writer")
    # UPDATING, and the lock row that the dead writer tagged with its process id
    assert status_of(cache) is UPDATING and lock_tag(cache).split(":")[-2] == str(process.pid)

    node.join_diskcache_task()
    assert node._spill_state is FAILED and status_of(cache) is FAILED and lock_tag(cache) is MISSING
    setattr(node, point, saved)
    start = time.monotonic()
    node.write_diskcache(cache)
    assert time.monotonic() - start < 10 and node._spill_state is CACHED and contents(cache)[0] == COMPLETE


@pytest.mark.timeout(120)  # a lock nobody releases would spin for ever
def test_a_killed_writer_not_yet_joined_never_blocks_another_process(node, cache, marker, tmp_path):
    node._non_module_outputs = {"s": Slow(marker, 60)}
    process = node.write_diskcache(cache, True)
    wait_for(marker.exists)
    os.kill(process.pid, signal.SIGKILL)  # left a zombie: this process does not reap it yet
    clearer = other_process(
        tmp_path,
        f"""
        node.use_diskcache = True
        node._status, node._diskcache_dir = TavrinNodeState.SUCCESSFUL, {cache!r}
        node.clear_diskcache()
    """,
    )
    finish(clearer)
    assert contents(cache) == ({"identifier": "cid-1"}, [])
    node.join_diskcache_task()
    assert node._spill_state is UNCACHED


@pytest.mark.timeout(120)  # a lock nobody releases would spin for ever
def test_a_lock_left_by_a_killed_process_is_taken_over(node, cache, marker, tmp_path, caplog):
    writer = other_process(
        tmp_path,
        f"""
        give_result(node, outputs={{"s": Slow({str(marker)!r}, 60)}})
        node.write_diskcache({cache!r})
    """,
    )
    wait_for(marker.exists, timeout=60)
    writer.kill()
    writer.communicate(timeout=30)
    assert lock_tag(cache) is not MISSING and status_of(cache) is UPDATING
    start = time.monotonic()
    node.write_diskcache(cache)
    # nor is anything of the abandoned write left beside the new one
    assert time.monotonic() - start < 10 and contents(cache) == (COMPLETE, ["a", "b"])
    assert "no longer exists" in caplog.text


# ---------------------------------------------------------------------------
# Cancelling really interrupts the writer


@pytest.fixture(params=["default", "ignored"])
def parent_sigint(request):
    """The parent's SIGINT handler during the test: a kernel (and a worker kernel application) ignores SIGINT
    outside its cells."""
    saved = signal.getsignal(signal.SIGINT)
    if request.param == "ignored":
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    yield signal.getsignal(signal.SIGINT)
    signal.signal(signal.SIGINT, saved)


@pytest.mark.parametrize("when", ["mid-write", "at once"])
def test_cancel_interrupts_the_writer(node, cache, marker, capsys, parent_sigint, when):
    node._non_module_outputs = {"a": 1, "s": Slow(marker, 60)}
    process = node.write_diskcache(cache, True)
    if when == "mid-write":
        wait_for(marker.exists)
    start = time.monotonic()
    node.cancel_diskcache_task()
    assert time.monotonic() - start < 20 and closed(process)
    assert node._spill_state is FAILED and status_of(cache) is FAILED and lock_tag(cache) is MISSING
    assert capsys.readouterr().err == ""
    # the parent's own handling is as it was
    assert signal.getsignal(signal.SIGINT) == parent_sigint and signal.pthread_sigmask(signal.SIG_BLOCK, []) == set()


# ---------------------------------------------------------------------------
# Loading


@pytest.fixture
def loader(make):
    node = make()
    node.use_diskcache = True
    return node


def refuse_disk_off(loader, cache, tmp_path):
    loader._metadata.diskcache = False
    return cache


def refuse_missing(loader, cache, tmp_path):
    return str(tmp_path / "nowhere")


def refuse_file(loader, cache, tmp_path):
    (tmp_path / "afile").write_text("x")
    return str(tmp_path / "afile")


def stored(key, value):
    def spoil(loader, cache, tmp_path):
        with diskcache.Cache(directory=cache) as store:
            if value is MISSING:
                store.delete(key)
            else:
                store.set(key=key, value=value)
        return cache

    spoil.__name__ = f"{key}={value}"
    return spoil


def changed_code(loader, cache, tmp_path):
    loader._cell_code = "x = 2"
    return cache


@pytest.mark.parametrize(
    "spoil",
    [
        refuse_disk_off,
        refuse_missing,
        refuse_file,
        stored("status", UPDATING),
        stored("status", FAILED),
        stored("status", MISSING),
        stored("identifier", "cid-other"),
        stored("identifier", MISSING),
        changed_code,
    ],
    ids=lambda f: f.__name__,
)
def test_load_refuses_what_is_not_this_components_complete_store(node, loader, cache, tmp_path, spoil):
    node.write_diskcache(cache)
    path = spoil(loader, cache, tmp_path)
    before = dict(vars(loader))
    assert loader.load_diskcache(path) is False
    assert vars(loader) == before


@pytest.fixture
def clean_namespace(shell):
    yield shell.user_ns
    for name in ("json", "a", "b"):
        shell.user_ns.pop(name, None)


def test_load_attaches_a_complete_store(node, loader, cache, clean_namespace):
    node.write_diskcache(cache)
    assert loader.load_diskcache(cache_dir=cache) is True
    assert (loader.status, loader.spill_state, loader.diskcache_dir) == (SUCCESSFUL, CACHED, cache)
    assert loader._non_module_outputs_names == ["a", "b"] and loader._outputs_summary == summary()
    assert [loader._module_statements, loader._non_module_outputs, loader._last_output, loader._captured] == [None] * 4
    assert (clean_namespace["json"], clean_namespace["a"], clean_namespace["b"]) == (json, 1, [1, 2])
    assert loader.outputs == {"json": json, "a": 1, "b": [1, 2]}
    assert (loader.last_output, loader.captured) == (42, captured())


def test_load_without_a_shell_or_a_summary(node, loader, cache, clean_namespace):
    node.write_diskcache(cache)
    with diskcache.Cache(directory=cache) as store:
        store.delete("outputs_summary")
    loader._ipython_shell = None
    assert loader.load_diskcache(cache) is True
    assert "a" not in clean_namespace
    assert loader._outputs_summary == TavrinComponentOutputsSummaryModel()


def test_load_checks_the_stored_texts(node, loader, cache):
    node.write_diskcache(cache)
    with diskcache.Cache(directory=cache) as store:
        store.set(key="code", value=b"x = 1")
    before = dict(vars(loader))
    with pytest.raises(TypeError, match="^Expected unicode, got bytes$"):
        loader.load_diskcache(cache)
    assert vars(loader) == before


# ---------------------------------------------------------------------------
# Forking a writer while another thread is inside SQLite


def dead_pid():
    proc = subprocess.Popen(["true"])
    proc.wait(timeout=30)
    return proc.pid


def busy_component(make, tmp_path, stop, started):
    # Another component of this process writing and clearing its own store.
    other = give_result(make(identifier="busy"))
    path = str(tmp_path / "busy")
    started.set()
    while not stop.is_set():
        other.write_diskcache(path)
        other.clear_diskcache()


def busy_history_writer(shell, tmp_path, stop, started):
    # Writes the way the shell's history writer does: under its two locks (it connects once, at its start).
    import sqlite3

    manager = shell.history_manager
    with sqlite3.connect(str(tmp_path / "history.sqlite"), check_same_thread=False) as conn:
        conn.execute("CREATE TABLE IF NOT EXISTS history (line TEXT)")
        started.set()
        while not stop.is_set():
            with manager.db_input_cache_lock:
                conn.executemany("INSERT INTO history VALUES (?)", [("x" * 200,)] * 50)
                conn.commit()


def busy_user_database(tmp_path, stop, started):
    # A user's own SQLite, which nothing of the package's can hold back: SQLite's process-wide mutexes are held
    # across the writer's fork, so the writer never starts with one of them locked.
    import sqlite3

    with sqlite3.connect(str(tmp_path / "user.sqlite"), check_same_thread=False) as conn:
        conn.execute("CREATE TABLE IF NOT EXISTS t (v TEXT)")
        started.set()
        while not stop.is_set():
            conn.executemany("INSERT INTO t VALUES (?)", [("y" * 200,)] * 50)
            conn.commit()


@pytest.mark.timeout(300)
@pytest.mark.parametrize("busy", ["component", "history writer", "user database"])
def test_an_asynchronous_write_never_hangs_on_another_threads_sqlite(make, shell, tmp_path, monkeypatch, busy):
    monkeypatch.setattr(snippet_node, "_WRITER_START_TIMEOUT", 3.0)
    stop, started = threading.Event(), threading.Event()
    body = {
        "component": lambda: busy_component(make, tmp_path, stop, started),
        "history writer": lambda: busy_history_writer(shell, tmp_path, stop, started),
        "user database": lambda: busy_user_database(tmp_path, stop, started),
    }[busy]
    thread = threading.Thread(target=body, daemon=True)
    thread.start()
    assert started.wait(30)
    outcomes = []
    try:
        for i in range(12):
            node = give_result(make(identifier=f"w{i}"))
            node.write_diskcache(str(tmp_path / f"w{i}"), True)
            start = time.monotonic()
            node.join_diskcache_task()
            assert time.monotonic() - start < 60
            outcomes.append(node._spill_state)
            node._metadata.diskcache = False
    finally:
        stop.set()
        thread.join(60)
    assert not thread.is_alive()
    assert outcomes == [CACHED] * 12


def test_a_writer_stuck_before_its_store_dies_on_its_timer(node, cache, monkeypatch, caplog):
    # A lock inherited at the fork is never released in the child: the first SQLite call blocks for ever. Here
    # the child blocks the same way, on a lock this process holds while it forks.
    monkeypatch.setattr(snippet_node, "_WRITER_START_TIMEOUT", 1.0)
    held = threading.Lock()

    class Stuck(diskcache.Cache):
        def __init__(self, *args, **kwargs):
            held.acquire()
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(snippet_node, "diskcache", types.SimpleNamespace(**{**vars(diskcache), "Cache": Stuck}))
    with held:
        node.write_diskcache(cache, True)
    start = time.monotonic()
    node.join_diskcache_task()
    assert time.monotonic() - start < 30
    assert node._spill_state is FAILED and "could not open the store" in caplog.text


# ---------------------------------------------------------------------------
# Lock rows and keys


@pytest.mark.parametrize("identifier", ["comp-x", "status", "identifier", "a"])
def test_lock_rows_are_never_outputs_nor_store_keys(make, shell, tmp_path, clean_namespace, identifier):
    cache = str(tmp_path / "cache")
    node = give_result(make(identifier=identifier))
    node.write_diskcache(cache)
    assert node._spill_state is CACHED  # a lock keyed like a store key would have removed its "status"
    # A clearer that died holding the sub-store's lock left its row there.
    with diskcache.Cache(directory=os.path.join(cache, "non_module_outputs")) as sub:
        sub.add(f"lock:{identifier}", None, tag=f"tavrin-lock:{os.uname().nodename}:{dead_pid()}:1")
    loader = make(identifier=identifier)
    loader.use_diskcache = True
    before = set(shell.user_ns)
    assert loader.load_diskcache(cache) is True
    assert loader._non_module_outputs_names == ["a", "b"] and loader.non_module_outputs == {"a": 1, "b": [1, 2]}
    assert set(shell.user_ns) - before <= {"json", "a", "b"}
    node.write_diskcache(cache)  # a later write removes the dead holder's row
    assert contents(cache)[1] == ["a", "b"]


# ---------------------------------------------------------------------------
# Damaged stores


BIG = [f"item {i}" for i in range(10_000)]


def value_file(directory):
    [path] = [p for p in pathlib.Path(directory).glob("[0-9a-f][0-9a-f]/[0-9a-f][0-9a-f]/*.val")]
    return path


def truncate_sub_store(cache):
    with open(os.path.join(cache, "non_module_outputs", "cache.db"), "r+b") as f:
        f.truncate(0)
    for suffix in ("-wal", "-shm"):
        with contextlib.suppress(FileNotFoundError):
            os.remove(os.path.join(cache, "non_module_outputs", "cache.db" + suffix))


def delete_output_file(cache):
    value_file(os.path.join(cache, "non_module_outputs")).unlink()


def garbage_output_file(cache):
    value_file(os.path.join(cache, "non_module_outputs")).write_bytes(b"\x80\x04garbage")


def delete_last_output_file(cache):
    value_file(cache).unlink()


@pytest.mark.parametrize(
    "spoil",
    [truncate_sub_store, delete_output_file, garbage_output_file, delete_last_output_file],
    ids=lambda f: f.__name__,
)
def test_a_damaged_store_is_not_loaded(make, loader, tmp_path, caplog, spoil):
    cache = str(tmp_path / "cache")
    # Values large enough to be kept as files, pickled (bytes would be kept raw: any garbage reads back).
    node = give_result(make(), outputs={"a": 1, "big": BIG}, last_output=BIG)
    node.write_diskcache(cache)
    spoil(cache)
    before = dict(vars(loader))
    assert loader.load_diskcache(cache) is False
    assert vars(loader) == before and loader.spill_state is UNCACHED
    assert "not loaded: the store is damaged" in caplog.text


def test_a_write_that_begins_while_a_load_looks_is_no_damage(node, loader, cache, monkeypatch, caplog):
    node.write_diskcache(cache)
    began = []

    class Store(diskcache.Cache):
        def get(self, key, *args, **kwargs):
            if kwargs.get("tag") and key == "a" and not began and self.directory.endswith("non_module_outputs"):
                began.append(True)  # another writer of the component begins now: UPDATING, then its outputs
                with diskcache.Cache(directory=cache) as main:
                    main.set("status", UPDATING)
                self.set("a", 2, tag="another write")
            return super().get(key, *args, **kwargs)

    monkeypatch.setattr(snippet_node, "diskcache", types.SimpleNamespace(**{**vars(diskcache), "Cache": Store}))
    before = dict(vars(loader))
    assert loader.load_diskcache(cache) is False
    assert began and vars(loader) == before and "damaged" not in caplog.text


def test_a_value_gone_after_loading_is_an_error_not_none(node, loader, cache):
    node._non_module_outputs = {"a": 1, "big": b"x" * 100_000}
    node.write_diskcache(cache)
    assert loader.load_diskcache(cache) is True
    delete_output_file(cache)
    with pytest.raises(FileNotFoundError, match="is damaged: the value of 'big' is gone"):
        loader.non_module_outputs


# ---------------------------------------------------------------------------
# A component served from its disk cache, written again


def write_again(node, path, how):
    if how == "async":
        node.write_diskcache(path, async_true=True)
        node.join_diskcache_task()
    else:
        node.write_diskcache(path)


def attached(make, node, cache, how):
    """A component of `node`'s id that answers from `cache`, which `node` wrote: loaded, or rebuilt from
    `node`'s record."""
    if how == "loaded":
        served = make()
        served.use_diskcache = True
        assert served.load_diskcache(cache) is True
    else:
        served = type(node).from_model(type(node.to_model()).model_validate_json(node.to_model().model_dump_json()))
    assert served.spill_state is CACHED and served._last_output is None
    return served


@pytest.mark.parametrize("how", ["sync", "async"])
@pytest.mark.parametrize("source", ["loaded", "rebuilt"])
def test_a_component_served_from_its_store_keeps_its_result_when_written_again(
    node, make, cache, tmp_path, clean_namespace, source, how
):
    node.write_diskcache(cache)
    served = attached(make, node, cache, source)
    before = contents(cache)
    write_again(served, cache, how)  # to the folder it answers from: nothing to rewrite
    assert served._spill_state is CACHED and served.last_output == 42 and contents(cache) == before
    other = str(tmp_path / "other")
    write_again(served, other, how)  # to another folder: a copy of the store's values
    assert served._spill_state is CACHED and served.diskcache_dir == other
    assert contents(other) == (COMPLETE, ["a", "b"])
    for path in (cache, other):
        fresh = make()
        fresh.use_diskcache = True
        assert fresh.load_diskcache(path) is True
        assert (fresh.last_output, fresh.non_module_outputs, fresh.captured) == (42, {"a": 1, "b": [1, 2]}, captured())
        fresh._metadata.diskcache = False
    served.clear_diskcache(rmtree=True)
    node.clear_diskcache(rmtree=True)


@pytest.mark.parametrize("gone", ["store cleared", "memory and store cleared", "record without a store"])
def test_a_result_that_is_gone_is_never_written_as_cached(node, make, cache, tmp_path, caplog, gone):
    other = str(tmp_path / "other")
    node.write_diskcache(cache)
    if gone == "record without a store":
        record = node.to_model().model_copy(update={"diskcache_dir": None})
        served = type(node).from_model(record)  # SUCCESSFUL, its captured items only
        assert served.status is SUCCESSFUL and served.last_output is None
    else:
        served = attached(make, node, cache, "loaded")
        if gone == "store cleared":
            with diskcache.Cache(directory=cache) as store:
                store.clear()
        else:
            served.clear_diskcache()
    served.use_diskcache = True
    before = contents(cache)
    for path in (cache, other):
        served.write_diskcache(path)
    assert contents(cache) == before and not os.path.exists(other) and served.spill_state is UNCACHED
    assert "its result is no longer in memory nor in the disk cache" in caplog.text


# ---------------------------------------------------------------------------
# A store that is no longer the component's


def test_a_store_taken_by_another_component_is_not_answered_from(make, tmp_path):
    cache = str(tmp_path / "shared")
    a = give_result(make(identifier="cid-a"), last_output="from a")
    b = give_result(make(identifier="cid-b"), last_output="from b")
    a.write_diskcache(cache)
    b.write_diskcache(cache)  # the directory now holds b's store
    assert a.spill_state is UNCACHED and a.last_output == "from a"
    a.clear_diskcache()  # refused: not a's store
    assert a._spill_state is UNCACHED and b.spill_state is CACHED and b.last_output == "from b"


def test_a_store_that_is_gone_is_no_longer_cached(node, loader, cache, tmp_path):
    node.write_diskcache(cache)
    assert loader.load_diskcache(cache) is True
    shutil.rmtree(cache)
    assert loader.spill_state is UNCACHED and loader.last_output is None and loader.to_model().spill_state is UNCACHED
    assert not os.path.exists(cache)  # reading it did not make it again


# ---------------------------------------------------------------------------
# Components of one process serving from one store


def rebound(node, restored, record):
    # The README's restore cell run again: the first one is collected as the name is bound anew.
    restored = type(node).from_model(record)
    return restored


def deleted(node, restored, record):
    del restored


def switched_off(node, restored, record):
    restored.use_diskcache = False


def cleared(node, restored, record):
    restored.clear_cache()


def run_again(node, restored, record):
    restored.execute()  # a run drops the disk result it answered from
    assert restored.status is SUCCESSFUL and restored.spill_state is UNCACHED


def written_again_and_deleted(node, restored, record):
    restored.write_diskcache(restored.diskcache_dir)  # the folder it answers from: nothing to rewrite
    del restored


@pytest.mark.parametrize(
    "end", [rebound, deleted, switched_off, cleared, run_again, written_again_and_deleted], ids=lambda f: f.__name__
)
def test_a_store_lives_while_a_component_serves_from_it(make, cache, clean_namespace, end):
    node = give_result(make())  # not the fixture's: the test lets it go
    node.write_diskcache(cache)
    record = node.to_model()
    restored = type(node).from_model(record)
    assert restored.spill_state is CACHED
    kept = end(node, restored, record)
    del restored
    gc.collect()
    # The writer answers from its store as before, and so does a component rebuilt later.
    assert node.spill_state is CACHED and contents(cache) == (COMPLETE, ["a", "b"])
    later = type(node).from_model(record)
    assert later.spill_state is CACHED and (later.last_output, later.non_module_outputs) == (42, {"a": 1, "b": [1, 2]})
    # The last of them to go clears and removes it: nothing stays on disk.
    del node, later, kept
    gc.collect()
    assert not os.path.exists(cache)


@pytest.mark.parametrize("last", ["deleted", "in a cycle"])
def test_a_store_outlives_its_writer_while_a_loaded_component_serves_from_it(make, cache, clean_namespace, last):
    node, loader = give_result(make()), make()
    node.write_diskcache(cache)
    loader.use_diskcache = True
    assert loader.load_diskcache(cache) is True
    node.use_diskcache = False  # switched off, then gone: it leaves the store to the loaded one
    del node
    gc.collect()
    assert loader.spill_state is CACHED and (loader.last_output, loader.outputs["a"]) == (42, 1)
    if last == "in a cycle":
        twin = type(loader).from_model(loader.to_model())
        pair = [loader, twin]
        pair.append(pair)  # both go in one collection
        del twin, pair
    del loader
    gc.collect()
    assert not os.path.exists(cache)


def test_a_store_shared_with_another_folder_name_stays(node, make, cache, tmp_path, clean_namespace):
    node.write_diskcache(cache)
    link = tmp_path / "link"
    link.symlink_to(cache)
    other = make()
    other.use_diskcache = True
    assert other.load_diskcache(str(link) + "/") is True  # the same folder, by another path
    other.use_diskcache = False
    assert node.spill_state is CACHED and contents(cache) == (COMPLETE, ["a", "b"])


def test_a_copy_finalised_in_a_forked_child_leaves_the_store_to_its_original(node, cache):
    node.write_diskcache(cache)
    child = multiprocessing.get_context("fork").Process(target=node.__del__)  # as if collected there
    child.start()
    child.join(60)
    assert child.exitcode == 0
    assert node.spill_state is CACHED and contents(cache) == (COMPLETE, ["a", "b"])


# ---------------------------------------------------------------------------
# A loaded component beside writes of the same store


def test_a_loaded_component_answers_its_own_write_or_none(node, make, loader, cache, clean_namespace):
    node.write_diskcache(cache)
    assert loader.load_diskcache(cache) is True and loader.last_output == 42
    rewriter = give_result(make(), outputs={"a": 2, "b": [2]}, last_output=43)
    rewriter.write_diskcache(cache)  # another write of the same component into the same store
    # The loaded component's result is no longer there: it says so, and never answers the other write's.
    assert loader.spill_state is UNCACHED and loader.status is SUCCESSFUL
    assert [loader.last_output, loader.outputs, loader.non_module_outputs, loader.captured] == [None] * 4
    # The first writer still holds its own result in memory and answers it; the last one answers from disk.
    assert node.spill_state is UNCACHED and (node.last_output, node.outputs["a"]) == (42, 1)
    assert rewriter.spill_state is CACHED and (rewriter.last_output, rewriter.outputs["a"]) == (43, 2)
    for component in (node, loader, rewriter):
        component._metadata.diskcache = False


def rewriter(cache, stop):
    """The body of another process that writes the component's store again and again, each time with a result
    of its own (k in every value), until `stop` exists; it prints "written" after its first write and its count
    at the end."""
    return f"""
        import random
        k = 0
        while not os.path.exists({str(stop)!r}):
            k += 1
            give_result(node, outputs={{"a": k, "b": [k]}}, last_output=k)
            node.write_diskcache({cache!r})
            if k == 1:
                print("written", flush=True)
            time.sleep(random.random() * 0.02)
        node._metadata.diskcache = False  # the store stays for the test's readers
        print(k, flush=True)
    """


def reads_beside_rewrites(make, cache, tmp_path, loads, seconds):
    """Loads of `cache` while another process writes it again and again, each read 0-20 ms after its load, until
    `loads` loads or `seconds` have passed: answers (the loads, the store's rewrites, the loads that answered None
    while saying CACHED, those that answered parts of two writes or another write than the first read)."""
    stop = tmp_path / "stop"
    writer = other_process(tmp_path, rewriter(cache, stop))
    deadline = time.monotonic() + seconds
    try:
        assert writer.stdout.readline() == "written\n", writer.stderr.read()
        none_under_cached = mixed = done = 0
        while done < loads and time.monotonic() < deadline:
            reader = make()
            reader.use_diskcache = True
            if reader.load_diskcache(cache):
                done += 1
                time.sleep(random.uniform(0, 0.02))
                first, outputs, last = reader.last_output, reader.outputs, reader.last_output
                state = reader.spill_state
                answered = [first, None if outputs is None else outputs.get("a", "no 'a'"), last]
                if None in answered and state is CACHED:
                    none_under_cached += 1
                if len({value for value in answered if value is not None}) > 1:
                    mixed += 1
            reader._metadata.diskcache = False  # it goes: the store is the writer's
    finally:
        stop.touch()
        rewrites = int(finish(writer).split()[-1])
    return done, rewrites, none_under_cached, mixed


@pytest.mark.timeout(300)
def test_loads_beside_another_process_rewriting_the_store_never_answer_a_mixture(
    make, cache, tmp_path, clean_namespace
):
    # Before, 1 load in 5 or more answered None under CACHED or a mixture: 100 loads find it.
    loads = int(os.environ.get("TAVRIN_REWRITE_LOADS", "100"))
    done, rewrites, none_under_cached, mixed = reads_beside_rewrites(make, cache, tmp_path, loads, seconds=150)
    assert done >= min(loads, 30) and rewrites > done // 10, "the reads hardly met the other process's writes"
    assert (none_under_cached, mixed) == (0, 0)


class TavrinComponentBadStore(snippet_node.TavrinComponentSnippetNode):
    """Its writer fails, and leaves a message that cannot be read back."""

    def _write_diskcache(self, cache_dir):
        with diskcache.Cache(directory=cache_dir) as store:
            store.set("status", FAILED)
            store.set("_error_msg", b"not text")
        raise TypeError("the write failed")


def test_a_write_whose_read_back_fails_ends_failed(make, cache):
    node = give_result(make(cls=TavrinComponentBadStore))
    with pytest.raises(TypeError, match="^Expected unicode, got bytes$"):
        node.write_diskcache(cache)
    assert node._spill_state is FAILED


# ---------------------------------------------------------------------------
# A clearer killed half-way


@pytest.mark.timeout(180)
def test_a_clearer_killed_half_way_leaves_no_cached_store(node, loader, cache, tmp_path):
    node.write_diskcache(cache)
    clearer = other_process(
        tmp_path,
        f"""
        from tavrin_core.contrib import diskcache
        plain_clear = diskcache.Cache.clear
        def clear(store, *args, **kwargs):
            if store.directory.endswith("non_module_outputs"):
                print("clearing the sub-store", flush=True)
                time.sleep(120)
            return plain_clear(store, *args, **kwargs)
        diskcache.Cache.clear = clear
        node.use_diskcache = True
        node._status, node._diskcache_dir = TavrinNodeState.SUCCESSFUL, {cache!r}
        node.clear_diskcache()
    """,
    )
    try:
        assert clearer.stdout.readline() == "clearing the sub-store\n"
        assert status_of(cache) is None and loader.load_diskcache(cache) is False  # not CACHED while it empties
    finally:
        clearer.kill()
        clearer.communicate(timeout=30)
    assert status_of(cache) is None and loader.load_diskcache(cache) is False
    # Its locks are taken over and the store is usable again.
    start = time.monotonic()
    node.write_diskcache(cache)
    assert time.monotonic() - start < 20 and node._spill_state is CACHED
    assert loader.load_diskcache(cache) is True and contents(cache)[1] == ["a", "b"]


# ---------------------------------------------------------------------------
# A full disk


@pytest.fixture
def small_disk(tmp_path):
    """A directory on a 4 MB tmpfs; skips where mounting is not permitted."""
    mount_point = tmp_path / "small"
    mount_point.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(mount_point)], capture_output=True)
    if done.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + done.stderr.decode(errors="replace").strip())
    try:
        yield str(mount_point / "cache")
    finally:
        subprocess.run(["umount", "-l", str(mount_point)], capture_output=True)


@pytest.fixture
def simulated_full_disk(tmp_path, monkeypatch):
    """Value files stop growing at 1 MB with ENOSPC, as a full disk does."""
    import builtins

    import diskcache.core

    class Full:
        def __init__(self, file):
            self.file, self.size = file, 0

        def write(self, chunk):
            if self.size + len(chunk) > 2**20:
                self.file.write(chunk[: 2**20 - self.size])
                raise OSError(errno.ENOSPC, "No space left on device")
            self.size += len(chunk)
            return self.file.write(chunk)

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            self.file.close()

    def full_open(path, mode="r", *args, **kwargs):
        file = builtins.open(path, mode, *args, **kwargs)
        return Full(file) if "x" in mode else file

    monkeypatch.setattr(diskcache.core, "open", full_open, raising=False)
    return str(tmp_path / "cache")


@pytest.mark.parametrize("disk", ["small_disk", "simulated_full_disk"])
def test_a_full_disk_fails_the_write_and_leaves_nothing_behind(make, request, disk, capsys):
    cache = request.getfixturevalue(disk)
    node = give_result(make(), outputs={"a": 1, "huge": os.urandom(6 * 2**20)})
    with pytest.raises(OSError) as info:
        node.write_diskcache(cache)
    assert info.value.errno == errno.ENOSPC and node._spill_state is FAILED
    assert not list(pathlib.Path(cache).rglob("*.val"))  # no partial value file holds the space
    node._non_module_outputs = {"a": 1, "small": b"z" * 100_000}
    node.write_diskcache(cache)  # the next write goes through
    assert node._spill_state is CACHED and contents(cache)[1] == ["a", "small"]
    node.clear_diskcache(rmtree=True)
    assert not os.path.exists(cache)


def test_a_clear_removes_what_a_killed_writer_left(node, cache):
    node._non_module_outputs = {"a": 1, "big": b"x" * 100_000}
    node.write_diskcache(cache)
    # A writer killed while writing a value file leaves a file that no row names.
    orphan = pathlib.Path(cache, "non_module_outputs", "ab", "cd", "0" * 28 + ".val")
    orphan.parent.mkdir(parents=True)
    orphan.write_bytes(b"partial")
    node.clear_diskcache()
    assert not orphan.exists() and not list(pathlib.Path(cache).rglob("*.val"))
    node.clear_diskcache(rmtree=True)
    assert not os.path.exists(cache)


# ---------------------------------------------------------------------------
# Many processes and threads over one parent directory, killed at random


@pytest.mark.timeout(600)
def test_kill_run(tmp_path):
    done = subprocess.run(
        [
            sys.executable,
            os.path.join(HERE, "disk_kill_run.py"),
            "--dir",
            str(tmp_path / "run"),
            "--kills",
            "25",
            "--workers",
            "4",
            "--threads",
            "2",
            "--stores",
            "4",
            "--seed",
            "17",
        ],
        capture_output=True,
        text=True,
        timeout=540,
    )
    assert done.returncode == 0, done.stdout + done.stderr[-3000:]
    figures = json.loads(done.stdout.strip().splitlines()[-1])
    assert figures["loads_wrong"] == figures["cached_wrong"] == figures["cached_refused"] == 0
    assert figures["locks_stuck"] == 0 and figures["hangs"] == 0


@pytest.mark.timeout(120)
@pytest.mark.parametrize("pid", [str(2**70), "99999999999"])
def test_a_lock_row_naming_an_impossible_process_is_taken_over(node, cache, pid):
    with diskcache.Cache(directory=cache) as store:
        store.add("lock:cid-1", None, tag=f"tavrin-lock:{os.uname().nodename}:{pid}:1")
    start = time.monotonic()
    node.write_diskcache(cache)
    assert time.monotonic() - start < 20 and node._spill_state is CACHED and lock_tag(cache) is MISSING


# ---------------------------------------------------------------------------
# Ctrl-C at the moments that matter: the call comes back, nothing is left held or UPDATING


def interrupting_store(point, only_in=None):
    """A store that raises a real SIGINT in the calling thread once, at `point` of a write (in the process
    `only_in`, when given): right after its lock row is committed or deleted, just after a transaction of a
    store call has begun (before the store's bookkeeping of it), right after the final "status", or when the
    status is read back."""
    fired = []

    def fire():
        if not fired and (only_in is None or os.getpid() == only_in):
            fired.append(True)
            signal.raise_signal(signal.SIGINT)

    class Store(diskcache.Cache):
        def add(self, key, *args, **kwargs):
            added = super().add(key, *args, **kwargs)
            if point == "lock taken" and added and str(key).startswith("lock:"):
                fire()
            return added

        def delete(self, key, *args, **kwargs):
            deleted = super().delete(key, *args, **kwargs)
            if point == "lock given back" and str(key).startswith("lock:"):
                fire()
            return deleted

        def set(self, key, value, *args, **kwargs):
            if point == "transaction begun" and key == "code" and not fired:
                self._sql("BEGIN IMMEDIATE")
                fire()
            done = super().set(key, value, *args, **kwargs)
            if point == "store complete" and key == "status" and value is CACHED:
                fire()
            return done

        def get(self, key, *args, **kwargs):
            value = super().get(key, *args, **kwargs)
            if point == "read back" and key == "status":
                fire()
            return value

    return Store


@pytest.mark.timeout(120)
@pytest.mark.parametrize(
    "point, outcome",
    [
        ("lock taken", FAILED),
        ("transaction begun", FAILED),
        ("store complete", FAILED),
        ("lock given back", CACHED),
        ("read back", CACHED),
    ],
)
def test_a_synchronous_write_interrupted_at_any_moment_ends_and_frees_its_lock(
    node, cache, monkeypatch, point, outcome
):
    store = interrupting_store(point)
    monkeypatch.setattr(snippet_node, "diskcache", types.SimpleNamespace(**{**vars(diskcache), "Cache": store}))
    handler = signal.getsignal(signal.SIGINT)
    with pytest.raises(KeyboardInterrupt):
        node.write_diskcache(cache)
    assert node._spill_state is outcome and status_of(cache) is outcome and lock_tag(cache) is MISSING
    assert signal.getsignal(signal.SIGINT) is handler
    node.write_diskcache(cache)
    assert node._spill_state is CACHED and contents(cache) == (COMPLETE, ["a", "b"])


class Alarm(Exception):
    """What a time-out decorator's SIGALRM handler raises."""


class Stuck(Exception):
    """Raised by the watchdog of a write that waits for ever."""


@pytest.fixture
def alarm():
    """alarm(): makes SIGALRM pending, as a timer firing at that moment would; its handler raises Alarm at the
    interpreter's next look at its signals. A write still going after 30 s gets Stuck raised into it."""
    import _thread

    stuck = threading.Event()

    def on_alarm(signum, frame):
        raise Stuck if stuck.is_set() else Alarm

    def watchdog():
        stuck.set()
        _thread.interrupt_main(signal.SIGALRM)

    before = signal.signal(signal.SIGALRM, on_alarm)
    timer = threading.Timer(30, watchdog)
    timer.start()
    try:
        yield lambda: _thread.interrupt_main(signal.SIGALRM)
    finally:
        timer.cancel()
        signal.signal(signal.SIGALRM, before)


def alarming_store(point, fire):
    """A store whose call raises Alarm, through a real SIGALRM handler, at `point` of a write: right after its
    lock row is committed, just before a lock row is deleted, inside a transaction just begun, or right after the
    final "status"."""
    fired = []

    def once():
        if not fired:
            fired.append(True)
            fire()

    class Store(diskcache.Cache):
        def add(self, key, *args, **kwargs):
            added = super().add(key, *args, **kwargs)
            if point == "lock taken" and added and str(key).startswith("lock:"):
                once()
            return added

        def delete(self, key, *args, **kwargs):
            if point == "lock given back" and str(key).startswith("lock:"):
                once()
            return super().delete(key, *args, **kwargs)

        def set(self, key, value, *args, **kwargs):
            if point == "transaction begun" and key == "code" and not fired:
                self._sql("BEGIN IMMEDIATE")
                once()
            done = super().set(key, value, *args, **kwargs)
            if point == "store complete" and key == "status" and value is CACHED:
                once()
            return done

    return Store


@pytest.mark.timeout(120)
@pytest.mark.parametrize(
    "point, outcome",
    [("lock taken", FAILED), ("transaction begun", FAILED), ("store complete", FAILED), ("lock given back", CACHED)],
)
def test_a_write_cut_by_another_signal_handler_ends_and_frees_its_lock(node, cache, monkeypatch, alarm, point, outcome):
    # A handler of another signal than SIGINT raises where no Ctrl-C can (a time-out's SIGALRM, sys.exit in a
    # SIGTERM handler): the write still knows its own lock row, records the failure and removes the row.
    store = alarming_store(point, alarm)
    monkeypatch.setattr(snippet_node, "diskcache", types.SimpleNamespace(**{**vars(diskcache), "Cache": store}))
    with pytest.raises(Alarm):
        node.write_diskcache(cache)
    assert node._spill_state is outcome and status_of(cache) is outcome and lock_tag(cache) is MISSING
    node.write_diskcache(cache)
    assert node._spill_state is CACHED and contents(cache) == (COMPLETE, ["a", "b"])
    node.clear_diskcache()
    assert status_of(cache) is None and lock_tag(cache) is MISSING


@pytest.mark.timeout(120)
def test_a_cancel_that_lands_as_the_writer_takes_its_lock_ends_it(node, cache, marker, monkeypatch):
    # The cancel's SIGINT reaches the writer right after its lock row is in, before the lock is its own.
    class Store(diskcache.Cache):
        def add(self, key, *args, **kwargs):
            added = super().add(key, *args, **kwargs)
            if added and str(key).startswith("lock:") and os.getpid() != parent:
                marker.touch()
                time.sleep(3)
            return added

    parent = os.getpid()
    monkeypatch.setattr(snippet_node, "diskcache", types.SimpleNamespace(**{**vars(diskcache), "Cache": Store}))
    node.write_diskcache(cache, True)
    wait_for(marker.exists)
    start = time.monotonic()
    node.cancel_diskcache_task()
    assert time.monotonic() - start < 30
    assert node._spill_state is FAILED and status_of(cache) is FAILED and lock_tag(cache) is MISSING
    node.write_diskcache(cache)
    assert node._spill_state is CACHED and lock_tag(cache) is MISSING


HOLD_HISTORY = """
manager = node._ipython_shell.history_manager
held, done = threading.Event(), threading.Event()
def hold():
    with manager.db_output_cache_lock:
        held.set()
        done.wait(60)
threading.Thread(target=hold, daemon=True).start()
assert held.wait(30)
"""
HOLD_STORE = """
other = give_result(TavrinComponentSnippetNode("cid-2", "other", "x = 1", ipython_shell=node._ipython_shell),
                    outputs={"s": Slow(MARKER, 20)})
writing = threading.Thread(target=other.write_diskcache, args=(CACHE + "-other",), daemon=True)
writing.start()
while not os.path.exists(MARKER):
    time.sleep(0.01)
"""


INTERRUPTED_FORK = """
threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
start = time.monotonic()
try:
    node.write_diskcache(CACHE, True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - start < 5)
assert node._diskcache_task is None and node._spill_state is TavrinSpillState.FAILED
# the history writer can store again, and no fork waits at a gate left closed
assert manager.db_input_cache_lock.acquire(timeout=5)
manager.db_input_cache_lock.release()
done.set()
writing.join(60)
node.write_diskcache(CACHE, True)
node.join_diskcache_task()
print(node._spill_state.name)
"""


@pytest.mark.timeout(180)
@pytest.mark.parametrize("holder", ["history writer", "a store in use"])
def test_ctrl_c_while_an_asynchronous_write_waits_to_fork(cache, marker, tmp_path, holder):
    # A real SIGINT while the fork waits (up to 30 s) for the history writer's locks or for a thread inside a
    # store: it answers at once, gives back what it took, and the next write forks.
    setup = f"import signal, threading\nCACHE, MARKER = {cache!r}, {str(marker)!r}\ngive_result(node)\n"
    setup += HOLD_HISTORY if holder == "history writer" else HOLD_STORE
    if holder != "history writer":
        setup += "manager = node._ipython_shell.history_manager\ndone = threading.Event()\n"
    else:
        setup += "writing = threading.Thread(target=lambda: None)\nwriting.start()\n"
    out = finish(other_process(tmp_path, setup + INTERRUPTED_FORK), timeout=150)
    assert out.split() == ["interrupted", "True", "CACHED"]
