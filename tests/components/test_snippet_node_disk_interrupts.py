"""The disk cache under signals' handlers that raise (a time-out's SIGALRM) and across forks: Ctrl-C is never
left swallowed, no lock row of this process stays, a cut join or write leaves a component the next call serves,
and a forked child keeps no store folder's lock."""

import json
import multiprocessing
import os
import signal
import subprocess
import sys
import threading
import time
import types

import pytest
import test_snippet_node_diskcache as diskcache_tests
from _disk_helpers import MISSING, Slow, contents, give_result, lock_tag, status_of, wait_for

from tavrin_core.components import snippet_node
from tavrin_core.contrib import diskcache
from tavrin_core.misc import TavrinSpillState

HERE = os.path.dirname(os.path.abspath(__file__))
CACHED, FAILED = TavrinSpillState.CACHED, TavrinSpillState.FAILED
COMPLETE, other_process = diskcache_tests.COMPLETE, diskcache_tests.other_process
node, cache = diskcache_tests.node, diskcache_tests.cache  # the same fixtures


class Alarm(Exception):
    """What a time-out decorator's SIGALRM handler raises."""


@pytest.fixture
def alarms():
    """SIGALRM's handler raises Alarm (as a time-out decorator's does); Ctrl-C raises KeyboardInterrupt."""
    before = signal.signal(signal.SIGALRM, lambda signum, frame: (_ for _ in ()).throw(Alarm()))
    sigint = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, before)
        signal.signal(signal.SIGINT, sigint)


def assert_ctrl_c_answered():
    # The handler Python shows, and the one the process really has: a real SIGINT raises.
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    with pytest.raises(KeyboardInterrupt):
        signal.raise_signal(signal.SIGINT)


# ---------------------------------------------------------------------------
# Random moments, many rounds


@pytest.mark.timeout(400)
@pytest.mark.parametrize("mode, rounds", [("alarm", 80), ("alarm-async", 80)])
def test_writes_cut_by_a_raising_alarm_at_random_moments(tmp_path, mode, rounds):
    # Each write (forked and joined, for alarm-async) gets a SIGALRM at a random moment, whose handler raises;
    # after each, a real SIGINT must raise, no lock row is left, the component is not UPDATING and writes again.
    done = subprocess.run(
        [sys.executable, os.path.join(HERE, "disk_interrupt_run.py"), mode, "--dir", str(tmp_path / "run")]
        + ["--rounds", str(rounds), "--seed", "46"],
        capture_output=True,
        text=True,
        timeout=380,
    )
    assert done.returncode == 0, done.stdout + done.stderr[-3000:]
    figures = json.loads(done.stdout.strip().splitlines()[-1])
    assert figures["rounds"] == rounds and figures["interrupted"] > 0
    assert figures["sigint_swallowed"] == figures["locks_left"] == figures["bad_states"] == figures["hangs"] == 0


# ---------------------------------------------------------------------------
# Handlers that raise at fixed points


@pytest.mark.timeout(120)
def test_a_release_cut_by_signals_over_and_over_still_removes_its_row(node, cache, monkeypatch, alarms):
    # Every attempt to remove the lock row gets a real SIGALRM whose handler raises: the row goes all the same
    # (the handler runs once it is gone), and Ctrl-C is still answered.
    class Store(diskcache.Cache):
        def delete(self, key, *args, **kwargs):
            if str(key).startswith("lock:"):
                signal.raise_signal(signal.SIGALRM)
            return super().delete(key, *args, **kwargs)

    monkeypatch.setattr(snippet_node, "diskcache", types.SimpleNamespace(**{**vars(diskcache), "Cache": Store}))
    with pytest.raises(Alarm):
        node.write_diskcache(cache)
    assert lock_tag(cache) is MISSING and node._spill_state is CACHED and status_of(cache) is CACHED
    assert_ctrl_c_answered()


@pytest.mark.timeout(120)
def test_ctrl_c_during_a_held_step_cut_by_another_handler_is_raised_once(node, cache, monkeypatch, alarms):
    # A Ctrl-C and a raising SIGALRM both come while the lock row is being added: the alarm's exception cuts the
    # write, the interrupt is not lost, and the handler is the one the write found.
    fired = []

    class Store(diskcache.Cache):
        def add(self, key, *args, **kwargs):
            added = super().add(key, *args, **kwargs)
            if str(key).startswith("lock:") and not fired:
                fired.append(True)
                signal.raise_signal(signal.SIGINT)
                signal.raise_signal(signal.SIGALRM)
            return added

    monkeypatch.setattr(snippet_node, "diskcache", types.SimpleNamespace(**{**vars(diskcache), "Cache": Store}))
    with pytest.raises((Alarm, KeyboardInterrupt)):
        try:
            node.write_diskcache(cache)
        except Alarm:
            signal.getsignal(signal.SIGINT)  # the recorded interrupt comes at the next look at the signals
            raise
    assert lock_tag(cache) is MISSING and node._spill_state is FAILED
    assert_ctrl_c_answered()
    node.write_diskcache(cache)
    assert node._spill_state is CACHED and contents(cache) == (COMPLETE, ["a", "b"])


@pytest.mark.timeout(120)
def test_an_alarm_right_after_the_sigint_handler_is_swapped_leaves_ctrl_c(node, cache, monkeypatch, alarms):
    # signal.signal() swaps the handler in C and then runs Python code, where a pending SIGALRM's handler
    # raises after the swap: a held step must not be left with Ctrl-C recorded for good.
    real = signal._int_to_enum
    fired = []

    def int_to_enum(value, enum_klass):
        swapped = sys._getframe(1).f_code.co_name == "signal"  # in signal.signal(), after _signal.signal()
        if swapped and value is signal.default_int_handler and not fired:
            fired.append(True)
            signal.raise_signal(signal.SIGALRM)
        return real(value, enum_klass)

    monkeypatch.setattr(signal, "_int_to_enum", int_to_enum)
    try:
        node.write_diskcache(cache)
    except Alarm:
        pass
    monkeypatch.undo()
    assert lock_tag(cache) is MISSING and node._spill_state in (CACHED, FAILED)
    assert_ctrl_c_answered()


def reap_in_a_cut_join(monkeypatch, process):
    # multiprocessing's join, cut by a raising handler right after its waitpid reaped the writer
    real = os.waitpid

    def waitpid(pid, options):
        got = real(pid, options)
        if pid == process.pid and got[0] == pid:
            monkeypatch.setattr(os, "waitpid", real)
            signal.raise_signal(signal.SIGALRM)
        return got

    monkeypatch.setattr(os, "waitpid", waitpid)
    with pytest.raises(Alarm):
        process.join()


def reap_elsewhere(monkeypatch, process):
    # Reaped by code that never told the handle its exit code
    os.waitpid(process.pid, 0)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("reap", [reap_in_a_cut_join, reap_elsewhere])
def test_a_writer_reaped_without_its_exit_code_is_joined_normally(node, cache, monkeypatch, alarms, reap):
    process = node.write_diskcache(cache, True)
    wait_for(lambda: status_of(cache) is CACHED and lock_tag(cache) is MISSING, what="the write")
    reap(monkeypatch, process)
    start = time.monotonic()
    node.join_diskcache_task()
    assert time.monotonic() - start < 20 and node._diskcache_task is None and node._spill_state is CACHED
    node.write_diskcache(cache, True)
    node.join_diskcache_task()
    assert node._spill_state is CACHED
    node.clear_diskcache(True)
    assert not os.path.exists(cache)


@pytest.mark.timeout(120)
def test_a_join_cut_at_random_moments_is_served_by_the_next(node, cache, alarms):
    cuts = 0
    for i in range(40):
        node.write_diskcache(cache, True)
        signal.setitimer(signal.ITIMER_REAL, 0.0005 + 0.0002 * i)
        try:
            node.join_diskcache_task()
            signal.setitimer(signal.ITIMER_REAL, 0)
        except Alarm:
            cuts += 1
        node.join_diskcache_task()
        # CACHED, or FAILED when the cut came as the outcome was read: never a write left under way
        assert node._diskcache_task is None and node._spill_state in (CACHED, FAILED) and lock_tag(cache) is MISSING
    assert cuts > 0
    assert_ctrl_c_answered()


# ---------------------------------------------------------------------------
# A write stopped before its fork; a failure path that waits for another process


@pytest.mark.timeout(120)
def test_an_alarm_before_the_writer_is_forked_leaves_no_write_under_way(node, cache, monkeypatch, alarms):
    real = multiprocessing.get_context

    def get_context(method):
        signal.raise_signal(signal.SIGALRM)
        return real(method)

    monkeypatch.setattr(snippet_node, "multiprocessing", types.SimpleNamespace(get_context=get_context))
    with pytest.raises(Alarm):
        node.write_diskcache(cache, True)
    assert node._diskcache_task is None and node._spill_state is FAILED
    monkeypatch.undo()
    node.write_diskcache(cache, True)
    node.join_diskcache_task()
    assert node._spill_state is CACHED


@pytest.mark.timeout(180)
def test_a_write_cut_while_another_process_holds_the_lock_ends_soon(node, cache, tmp_path, alarms):
    # Another process holds the component's lock for a minute; a time-out cuts this write's wait for it: the
    # write ends within seconds, leaves the other's row alone and is FAILED.
    marker = tmp_path / "holding"
    holder = other_process(
        tmp_path,
        f"""
        give_result(node, outputs={{"s": Slow({str(marker)!r}, 60)}})
        node.write_diskcache({cache!r})
    """,
    )
    try:
        wait_for(marker.exists, timeout=60, what="the other process's write")
        theirs = lock_tag(cache)
        signal.setitimer(signal.ITIMER_REAL, 0.5)
        start = time.monotonic()
        with pytest.raises(Alarm):
            node.write_diskcache(cache)
        assert time.monotonic() - start < 10
        assert node._spill_state is FAILED and lock_tag(cache) == theirs
    finally:
        holder.kill()
        holder.communicate(timeout=30)
    assert_ctrl_c_answered()


# ---------------------------------------------------------------------------
# Forks keep no store folder's lock


def folder_descriptors(pid, folder):
    """The descriptors of process `pid` open on the folder `folder` or a folder inside it (SQLite's files of a
    store are not locks of the folder)."""
    found = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
            if link.startswith(folder) and os.path.isdir(link):
                found.append(link)
        except OSError:
            pass
    return found


def pid_of(_):
    return os.getpid()


@pytest.mark.timeout(180)
@pytest.mark.parametrize("removal", [False, True])
def test_a_fork_pool_made_while_a_thread_is_inside_a_store_keeps_no_lock(
    make, node, cache, tmp_path, caplog, monkeypatch, removal
):
    # A fork pool is made while another thread is inside a store (or removing one): its processes hold no
    # descriptor of the folder; clearing removes the folder, and a new write opens it, while the pool lives.
    marker = tmp_path / "inside"
    if removal:
        node.write_diskcache(cache)
        open(os.path.join(cache, "notes.txt"), "w").close()  # the folder stays: it holds more than its store
        hold_still = threading.Event()
        real_rmdir = os.rmdir

        def rmdir(path, *args, **kwargs):  # the removal, with both folders locked exclusively
            marker.touch()
            hold_still.wait(10)
            return real_rmdir(path, *args, **kwargs)

        monkeypatch.setattr(os, "rmdir", rmdir)
        thread = threading.Thread(target=node.clear_diskcache, args=(True,))
        owner, folder = node, cache
    else:
        owner = give_result(make("cid-2", "other"), outputs={"s": Slow(marker, 3)})
        folder = str(tmp_path / "other")
        thread = threading.Thread(target=owner.write_diskcache, args=(folder,))
    thread.start()
    wait_for(marker.exists, what="a thread inside the store")
    with multiprocessing.get_context("fork").Pool(2) as pool:
        pids = set(pool.map(pid_of, range(8), chunksize=1))
        if removal:
            hold_still.set()
        thread.join(60)
        for pid in pids:
            assert folder_descriptors(pid, os.path.realpath(folder)) == []
        if removal:
            monkeypatch.undo()
            assert "holds more than its store" in caplog.text
        else:
            owner.clear_diskcache(True)
            assert not os.path.exists(folder), caplog.text
        # An opener is not kept waiting by a lock a child kept.
        writing = threading.Thread(target=owner.write_diskcache, args=(folder,), daemon=True)
        writing.start()
        writing.join(30)
        assert not writing.is_alive() and owner._spill_state is CACHED
