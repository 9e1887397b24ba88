"""The remote client (`TavrinRemoteUnitRunner`) against real workers: a run
whose worker dies is reported within seconds, a long run on a live worker is
waited for, and a ping tells a missing client package from a broker that
cannot be reached."""

import os
import queue
import signal
import threading
import time
from http import HTTPStatus
from pathlib import Path

import cloudpickle
import pytest
import redis
from celery.exceptions import WorkerLostError

from tavrin_core.executors import TavrinRemoteUnitRunner, TavrinRemoteWorkerLostError
from tavrin_core.misc.models import TavrinExecutionRequestModel

METADATA = {"component_id": "component-1", "component_name": "Component 1"}


def request_bytes(code, **fields):
    return cloudpickle.dumps(TavrinExecutionRequestModel(cell_code=code, **fields))


def in_background(call, *args):
    """Run `call` in a daemon thread; the queue receives (True, value) or
    (False, exception). A call that never returns leaves the queue empty."""
    box = queue.Queue()

    def target():
        try:
            box.put((True, call(*args)))
        except BaseException as exc:  # handed to the test as it is
            box.put((False, exc))

    threading.Thread(target=target, daemon=True).start()
    return box


def wait_for(check, timeout, what):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            pytest.fail(f"{what} not within {timeout:g} s")
        time.sleep(0.05)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # a killed child that its parent has not reaped yet is gone too
    try:
        return Path(f"/proc/{pid}/stat").read_text().split(") ", 1)[1][0] != "Z"
    except (OSError, IndexError):
        return False


# The worker's main process killed two seconds into a run: its pool child dies
# with it (celery gives pool processes a parent-death signal) and nothing will
# ever store a result, so the client must find out by itself. Killing only the
# child is reported by the worker's main process.
@pytest.mark.parametrize("victim", ["main", "child"])
def test_run_whose_worker_dies_is_reported_within_seconds(lone_worker, tmp_path, victim):
    marker = tmp_path / "started"
    runner = TavrinRemoteUnitRunner("component-1", "Component 1", lone_worker.backend, lone_worker.broker)
    code = "import os, time\nopen(marker, 'w').write(str(os.getpid()))\ntime.sleep(120)\n"
    sent = time.monotonic()
    box = in_background(runner.execute, request_bytes(code, non_module_inputs={"marker": str(marker)}),
                        False, False, METADATA)
    wait_for(lambda: marker.exists() and marker.read_text(), 60, "the run's start")
    child = int(marker.read_text())
    time.sleep(max(0.0, sent + 2.0 - time.monotonic()))

    os.kill(lone_worker.proc.pid if victim == "main" else child, signal.SIGKILL)
    killed = time.monotonic()
    try:
        ok, outcome = box.get(timeout=30)
    except queue.Empty:
        pytest.fail(f"execute still waits 30 s after the worker's {victim} process was killed")
    elapsed = time.monotonic() - killed

    assert not ok, f"execute answered {outcome!r}"
    assert isinstance(outcome, WorkerLostError), repr(outcome)
    if victim == "child":
        assert not isinstance(outcome, TavrinRemoteWorkerLostError)
        assert elapsed < 5, elapsed
        assert runner.ping()[0] is True  # the worker carries on with a new child
        return
    assert isinstance(outcome, TavrinRemoteWorkerLostError)
    assert elapsed < 15, elapsed
    text = str(outcome)
    assert lone_worker.hostname in text and "gone" in text and "lost" in text
    assert "redis://" not in text
    # The run stopped with its worker, and the broker keeps no copy of the
    # request to hand to a worker started later.
    wait_for(lambda: not alive(child), 10, "the end of the pool child")
    broker = redis.Redis.from_url(lone_worker.broker)
    try:
        assert broker.llen("celery") == 0 and broker.hlen("unacked") == 0
    finally:
        broker.close()


def test_long_run_on_a_live_worker_is_waited_for(runner):
    # Checked often and declared gone quickly, the worker still holds the run
    # all through: a run has no time limit of its own.
    runner.liveness_interval, runner.liveness_timeout, runner.liveness_misses = 0.2, 0.5, 2
    answer = runner.execute(request_bytes("import time\ntime.sleep(4)\ndone = True"), False, False, METADATA)
    response = cloudpickle.loads(answer)
    assert response.status == HTTPStatus.OK, response.result.exception_msg
    assert response.result.non_module_outputs == {"done": True}


# ---- ping answers ----

PING_CODE = """
import socket, sys
if {hide}:
    sys.modules["redis"] = None  # as if installed without the client package
from tavrin_core.executors import TavrinRemoteUnitRunner
with socket.socket() as sock:  # a loopback port nobody listens on
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
url = "redis://:s3cret-pw@127.0.0.1:%d/" % port
runner = TavrinRemoteUnitRunner("c", "C", url + "1", url + "0")
runner.ping_timeout = 2.0
ok, message = runner.ping()
print(ok)
print(message)
"""


@pytest.mark.parametrize(
    "hide, expected, unexpected",
    [
        (True, "'redis'", "Cannot reach"),
        (False, "Cannot reach the remote broker", "not installed"),
    ],
    ids=["missing-package", "unreachable-broker"],
)
def test_ping_tells_missing_package_from_unreachable_broker(run_python, hide, expected, unexpected):
    ok, message = run_python(PING_CODE.format(hide=hide), timeout=60).decode().split("\n", 1)
    assert ok == "False"
    assert expected in message and unexpected not in message, message
    if hide:
        assert "not installed" in message
    assert "s3cret-pw" not in message and "redis://" not in message, message


# ---- what a process pool carries ----

LAZY_CODE = """
import pickle, sys
from tavrin_core.executors import TavrinRemoteUnitRunner
runner = TavrinRemoteUnitRunner("c", "C", "redis://127.0.0.1:1/1", "redis://127.0.0.1:1/0")
runner.ping_timeout = 3.5
copy = pickle.loads(pickle.dumps(runner.execute))  # as a pool carries the task's function
assert copy.__self__ is not runner and copy.__func__ is TavrinRemoteUnitRunner.execute
assert vars(copy.__self__) == vars(runner)
assert "celery" not in sys.modules, sorted(m for m in sys.modules if m.startswith("celery"))

from celery.exceptions import WorkerLostError
from tavrin_core.executors import TavrinRemoteWorkerLostError
from tavrin_core.executors.remote_executor import runner as module
assert issubclass(TavrinRemoteWorkerLostError, WorkerLostError)
assert module.TavrinRemoteWorkerLostError is TavrinRemoteWorkerLostError
error = pickle.loads(pickle.dumps(TavrinRemoteWorkerLostError("gone")))
assert type(error) is TavrinRemoteWorkerLostError and str(error) == "gone"
print("ok")
"""


def test_runner_travels_by_standard_pickle_without_loading_celery(run_python):
    assert run_python(LAZY_CODE, timeout=60).decode().strip() == "ok"


def test_an_answer_other_than_bytes_is_an_error(runner, monkeypatch):
    # A worker of another application under the same task name answers text.
    monkeypatch.setattr(TavrinRemoteUnitRunner, "_wait", lambda self, app, result: "not bytes")
    with pytest.raises(TypeError, match="answered a str"):
        runner.execute(request_bytes("x = 1"), False, False, METADATA)
