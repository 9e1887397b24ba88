"""Running a component outside a notebook kernel (on the test's interactive shell, in a spawn pool, on a celery
worker), what it shows there, and failures that must leave it FAILED with error lines, never RUNNING."""

import json
import multiprocessing
import socket
import threading
from collections import OrderedDict
from http import HTTPStatus

import cloudpickle
import pytest
from _disk_helpers import give_result

import tavrin_core.components.snippet_node as snippet_node
from tavrin_core.contrib import diskcache
from tavrin_core.executors import TavrinRemoteUnitRunner
from tavrin_core.misc import TavrinNodeState, TavrinSpillState
from tavrin_core.misc.models import (
    TavrinCacheModel,
    TavrinCapturedModel,
    TavrinComponentMetadataModel,
    TavrinComponentRemoteConfigModel,
    TavrinExecutionResponseModel,
)

INVALID, RUNNING, SUCCESSFUL, FAILED = (TavrinNodeState[n] for n in ("INVALID", "RUNNING", "SUCCESSFUL", "FAILED"))
RESET = "\033[0m"
PING_FAILED = "An error occurred creating TavrinRemoteUnitRunner: "


class MyDict(dict):
    pass


class MyBytes(bytes):
    pass


@pytest.fixture
def calls(monkeypatch):
    """The keyword arguments of every execute_in_shell call a component makes (the real routine runs)."""
    seen = []
    real = snippet_node.execute_in_shell

    def spy(**kwargs):
        seen.append(kwargs)
        return real(**kwargs)

    monkeypatch.setattr(snippet_node, "execute_in_shell", spy)
    return seen


@pytest.fixture(scope="module")
def spawn_pool():
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        yield pool


def remote_metadata(broker, backend):
    return TavrinComponentMetadataModel(
        componentType="SnippetNode", remoteExecution=TavrinComponentRemoteConfigModel(backend=backend, broker=broker)
    )


def unreachable():
    """Broker and backend URLs of a loopback port nobody listens on."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    return f"redis://127.0.0.1:{port}/0", f"redis://127.0.0.1:{port}/1"


# ---------------------------------------------------------------------------
# A run in the shell


@pytest.mark.parametrize("send_to_front", [True, False])
def test_run_in_the_shell(make, shell, calls, capfd, send_to_front):
    node = make(code="import json\nprint('out')\ntotal = x + offset\ntotal")
    answer = node.execute(
        module_statements={"os": "__import__('os')", "os.path": "__import__('os.path')"},
        non_module_inputs={"x": 40},
        parameters={"offset": 2},
        send_to_front=send_to_front,
        verbose=False,
    )
    assert answer == 42 and node.status is SUCCESSFUL and node.spill_state is TavrinSpillState.UNCACHED
    assert node._import_statements == ["os = __import__('os')", "__import__('os.path')"]
    assert node._non_module_inputs_names == ["x"]
    # the outputs go into the shell whether shown or not; the last output is not shown outside a kernel
    assert shell.user_ns["total"] == 42 and shell.user_ns["json"] is json and shell.user_ns["x"] == 40
    assert capfd.readouterr() == (("out\n" if send_to_front else ""), "")

    [call] = calls
    assert call["ipython_shell"] is shell and call["send_to_front"] is send_to_front and call["verbose"] is False
    assert call["metadata"] == {"component_id": "cid-1", "component_name": "comp"}
    request = call["request"]
    assert (request.cell_code, request.non_module_inputs, request.parameters) == (
        node.cell_code,
        {"x": 40},
        {"offset": 2},
    )


def test_run_without_arguments(make, calls):
    node = make(code="'done'")
    assert node.execute() == "done"
    assert node._import_statements == [] and node._non_module_inputs_names == []
    request = calls[0]["request"]
    assert (request.module_statements, request.non_module_inputs, request.parameters) == ({}, {}, None)


@pytest.mark.parametrize("send_to_front", [True, False])
def test_failing_cell(make, shell, capfd, send_to_front):
    node = make(code="print('partial')\nleft_behind = 1\n1 / 0")
    try:
        raise KeyError("the caller's own trouble")
    except KeyError:
        # the cell's traceback, not the exception the caller is handling
        assert node.execute(send_to_front=send_to_front) is None
    assert node.status is FAILED
    lines = node.exception_msg
    assert any("ZeroDivisionError" in line for line in lines) and not any("trouble" in line for line in lines)
    assert "left_behind" not in shell.user_ns and node.outputs is None
    err = capfd.readouterr().err
    assert err == ("\n".join(lines) if send_to_front else "")


@pytest.mark.parametrize(
    "code, interrupted",
    [
        ("left_behind = 1\nraise KeyboardInterrupt", True),
        ("left_behind = 1\nraise ValueError('KeyboardInterrupt: in the text only')", False),
        ("try:\n    raise KeyboardInterrupt\nexcept KeyboardInterrupt:\n    raise OSError('handled')", False),
    ],
)
def test_an_interrupted_run_stops_the_caller(make, shell, capfd, code, interrupted):
    # The shell's run_cell absorbs an interrupt into a failed run: the interrupt goes on out of execute, after the
    # namespace is restored and the component FAILED with the lines of an interrupt; other failures do not.
    shell.user_ns["kept"] = "before"
    node = make(code=code)
    if interrupted:
        with pytest.raises(KeyboardInterrupt):
            node.execute()
        assert node.exception_msg[-1] == "\033[0;31mTavrinPipelineError\033[0m: Interrupted at component 'comp'"
        assert capfd.readouterr().err == "\n".join(node.exception_msg)
    else:
        assert node.execute() is None and "Interrupted" not in node.exception_msg[-1]
    assert node.status is FAILED and shell.user_ns["kept"] == "before" and "left_behind" not in shell.user_ns


@pytest.mark.parametrize(
    "method, args, kwargs, name, expected, given",
    [
        ("execute", (), {"parameters": MyDict()}, "parameters", "dict", "MyDict"),
        ("execute", ([],), {}, "module_statements", "dict", "list"),
        ("execute", (), {"non_module_inputs": OrderedDict()}, "non_module_inputs", "dict", "collections.OrderedDict"),
        ("execute_async", (None, True), {}, "iopub_port", "int", "bool"),
        ("execute_async", (None, None), {}, "iopub_port", "int", "NoneType"),
        ("execute_async", (None, "5555"), {}, "iopub_port", "int", "str"),
        ("execute_async", (None,), {"parameters": MyDict()}, "parameters", "dict", "MyDict"),
        ("_execute_async_result", (bytearray(b"x"),), {}, "response", "bytes", "bytearray"),
        ("_execute_async_result", ("text",), {}, "response", "bytes", "str"),
        ("_execute_async_result", (None,), {}, "response", "bytes", "NoneType"),
        ("_execute_async_result", (MyBytes(b"x"),), {}, "response", "bytes", "MyBytes"),
    ],
)
def test_arguments_are_refused_before_anything_happens(make, method, args, kwargs, name, expected, given):
    node = make()
    with pytest.raises(TypeError) as info:
        getattr(node, method)(*args, **kwargs)
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {given})"
    assert node.status is INVALID and node.exception_msg is None


# ---------------------------------------------------------------------------
# Showing a result outside a kernel


@pytest.mark.parametrize("value, shown", [(0, "0"), ("", "''"), ([1], "[1]"), (None, "")])
def test_last_output_is_written_as_its_repr(make, capfd, value, shown):
    node = make()
    node.load_memory_cache(TavrinCacheModel(module_statements={}, non_module_outputs={}, last_output=value))
    assert node.show_last_output() is None
    assert capfd.readouterr() == (shown, "")


def test_captured_items_and_error_lines_are_replayed(make, capfd):
    node = make()
    node.show_captured(), node.show_exception_msg()  # nothing held: nothing shown
    node.load_memory_cache(
        TavrinCacheModel(
            module_statements={},
            non_module_outputs={},
            captured=[
                TavrinCapturedModel(type="stream", name="stdout", text="to out\n"),
                TavrinCapturedModel(type="stream", name="stderr", text="to err\n"),
            ],
        )
    )
    node.show_captured()
    assert capfd.readouterr() == ("to out\n", "to err\n")
    node.load_memory_cache(TavrinCacheModel(exception_msg=["first", "second"]))
    node.show_exception_msg()
    assert capfd.readouterr() == ("", "first\nsecond")


# ---------------------------------------------------------------------------
# The pool's result callback, called directly


def response(**result):
    return cloudpickle.dumps(TavrinExecutionResponseModel(status=HTTPStatus.OK, result=TavrinCacheModel(**result)))


def test_result_callback_loads_the_result_and_clears_the_disk_cache(make, tmp_path):
    node = give_result(make())
    node.write_diskcache(str(tmp_path))
    assert node.spill_state is TavrinSpillState.CACHED
    node._status = RUNNING
    answer = node._execute_async_result(response(module_statements={}, non_module_outputs={"y": 2}, last_output=7))
    assert answer == 7 and node.status is SUCCESSFUL and node.outputs == {"y": 2}
    assert node.spill_state is TavrinSpillState.UNCACHED
    with diskcache.Cache(directory=str(tmp_path)) as store:
        assert store.get("status") is None


def test_result_callback_of_a_failed_cell_shows_nothing(make, capfd):
    node = make()
    node._status = RUNNING
    assert node._execute_async_result(response(exception_msg=["cell", "failed"])) is None
    assert node.status is FAILED and node.exception_msg == ["cell", "failed"]
    assert capfd.readouterr() == ("", "")


def test_result_callback_turns_its_own_failure_into_failed(make):
    node = make()
    node._status = RUNNING
    assert node._execute_async_result(b"\x80\x05 not a pickle") is None  # raises nothing into the pool's thread
    assert node.status is FAILED
    red, name, body, text = node.exception_msg
    assert "UnpicklingError" in name and text.startswith("\033[0;31mTavrinPipelineError\033[0m: ")


# ---------------------------------------------------------------------------
# Failures before the result is loaded: FAILED with error lines, then the exception as before


class AnswersText:
    """A remote runner answering something other than bytes."""

    def __init__(self, **kwargs):
        pass

    def ping(self):
        return True, "fine"

    def execute(self, request, send_to_front, verbose, metadata):
        return "not bytes"


class AnswersNoPair(AnswersText):
    def ping(self):
        return (True,)


def closed_pool():
    pool = multiprocessing.get_context("spawn").Pool(1)
    pool.close()
    pool.join()
    return pool


@pytest.mark.parametrize(
    "run, error, text",
    [
        # execute_in_shell raising: a shell without a namespace
        (lambda make: make(ipython_shell=object()).execute(), AttributeError, "has no attribute 'user_ns'"),
        (lambda make: make().execute_async(closed_pool()), ValueError, "Pool not running"),
        (
            lambda make: make().execute_async(None, non_module_inputs={"lock": threading.Lock()}),
            TypeError,
            "cannot pickle '_thread.lock' object",
        ),
        (lambda make: make(metadata=remote_metadata("b", "r")).execute(), TypeError, "Expected bytes, got str"),
        (
            lambda make: make(metadata=remote_metadata("b", "r")).execute_async(None),
            ValueError,
            "need more than 1 value to unpack",
        ),
    ],
    ids=["shell", "closed-pool", "unpicklable-inputs", "answer-type", "ping-answer"],
)
def test_failure_before_the_result_leaves_failed_not_running(make, monkeypatch, run, error, text):
    made = []
    monkeypatch.setattr(snippet_node, "TavrinRemoteUnitRunner", AnswersNoPair if "unpack" in text else AnswersText)
    with pytest.raises(error) as info:
        run(lambda **kwargs: made.append(make(**kwargs)) or made[-1])
    assert text in str(info.value)
    [node] = made
    assert node.status is FAILED
    red, name, body, line = node.exception_msg
    assert error.__name__ in name and line.endswith(str(info.value))


def test_failed_ping_names_its_cause_not_the_callers_exception(make):
    node = make(metadata=remote_metadata(*unreachable()))
    try:
        raise KeyError("the caller's own trouble")
    except KeyError:
        assert node.execute() is None
    red, name, body, text = node.exception_msg
    assert node.status is FAILED and "RuntimeError" in name and body == RESET + RESET
    assert text.startswith("\033[0;31mTavrinPipelineError\033[0m: " + PING_FAILED + "Cannot reach the remote broker")
    assert "Connection refused" in text and "trouble" not in "".join(node.exception_msg)

    node._exception_msg = ["earlier"]
    with pytest.raises(RuntimeError) as info:
        node.execute_async(None)
    assert str(info.value).startswith(PING_FAILED + "Cannot reach the remote broker")
    assert node.status is FAILED and node.exception_msg[3].endswith(str(info.value))


# ---------------------------------------------------------------------------
# On a celery worker


def test_remote_run(make, shell, capfd, remote_worker, worker_urls):
    node = make(
        metadata=remote_metadata(worker_urls["broker"], worker_urls["backend"]),
        code="import os\nprint('remote', x)\nwhere = os.getpid()\nx * 2",
    )
    assert node.execute(non_module_inputs={"x": 21}, verbose=True) == 42
    assert node.status is SUCCESSFUL and shell.user_ns["where"] != __import__("os").getpid()
    assert capfd.readouterr() == ("remote 21\n", "")  # the worker's captured output, replayed
    assert node.execute(non_module_inputs={"x": 1}, send_to_front=False) == 2
    assert capfd.readouterr() == ("", "")


def test_failing_remote_run(make, capfd, remote_worker, worker_urls):
    node = make(metadata=remote_metadata(worker_urls["broker"], worker_urls["backend"]), code="1 / 0")
    assert node.execute() is None and node.status is FAILED
    assert any("ZeroDivisionError" in line for line in node.exception_msg)
    assert capfd.readouterr().err == "\n".join(node.exception_msg)


def test_remote_run_through_a_pool(make, capfd, spawn_pool, remote_worker, worker_urls):
    node = make(metadata=remote_metadata(worker_urls["broker"], worker_urls["backend"]), code="print('kept')\n5")
    node.execute_async(spawn_pool, 0).get(timeout=120)
    assert node.status is SUCCESSFUL and node.last_output == 5
    assert "".join(item.text for item in node.captured) == "kept\n"
    assert capfd.readouterr() == ("", "")


def test_stopped_worker_fails_the_run_with_the_ping_failure(make, monkeypatch, lone_worker):
    monkeypatch.setattr(TavrinRemoteUnitRunner, "ping_timeout", 2.0)
    broker, backend, stop = lone_worker()
    node = make(metadata=remote_metadata(broker, backend), code="3")
    assert node.execute() == 3
    stop()
    assert node.execute() is None and node.status is FAILED
    assert node.exception_msg[3].endswith(PING_FAILED + "No remote worker answered within 2 seconds.")
    with pytest.raises(RuntimeError, match="No remote worker answered"):
        node.execute_async(None)
    assert node.status is FAILED
