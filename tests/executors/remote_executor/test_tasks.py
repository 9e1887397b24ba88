import multiprocessing
import pickle
import socket
import subprocess
import sys
import time
from collections import OrderedDict
from http import HTTPStatus

import cloudpickle
import pytest
from celery import Task
from tavrin_core.executors.remote_executor.tasks import (
    TavrinRemoteComponentExecuteTask,
    TavrinRemotePingTask,
)

from tavrin_core.executors import TavrinRemoteUnitRunner
from tavrin_core.executors.remote_executor import tasks
from tavrin_core.misc.models import TavrinExecutionRequestModel

METADATA = {"component_id": "component-1", "component_name": "Component 1"}


def request_bytes(code, **fields):
    return cloudpickle.dumps(TavrinExecutionRequestModel(cell_code=code, **fields))


def run_remote(runner, code, metadata=METADATA, **fields):
    answer = runner.execute(request_bytes(code, **fields), False, False, metadata)
    assert isinstance(answer, bytes)
    return cloudpickle.loads(answer)


def stream_text(response, name="stdout"):
    return "".join(c.text for c in response.result.captured or [] if c.type == "stream" and c.name == name)


# ---- the task classes in this process (argument checks and the error path;
# nothing here reaches the real execute_in_process) ----


@pytest.fixture
def fake_execute(monkeypatch):
    """Replaces the module's execute_in_process; `behaviour` decides what it does."""
    calls = []

    class Fake:
        behaviour = staticmethod(lambda **kwargs: b"response")

        def __call__(self, **kwargs):
            calls.append(kwargs)
            return self.behaviour(**kwargs)

    fake = Fake()
    fake.calls = calls
    monkeypatch.setattr(tasks, "execute_in_process", fake)
    return fake


def test_ping_task_class():
    assert issubclass(TavrinRemotePingTask, Task) and issubclass(TavrinRemoteComponentExecuteTask, Task)
    # celery names them from the worker application's registration
    assert TavrinRemotePingTask.name is None and TavrinRemoteComponentExecuteTask.name is None
    assert TavrinRemotePingTask().run() == (True, "Connection succesful.")


# A wrong argument is a task error (the binder's, tested with the runtime), not
# an error response, and nothing runs.
@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("text",), {}),
        ((None,), {}),
        ((bytearray(b"x"),), {}),
        ((b"x",), {"metadata": OrderedDict()}),
        ((b"x", True, False, ["component"]), {}),
        ((), {}),
        ((b"x", True, False, None, 5), {}),
    ],
)
def test_execute_task_rejects_arguments_before_running(fake_execute, args, kwargs):
    with pytest.raises(TypeError):
        TavrinRemoteComponentExecuteTask().run(*args, **kwargs)
    assert fake_execute.calls == []


def test_execute_task_passes_arguments_and_answer_through(fake_execute):
    task = TavrinRemoteComponentExecuteTask()
    assert task.run(b"req") == b"response"
    assert task.run(request=b"req2", send_to_front=0, verbose="yes", metadata=METADATA) == b"response"
    assert fake_execute.calls == [
        dict(iopub_port=0, request=b"req", send_to_front=True, verbose=False, metadata=None),
        dict(iopub_port=0, request=b"req2", send_to_front=0, verbose="yes", metadata=METADATA),
    ]


def _raise_value_error(**kwargs):
    raise ValueError("worker kernel broke")


@pytest.mark.parametrize(
    "behaviour, last_line",
    [
        (_raise_value_error, "ValueError: worker kernel broke"),
        (lambda **kwargs: "not bytes", "TypeError: Expected bytes, got str"),
    ],
)
def test_execute_task_answers_failures_as_error_response(fake_execute, behaviour, last_line):
    fake_execute.behaviour = behaviour
    response = cloudpickle.loads(TavrinRemoteComponentExecuteTask().run(b"req"))
    assert response.status == HTTPStatus.INTERNAL_SERVER_ERROR
    assert response.message.endswith(last_line + "\n")
    assert response.result.exception_msg == response.message.split("\n")
    assert response.result.exception_msg[-1] == ""


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_execute_task_lets_interrupts_through(fake_execute, exc):
    def behaviour(**kwargs):
        raise exc()

    fake_execute.behaviour = behaviour
    with pytest.raises(exc):
        TavrinRemoteComponentExecuteTask().run(b"req")


# ---- through Redis and a real worker ----


def test_ping_worker(runner):
    assert runner.ping() == (True, "Connection succesful.")


def test_run_on_worker(runner):
    response = run_remote(
        runner,
        "import json\nprint('hello', x)\ntotal = x + offset",
        non_module_inputs={"x": 40},
        parameters={"offset": 2},
    )
    assert response.status == HTTPStatus.OK, response.result.exception_msg
    assert response.result.non_module_outputs["total"] == 42
    assert "json" in response.result.module_statements
    assert stream_text(response) == "hello 40\n"


def test_runs_in_one_worker_child_see_nothing_of_each_other(runner):
    first = run_remote(runner, "import os\nleftover = os.getpid()")
    second = run_remote(
        runner,
        "import os\npid = os.getpid()\nseen = [n for n in ('leftover', 'os') if n in globals()]",
        metadata=None,
    )
    assert first.status == second.status == HTTPStatus.OK
    assert second.result.non_module_outputs["pid"] == first.result.non_module_outputs["leftover"]
    assert second.result.non_module_outputs["seen"] == ["os"]  # its own import only
    assert "leftover" not in second.result.non_module_outputs


def test_cells_that_await_run_on_the_worker_and_leave_nothing_pending(runner):
    leave = "import asyncio\nleft = asyncio.ensure_future(asyncio.sleep(1000))\ndel left\nawait asyncio.sleep(0, 42)"
    look = "import asyncio\nawait asyncio.sleep(0)\nlen(asyncio.all_tasks())"
    first, second = run_remote(runner, leave), run_remote(runner, look)
    assert first.status == HTTPStatus.OK and first.result.last_output == 42
    assert second.status == HTTPStatus.OK and second.result.last_output == 1  # its own task only


def test_cell_error_comes_back_as_the_worker_built_it(runner):
    response = run_remote(runner, "def f():\n    return 1 / 0\nf()")
    assert response.status == HTTPStatus.INTERNAL_SERVER_ERROR
    assert "ZeroDivisionError" in response.message
    # the shell's structured traceback, not the plain text split at line breaks
    assert response.result.exception_msg != response.message.split("\n")


def test_output_that_cannot_be_serialised_is_dropped(runner):
    response = run_remote(runner, "import threading\nlock = threading.Lock()\nkept = 1")
    assert response.status == HTTPStatus.PARTIAL_CONTENT
    assert response.result.non_module_outputs == {"kept": 1}
    assert "lock" in response.message
    assert stream_text(response, "stderr") == response.message


def test_damaged_payload_gives_error_response(runner):
    response = cloudpickle.loads(runner.execute(b"\x80\x05 this is not a pickle", False, False, METADATA))
    assert response.status == HTTPStatus.INTERNAL_SERVER_ERROR
    assert "UnpicklingError" in response.message
    assert response.result.exception_msg == response.message.split("\n")
    assert response.result.exception_msg[-1] == ""
    # the worker is still there
    assert runner.ping()[0] is True


def test_wrong_argument_type_is_raised_to_the_client(runner):
    with pytest.raises(TypeError, match=r"'request'"):
        runner.execute("print(1)", False, False, METADATA)


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_runner_works_from_a_process_pool(runner, method):
    runner.ping()  # the parent's client exists before the pool starts
    copy = pickle.loads(pickle.dumps(runner))
    assert copy._app is None and (copy.identifier, copy.broker) == (runner.identifier, runner.broker)
    with multiprocessing.get_context(method).Pool(1) as pool:
        pending = pool.apply_async(runner.execute, (request_bytes("value = 'pooled'"), False, False, METADATA))
        response = cloudpickle.loads(pending.get(timeout=120))
    assert response.result.non_module_outputs == {"value": "pooled"}


# ---- ping failures are answers, and come quickly ----


def _no_broker(worker_urls):
    # a loopback port nobody listens on
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    return f"redis://127.0.0.1:{port}/0", f"redis://127.0.0.1:{port}/1"


def _no_worker(worker_urls):
    # the test Redis, on a database no worker listens to
    return worker_urls["broker"].rsplit("/", 1)[0] + "/7", worker_urls["backend"]


@pytest.mark.parametrize("where", [_no_broker, _no_worker], ids=["no-broker", "no-worker"])
def test_ping_failure_is_false_and_bounded(worker_urls, where):
    broker, backend = where(worker_urls)
    lost = TavrinRemoteUnitRunner("component-2", "Component 2", backend, broker)
    lost.ping_timeout = 2.0
    started = time.monotonic()
    success, message = lost.ping()
    elapsed = time.monotonic() - started
    assert success is False and isinstance(message, str) and message
    assert elapsed < 10
    assert "redis://" not in message  # no URL (and so no password) in the text


def test_importing_the_package_entries_starts_nothing(tmp_path):
    code = (
        "import sys, threading, tavrin_core.executors, tavrin_core.executors.remote_executor\n"
        "assert threading.active_count() == 1, threading.enumerate()\n"
        "assert 'celery' not in sys.modules and 'ipykernel' not in sys.modules\n"
        "from tavrin_core.executors import TavrinRemoteUnitRunner\n"
        "assert TavrinRemoteUnitRunner.__module__ == 'tavrin_core.executors.remote_executor.runner'\n"
        "assert threading.active_count() == 1, threading.enumerate()\n"
    )
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
