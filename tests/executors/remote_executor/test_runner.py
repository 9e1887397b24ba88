"""The remote client (`TavrinRemoteUnitRunner`) against real workers: a run
whose worker dies is reported within seconds, a run that goes on is waited
for (also through a warm shutdown of its worker and a cell that holds the
interpreter lock), a request the broker lost is reported within seconds, a
broker out of reach is an error that says the run may still complete, and a
ping tells a missing client package from a broker that cannot be reached."""

import json
import os
import queue
import signal
import socket
import subprocess
import sys
import threading
import time
from contextlib import ExitStack, contextmanager
from http import HTTPStatus
from pathlib import Path

import cloudpickle
import loopback_services
import pytest
import redis
from celery.exceptions import WorkerLostError
from loopback_services import wait_for

from tavrin_core.executors import TavrinRemoteUnitRunner, TavrinRemoteWorkerLostError
from tavrin_core.executors.remote_executor.runner import WORKER_CONNECTION_PREFIX, connection_name
from tavrin_core.misc.models import TavrinExecutionRequestModel

METADATA = {"component_id": "component-1", "component_name": "Component 1"}


def request_bytes(code, **fields):
    return cloudpickle.dumps(TavrinExecutionRequestModel(cell_code=code, **fields))


def in_background(call, *args):
    """Run `call` in a daemon thread; the queue receives (True, value) or
    (False, exception), and its `finished` the monotonic time of the end. A
    call that never returns leaves the queue empty."""
    box = queue.Queue()

    def target():
        try:
            outcome = (True, call(*args))
        except BaseException as exc:  # handed to the test as it is
            outcome = (False, exc)
        box.finished = time.monotonic()
        box.put(outcome)

    threading.Thread(target=target, daemon=True).start()
    return box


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
# ever store a result, so the client must find out by itself; the same when
# the worker was draining (warm shutdown, no answer to control queries) when
# it was killed. Killing only the child is reported by the worker's main
# process.
@pytest.mark.parametrize("victim", ["main", "draining-main", "child"])
def test_run_whose_worker_dies_is_reported_within_seconds(lone_worker, tmp_path, victim):
    marker = tmp_path / "started"
    runner = TavrinRemoteUnitRunner("component-1", "Component 1", lone_worker.backend, lone_worker.broker)
    code = "import os, time\nopen(marker, 'w').write(str(os.getpid()))\ntime.sleep(120)\n"
    sent = time.monotonic()
    box = in_background(
        runner.execute, request_bytes(code, non_module_inputs={"marker": str(marker)}), False, False, METADATA
    )
    wait_for(lambda: marker.exists() and marker.read_text(), 60, "the run's start")
    child = int(marker.read_text())
    time.sleep(max(0.0, sent + 2.0 - time.monotonic()))
    if victim == "draining-main":
        lone_worker.proc.send_signal(signal.SIGTERM)
        time.sleep(2)
        assert box.empty()  # a draining worker's run goes on

    os.kill(child if victim == "child" else lone_worker.proc.pid, signal.SIGKILL)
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
    assert "may have run in part" in text and "redis://" not in text, text
    # The run stopped with its worker, and the broker keeps no copy of the
    # request to hand to a worker started later.
    wait_for(lambda: not alive(child), 10, "the end of the pool child")
    broker = redis.Redis.from_url(lone_worker.broker)
    try:
        assert broker.llen("celery") == 0 and broker.hlen("unacked") == 0
    finally:
        broker.close()


def outcome_of(box, timeout, what):
    try:
        return box.get(timeout=timeout)
    except queue.Empty:
        pytest.fail(f"execute still waits {timeout:g} s after {what}")


def response_of(outcome):
    ok, value = outcome
    assert ok, f"execute raised {value!r}"
    response = cloudpickle.loads(value)
    assert response.status == HTTPStatus.OK, response.result.exception_msg
    return response


# A warm shutdown (SIGTERM to the worker's main process) stops the worker
# taking requests and answering control queries at once, while its pool
# finishes the run: the run is waited for and answered, and the cell ran
# once. The same when a new worker takes the drained one's host name.
@pytest.mark.parametrize("replaced", [False, True], ids=["drained", "replaced-under-its-name"])
def test_run_outlives_a_warm_shutdown_of_its_worker(lone_worker, tmp_path, replaced):
    runs = tmp_path / "runs"
    runner = TavrinRemoteUnitRunner("component-1", "Component 1", lone_worker.backend, lone_worker.broker)
    # Each run of the cell adds its line.
    box, go = run_until_go(runner, tmp_path, "pid = os.getpid()\nopen(runs, 'a').write(f'{pid}\\n')", runs=str(runs))
    time.sleep(1.5)  # the client has seen the run start
    lone_worker.proc.send_signal(signal.SIGTERM)
    # The run goes on past the time a silent run is given.
    time.sleep(runner.liveness_grace + 2 * runner.liveness_interval)
    if replaced:
        (tmp_path / "second").mkdir()
        second = loopback_services.celery_worker(
            tmp_path / "second", lone_worker.broker, lone_worker.backend, hostname=lone_worker.hostname
        )
        with second:
            go.touch()
            outcome = outcome_of(box, 60, "the warm shutdown")
    else:
        go.touch()
        outcome = outcome_of(box, 60, "the warm shutdown")
    response = response_of(outcome)
    assert runs.read_text() == f"{response.result.non_module_outputs['pid']}\n"  # one run, the one answered
    lone_worker.proc.wait(timeout=30)  # the drained worker ends once its run is done


# A cell that holds the interpreter lock keeps its pool process from writing
# signs of life; its worker, asked, says it still runs it.
def test_run_holding_the_interpreter_lock_is_waited_for(lone_worker):
    runner = TavrinRemoteUnitRunner("component-1", "Component 1", lone_worker.backend, lone_worker.broker)
    runner.liveness_interval, runner.liveness_grace = 0.5, 1.5
    code = "import ctypes\nctypes.PyDLL(None).sleep(6)\ndone = True"  # PyDLL keeps the lock
    response = response_of(
        outcome_of(in_background(runner.execute, request_bytes(code), False, False, METADATA), 90, "the run's end")
    )
    assert response.result.non_module_outputs == {"done": True}


@contextmanager
def paused(proc):
    """The worker's process group (its main process and pool children)
    stopped, as on a frozen host, for the length of the block."""
    os.killpg(proc.pid, signal.SIGSTOP)
    try:
        yield
    finally:
        os.killpg(proc.pid, signal.SIGCONT)


def claim_keys(url):
    backend = redis.Redis.from_url(url)
    try:
        return backend.keys("tavrin-claim-*")
    finally:
        backend.close()


# A worker paused well past the time a silent run is given (no signs of life,
# no answer to control queries) is alive: the run is waited for and answered,
# once. Killed while paused, it is reported lost within seconds of its death.
@pytest.mark.parametrize("then", ["resumed", "killed"])
def test_paused_worker_is_waited_for_and_a_dead_one_reported(lone_worker, tmp_path, then):
    runs = tmp_path / "runs"
    runner = TavrinRemoteUnitRunner("component-1", "Component 1", lone_worker.backend, lone_worker.broker)
    runner.liveness_interval, runner.liveness_grace = 0.5, 1.5
    code = "import os, time\nopen(runs, 'a').write(f'{os.getpid()}\\n')\ntime.sleep(4)\npid = os.getpid()\n"
    box = in_background(
        runner.execute, request_bytes(code, non_module_inputs={"runs": str(runs)}), False, False, METADATA
    )
    wait_for(lambda: runs.exists() and runs.read_text().endswith("\n"), 60, "the run's start")
    with paused(lone_worker.proc):
        time.sleep(runner.liveness_grace + 6 * runner.liveness_timeout)
        assert box.empty(), box.queue
        if then == "killed":
            os.killpg(lone_worker.proc.pid, signal.SIGKILL)
            killed = time.monotonic()
    if then == "killed":
        ok, error = outcome_of(box, 30, "the paused worker was killed")
        assert not ok and isinstance(error, TavrinRemoteWorkerLostError), repr(error)
        assert box.finished - killed < runner.liveness_grace + 10, box.finished - killed
        assert "not to its end" in str(error)
        return
    response = response_of(outcome_of(box, 60, "the worker was resumed"))
    assert runs.read_text() == f"{response.result.non_module_outputs['pid']}\n"  # one run, the one answered


def no_keys_left(worker, what):
    """Wait until the results, claims and broker keys of `worker`'s requests
    are gone (signs of life expire a minute after their run): a result the
    worker stores after its client left goes once it is stored."""

    def left():
        backend = [key for key in backend_keys(worker.backend) if not key.startswith("tavrin-alive-")]
        broker = redis.Redis.from_url(worker.broker)
        try:
            queued = broker.keys("tavrin-*") + [b"unacked"] * broker.hlen("unacked")
        finally:
            broker.close()
        return backend + claim_keys(worker.backend) + queued

    deadline = time.monotonic() + 30
    while left():
        assert time.monotonic() < deadline, f"keys left 30 s after {what}: {left()}"
        time.sleep(0.05)


# Answered requests, a cell's success or its error, and a run whose pool
# process died (celery's WorkerLostError, stored by the worker, or the
# client's own finding when it comes first): their results, claims and
# broker keys go once the client has the answer.
def test_answered_requests_leave_no_keys(lone_worker, tmp_path):
    runner = TavrinRemoteUnitRunner("component-1", "Component 1", lone_worker.backend, lone_worker.broker)
    assert response_of((True, runner.execute(request_bytes("x = 1"), False, False, METADATA)))
    failed = cloudpickle.loads(runner.execute(request_bytes("1 / 0"), False, False, METADATA))
    assert failed.status == HTTPStatus.INTERNAL_SERVER_ERROR
    with pytest.raises(WorkerLostError):
        runner.execute(request_bytes("import os, time\ntime.sleep(1)\nos._exit(3)"), False, False, METADATA)
    no_keys_left(lone_worker, "three answered requests")


# The client gives up on a run before the worker's main process notices the
# death of its pool process (here, paused meanwhile, so asked it cannot say
# whether it holds the run): the loss the main process stores when it goes on
# is dropped, claim and all.
def test_a_run_its_client_gave_up_before_the_worker_found_it_lost_leaves_no_keys(lone_worker, tmp_path):
    runner = TavrinRemoteUnitRunner("component-1", "Component 1", lone_worker.backend, lone_worker.broker)
    runner.liveness_interval, runner.liveness_grace, runner.unresponsive_limit = 0.5, 1.5, 4.0
    box, go = run_until_go(runner, tmp_path, "os._exit(3)")
    os.kill(lone_worker.proc.pid, signal.SIGSTOP)
    try:
        go.touch()
        ok, error = outcome_of(box, 60, "the pool process died")
    finally:
        os.kill(lone_worker.proc.pid, signal.SIGCONT)
    assert not ok and type(error) is TimeoutError, repr(error)
    # Logged once the loss is stored (and dropped).
    log = tmp_path / "worker.log"
    wait_for(lambda: "raised error: WorkerLostError" in log.read_text(errors="replace"), 60, "the worker's own finding")
    no_keys_left(lone_worker, "the lost run")


# An unanswered ping expires in the queue: the worker that takes it later
# discards it and keeps nothing of it in the backend.
def test_an_unanswered_ping_leaves_no_keys(spare_urls, tmp_path):
    probe = TavrinRemoteUnitRunner("probe", "probe", spare_urls["backend"], spare_urls["broker"])
    probe.ping_timeout = 1.0
    assert probe.ping()[0] is False
    hostname = f"tavrin-ping-{os.getpid()}@localhost"
    with loopback_services.celery_worker(tmp_path, spare_urls["broker"], spare_urls["backend"], hostname=hostname):
        # Ready: it has answered a ping sent after the unanswered one.
        assert "Discarding revoked task: tavrin_core.remote.ping" in (tmp_path / "worker.log").read_text()
        assert backend_keys(spare_urls["backend"]) == []


# A worker that stays alive and silent past `unresponsive_limit`: the client
# gives up with a TimeoutError that says the cell may still complete; when it
# does, its result and its claim are gone from the backend.
def test_unresponsive_worker_is_given_up_without_leaving_its_result(lone_worker, tmp_path):
    runs = tmp_path / "runs"
    runner = TavrinRemoteUnitRunner("component-1", "Component 1", lone_worker.backend, lone_worker.broker)
    runner.liveness_interval, runner.liveness_grace, runner.unresponsive_limit = 0.5, 1.5, 4.0
    code = "import time\nopen(runs, 'a').write('start\\n')\ntime.sleep(3)\nopen(runs, 'a').write('done\\n')\n"
    box = in_background(
        runner.execute, request_bytes(code, non_module_inputs={"runs": str(runs)}), False, False, METADATA
    )
    wait_for(lambda: runs.exists() and runs.read_text(), 60, "the run's start")
    with paused(lone_worker.proc):
        stopped = time.monotonic()
        ok, error = outcome_of(box, 60, "the worker was paused")
    assert not ok and type(error) is TimeoutError, repr(error)
    assert box.finished - stopped < runner.unresponsive_limit + 15, box.finished - stopped
    text = str(error)
    assert "may still be running" in text and "may complete" in text and "redis://" not in text, text
    wait_for(lambda: runs.read_text() == "start\ndone\n", 60, "the end of the run")
    # What the finished run stored goes, claim included.
    wait_for(lambda: backend_keys(lone_worker.backend) == [] and not claim_keys(lone_worker.backend), 15, "the keys")
    assert runner.ping()[0] is True


# A cell that runs until the test creates the file `go` (a minute at most),
# once it has created the file `started`.
UNTIL_GO = """import os, time
open(started, 'w').close()
deadline = time.monotonic() + 60
while not os.path.exists(go) and time.monotonic() < deadline:
    time.sleep(0.02)
"""


def run_until_go(runner, tmp_path, then="", **inputs):
    """Send the cell UNTIL_GO, then `then`, in the background; once it has
    begun, answer its box and the file that lets it go on."""
    started, go = tmp_path / "started", tmp_path / "go"
    inputs.update(started=str(started), go=str(go))
    box = in_background(
        runner.execute, request_bytes(UNTIL_GO + then, non_module_inputs=inputs), False, False, METADATA
    )
    wait_for(started.exists, 60, "the run's start")
    return box, go


# A request queued while no worker runs, then the broker restarts and a worker
# starts. Without persistence the request is gone with the broker's data: that
# is reported within seconds, and it never runs. A broker that keeps its data
# hands it to the worker, and the run is answered.
@pytest.mark.parametrize("persistent", [False, True], ids=["without-persistence", "persistent"])
def test_queued_request_across_a_broker_restart(own_redis, tmp_path, persistent):
    runs = tmp_path / "runs"
    broker, backend = own_redis.url(0), own_redis.url(1)
    runner = TavrinRemoteUnitRunner("component-1", "Component 1", backend, broker)
    box = in_background(
        runner.execute,
        request_bytes("open(runs, 'a').write('ran\\n')\nvalue = 7", non_module_inputs={"runs": str(runs)}),
        False,
        False,
        METADATA,
    )
    queue_client = own_redis.client(0)
    try:
        wait_for(lambda: queue_client.llen("celery") == 1, 30, "the request in the queue")
    finally:
        queue_client.close()
    time.sleep(2)  # waiting for a worker is no loss
    assert box.empty()
    own_redis.stop(save=persistent)
    own_redis.start()
    restarted = time.monotonic()
    (tmp_path / "worker").mkdir()
    late = loopback_services.celery_worker(
        tmp_path / "worker", broker, backend, hostname=f"tavrin-late-{os.getpid()}@localhost"
    )
    with late:
        outcome = outcome_of(box, 60, "the broker's restart")
        if persistent:
            assert response_of(outcome).result.non_module_outputs["value"] == 7
            assert runs.read_text() == "ran\n"
            return
        ok, error = outcome
        assert not ok and isinstance(error, TavrinRemoteWorkerLostError), repr(error)
        assert box.finished - restarted < 10, box.finished - restarted
        text = str(error)
        assert "broker no longer holds it" in text and "did not run" in text and "redis://" not in text, text
        # The worker is there and takes requests; the lost one never comes.
        assert runner.ping()[0] is True
        time.sleep(2)
        assert not runs.exists()


# Redis (broker and backend) restarts without its data in the middle of a run:
# the run's state in the backend is gone, but the run goes on, gives signs of
# life and stores its result, which the client receives.
def test_run_goes_on_across_a_redis_restart(own_redis, tmp_path):
    broker, backend = own_redis.url(0), own_redis.url(1)
    (tmp_path / "worker").mkdir()
    hostname = f"tavrin-restart-{os.getpid()}@localhost"
    with loopback_services.celery_worker(tmp_path / "worker", broker, backend, hostname=hostname):
        runner = TavrinRemoteUnitRunner("component-1", "Component 1", backend, broker)
        box, go = run_until_go(runner, tmp_path, "value = 1")
        time.sleep(1.5)
        own_redis.stop()
        own_redis.start()
        # The run goes on past the time a silent run is given.
        time.sleep(runner.liveness_grace + 2 * runner.liveness_interval)
        go.touch()
        assert response_of(outcome_of(box, 60, "the end of the run")).result.non_module_outputs["value"] == 1


# The broker and backend out of reach for longer than the client waits: the
# error says that the run may still complete; it does, once Redis is back.
def test_redis_outage_during_a_run_is_an_error_that_says_it_may_complete(own_redis, tmp_path, caplog):
    broker, backend = own_redis.url(0), own_redis.url(1)
    (tmp_path / "worker").mkdir()
    hostname = f"tavrin-outage-{os.getpid()}@localhost"
    with loopback_services.celery_worker(tmp_path / "worker", broker, backend, hostname=hostname):
        runner = TavrinRemoteUnitRunner("component-1", "Component 1", backend, broker)
        runner.outage_limit = 3.0
        done = tmp_path / "done"
        box, go = run_until_go(runner, tmp_path, "open(done, 'w').close()\nvalue = 1", done=str(done))
        time.sleep(1.5)  # the client has seen the run start
        own_redis.stop()
        down = time.monotonic()
        ok, error = outcome_of(box, 30, "Redis went down")
        assert not ok and type(error) is ConnectionError, repr(error)
        assert box.finished - down < runner.outage_limit + 8, box.finished - down
        text = str(error)
        assert "may still complete there" in text and hostname in text and "redis://" not in text, text
        assert not any("Could not remove task result" in r.getMessage() for r in caplog.records)
        own_redis.start()
        go.touch()
        wait_for(done.exists, 30, "the end of the run on the worker")
        client = own_redis.client(1)
        try:
            wait_for(lambda: client.keys("celery-task-meta-*"), 15, "the run's result in the backend")
        finally:
            client.close()
        # The same client runs the next request once Redis is back.
        again = outcome_of(
            in_background(runner.execute, request_bytes("value = 2"), False, False, METADATA), 60, "Redis came back"
        )
        assert response_of(again).result.non_module_outputs == {"value": 2}


# Redis stops answering in the middle of a run while its connections stay
# open (a hung server; here stopped with SIGSTOP): the client's error comes
# within the outage limit and a few command timeouts, not minutes later.
def test_a_hung_redis_during_a_run_ends_the_wait_within_its_bound(own_redis, tmp_path):
    broker, backend = own_redis.url(0), own_redis.url(1)
    (tmp_path / "worker").mkdir()
    hostname = f"tavrin-hung-{os.getpid()}@localhost"
    with loopback_services.celery_worker(tmp_path / "worker", broker, backend, hostname=hostname):
        runner = TavrinRemoteUnitRunner("component-1", "Component 1", backend, broker)
        runner.outage_limit, runner.response_timeout = 3.0, 1.5
        box, go = run_until_go(runner, tmp_path)
        time.sleep(1.5)  # the client has seen the run start
        own_redis.proc.send_signal(signal.SIGSTOP)
        try:
            hung = time.monotonic()
            ok, error = outcome_of(box, 60, "Redis hung")
        finally:
            own_redis.proc.send_signal(signal.SIGCONT)
            go.touch()  # the run ends, and its worker with it
    assert not ok and type(error) is ConnectionError, repr(error)
    assert box.finished - hung < runner.outage_limit + 3 * runner.response_timeout + 5, box.finished - hung
    assert "may still complete there" in str(error)


# A response longer than the backend takes in one value: a builtin error
# that says the cell ran, with the size and the limit; the worker goes on.
def test_a_response_too_large_for_the_backend_is_an_error_that_says_the_cell_ran(own_redis, tmp_path):
    limit = 1024 * 1024  # Redis's least proto-max-bulk-len
    admin = own_redis.client(0)
    try:
        admin.config_set("proto-max-bulk-len", limit)
    finally:
        admin.close()
    broker, backend = own_redis.url(0), own_redis.url(1)
    (tmp_path / "worker").mkdir()
    hostname = f"tavrin-large-{os.getpid()}@localhost"
    with loopback_services.celery_worker(tmp_path / "worker", broker, backend, hostname=hostname):
        runner = TavrinRemoteUnitRunner("component-1", "Component 1", backend, broker)
        with pytest.raises(ValueError) as caught:
            runner.execute(request_bytes("value = bytes(2 * 1024 * 1024)"), False, False, METADATA)
        text = str(caught.value)
        assert "The cell ran" in text and f"at most {limit} bytes" in text and "redis://" not in text, text
        assert response_of((True, runner.execute(request_bytes("value = 3"), False, False, METADATA)))


def test_a_broker_restart_while_sending_is_reported(runner, monkeypatch):
    # The broker's run id before the send differs from the one after it: the
    # request may be in the lost data or in the new instance.
    monkeypatch.setattr(TavrinRemoteUnitRunner, "_broker_instance", staticmethod(lambda broker: "an-earlier-run"))
    with pytest.raises(ConnectionError, match="restarted while this request was being sent"):
        runner.execute(request_bytes("x = 1"), False, False, METADATA)


def test_long_run_on_a_live_worker_is_waited_for(runner):
    # Looked at often and declared gone quickly, the run gives signs of life
    # all through: a run has no time limit of its own.
    runner.liveness_interval, runner.liveness_timeout, runner.liveness_grace = 0.2, 0.5, 2.5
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
    monkeypatch.setattr(TavrinRemoteUnitRunner, "_wait", lambda self, *args: "not bytes")
    with pytest.raises(TypeError, match="answered a str"):
        runner.execute(request_bytes("x = 1"), False, False, METADATA)


# ---- a worker takes only what it can begin at once ----


def queue_state(url):
    """(requests in the queue, requests taken and not acknowledged)."""
    broker = redis.Redis.from_url(url)
    try:
        return broker.llen("celery"), broker.hlen("unacked")
    finally:
        broker.close()


# A worker of one pool process busy with A leaves B in the queue: when the
# worker is killed, A is reported lost, B waits on and a worker started later
# runs it, once.
def test_request_behind_a_busy_worker_stays_queued_through_its_death(lone_worker, tmp_path):
    marker, runs = tmp_path / "started", tmp_path / "runs"
    runner = TavrinRemoteUnitRunner("component-1", "Component 1", lone_worker.backend, lone_worker.broker)
    busy = "import os, time\nopen(marker, 'w').write(str(os.getpid()))\ntime.sleep(120)\n"
    first = in_background(
        runner.execute, request_bytes(busy, non_module_inputs={"marker": str(marker)}), False, False, METADATA
    )
    wait_for(lambda: marker.exists() and marker.read_text(), 60, "the first run's start")
    second = in_background(
        runner.execute,
        request_bytes("open(runs, 'a').write('ran\\n')\nvalue = 2", non_module_inputs={"runs": str(runs)}),
        False,
        False,
        METADATA,
    )
    wait_for(lambda: queue_state(lone_worker.broker) == (1, 0), 30, "the second request in the queue")
    time.sleep(1.5)  # a worker that took requests ahead would have taken it by now
    assert queue_state(lone_worker.broker) == (1, 0)

    os.kill(lone_worker.proc.pid, signal.SIGKILL)
    ok, error = outcome_of(first, 30, "the worker was killed")
    assert not ok and isinstance(error, TavrinRemoteWorkerLostError), repr(error)
    time.sleep(2)
    assert second.empty() and queue_state(lone_worker.broker) == (1, 0)  # still waiting, not lost
    (tmp_path / "fresh").mkdir()
    fresh = loopback_services.celery_worker(
        tmp_path / "fresh", lone_worker.broker, lone_worker.backend, hostname=f"tavrin-fresh-{os.getpid()}@localhost"
    )
    with fresh:
        assert response_of(outcome_of(second, 60, "a fresh worker started")).result.non_module_outputs["value"] == 2
    assert runs.read_text() == "ran\n"


TAKER_CODE = """
import sys, time
import kombu
taken = []
queue = kombu.Queue("celery", kombu.Exchange("celery", type="direct"), routing_key="celery")
if len(sys.argv) > 2:  # a worker's named connection to the broker, as its main process keeps
    import redis
    named = redis.Redis.from_url(sys.argv[1], client_name=sys.argv[2])
    named.ping()
with kombu.Connection(sys.argv[1]) as connection:
    with connection.Consumer(queue, on_message=taken.append, prefetch_count=1):
        while not taken:
            connection.drain_events(timeout=60)
        print(taken[0].headers["id"], flush=True)  # taken, never acknowledged
        time.sleep(600)
"""


# A consumer takes the request off the queue (into the broker's set of
# unacknowledged requests) and then dies or freezes without beginning it, or
# dies between taking it off the queue and recording it as taken: the client
# says so within seconds, the broker keeps nothing to hand out again, and a
# worker started later never runs it, even when a copy comes back.
@pytest.mark.parametrize("fate", ["killed", "frozen", "popped"])
def test_request_taken_and_never_begun_is_reported_and_never_runs(spare_urls, tmp_path, fate):
    runs = tmp_path / "runs"
    broker, backend = spare_urls["broker"], spare_urls["backend"]
    runner = TavrinRemoteUnitRunner("component-1", "Component 1", backend, broker)
    box = in_background(
        runner.execute,
        request_bytes("open(runs, 'a').write('ran\\n')", non_module_inputs={"runs": str(runs)}),
        False,
        False,
        METADATA,
    )
    wait_for(lambda: queue_state(broker)[0] == 1, 30, "the request in the queue")
    queue_client = redis.Redis.from_url(broker)
    taker = None
    try:
        if fate == "popped":
            copy = queue_client.rpop("celery")
        else:
            taker = subprocess.Popen(
                [sys.executable, "-c", TAKER_CODE, broker], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True
            )
            assert taker.stdout.readline().strip()  # its task id: taken
            assert queue_state(broker) == (0, 1)
            copy = next(iter(queue_client.hgetall("unacked").values()))
            os.kill(taker.pid, signal.SIGKILL if fate == "killed" else signal.SIGSTOP)
        taken = time.monotonic()
        ok, error = outcome_of(box, 30, "the consumer that took it stopped")
        assert not ok and isinstance(error, TavrinRemoteWorkerLostError), repr(error)
        assert box.finished - taken < runner.reserved_grace + 8, box.finished - taken
        text = str(error)
        assert "did not run" in text and "redis://" not in text, text
        assert queue_state(broker) == (0, 0)
        if fate != "popped":  # the message as the broker would hand it out again
            copy = json.dumps(json.loads(copy)[0])
        queue_client.lpush("celery", copy)
    finally:
        queue_client.close()
        if taker is not None:
            taker.kill()
            taker.wait(timeout=30)
    (tmp_path / "worker").mkdir()
    with loopback_services.celery_worker(
        tmp_path / "worker", broker, backend, hostname=f"tavrin-after-{os.getpid()}@localhost"
    ):
        assert response_of((True, runner.execute(request_bytes("x = 1"), False, False, METADATA)))
        log = tmp_path / "worker" / "worker.log"
        wait_for(lambda: "not run: its claim is held" in log.read_text(errors="replace"), 30, "the copy skipped")
    assert not runs.exists()


# A consumer that holds a worker's named connection to the broker (as a
# worker's main process does) takes the request and freezes: alive, silent to
# control queries, it may still begin the request, so the client waits. Once
# it dies, the request is reported lost within seconds, and never runs.
def test_request_taken_by_a_frozen_worker_is_waited_for_until_it_dies(spare_urls, tmp_path):
    broker, backend = spare_urls["broker"], spare_urls["backend"]
    runner = TavrinRemoteUnitRunner("component-1", "Component 1", backend, broker)
    runner.reserved_grace = 1.0
    box = in_background(runner.execute, request_bytes("x = 1"), False, False, METADATA)
    wait_for(lambda: queue_state(broker)[0] == 1, 30, "the request in the queue")
    name = connection_name(WORKER_CONNECTION_PREFIX, f"tavrin-frozen-{os.getpid()}@localhost")
    taker = subprocess.Popen(
        [sys.executable, "-c", TAKER_CODE, broker, name], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True
    )
    try:
        assert taker.stdout.readline().strip()  # its task id: taken
        os.kill(taker.pid, signal.SIGSTOP)
        time.sleep(runner.reserved_grace + 6 * runner.liveness_timeout + 2)
        assert box.empty(), box.queue
        taker.kill()
        killed = time.monotonic()
        taker.wait(timeout=30)
        ok, error = outcome_of(box, 30, "the frozen consumer was killed")
    finally:
        taker.kill()
        taker.wait(timeout=30)
    assert not ok and isinstance(error, TavrinRemoteWorkerLostError), repr(error)
    assert box.finished - killed < runner.reserved_grace + 10, box.finished - killed
    assert "did not run" in str(error)
    assert queue_state(broker) == (0, 0)


# ---- an interrupt of the waiting client withdraws its request ----

CLIENT_CODE = """
import sys, time
import cloudpickle
from tavrin_core.executors import TavrinRemoteUnitRunner
from tavrin_core.misc.models import TavrinExecutionRequestModel
broker, backend, code, folder = sys.argv[1:5]
runner = TavrinRemoteUnitRunner("component-1", "Component 1", backend, broker)
request = cloudpickle.dumps(TavrinExecutionRequestModel(cell_code=code, non_module_inputs={"folder": folder}))
print("waiting", flush=True)
try:
    runner.execute(request, False, False, None)
except KeyboardInterrupt as exc:
    print(" ".join(["interrupted", *str(exc).split()]), flush=True)  # with what it says, if anything
if sys.argv[5:] == ["--stay"]:
    sys.stdin.read()  # the process lives on, as a kernel does
"""

RUNNING_CELL = """
import os, pathlib, time
folder = pathlib.Path(folder)
(folder / "started").write_text(str(os.getpid()))
try:
    time.sleep(120)
except KeyboardInterrupt:
    (folder / "interrupted").write_text("yes")
    raise
(folder / "finished").write_text("yes")
"""


def backend_keys(url):
    backend = redis.Redis.from_url(url)
    try:
        return sorted(key.decode() for key in backend.keys("*") if not key.startswith(b"tavrin-claim-"))
    finally:
        backend.close()


# Ctrl-C while a request waits in the queue: it never runs, also on a worker
# started later; while it runs: the cell gets KeyboardInterrupt in the worker's
# pool process, which stays up and runs the next request, and the run leaves
# no result. Either way the interrupt reaches the caller within seconds.
@pytest.mark.parametrize("where", ["queued", "running"])
def test_interrupt_withdraws_the_request(spare_urls, tmp_path, where):
    broker, backend = spare_urls["broker"], spare_urls["backend"]
    folder = tmp_path / "cell"
    folder.mkdir()
    with ExitStack() as stack:
        if where == "running":
            (tmp_path / "worker").mkdir()
            stack.enter_context(
                loopback_services.celery_worker(
                    tmp_path / "worker", broker, backend, hostname=f"tavrin-int-{os.getpid()}@localhost"
                )
            )
        client = subprocess.Popen(
            [sys.executable, "-c", CLIENT_CODE, broker, backend, RUNNING_CELL, str(folder)],
            stdout=subprocess.PIPE,
            text=True,
        )
        stack.callback(loopback_services.stop, client)
        assert client.stdout.readline() == "waiting\n"
        if where == "queued":
            wait_for(lambda: queue_state(broker) == (1, 0), 30, "the request in the queue")
        else:
            wait_for(lambda: (folder / "started").exists() and (folder / "started").read_text(), 60, "the run")
            child = int((folder / "started").read_text())
        client.send_signal(signal.SIGINT)
        interrupted = time.monotonic()
        out, _ = client.communicate(timeout=30)
        assert out == "interrupted\n" and client.returncode == 0
        assert time.monotonic() - interrupted < 10
        # No result, sign of life or cancel key left (the claim stays).
        wait_for(lambda: backend_keys(backend) == [], 15, "the withdrawn request's keys removed")
        if where == "queued":
            (tmp_path / "worker").mkdir()
            stack.enter_context(
                loopback_services.celery_worker(
                    tmp_path / "worker", broker, backend, hostname=f"tavrin-late-{os.getpid()}@localhost"
                )
            )
        runner = TavrinRemoteUnitRunner("component-1", "Component 1", backend, broker)
        after = response_of((True, runner.execute(request_bytes("import os\npid = os.getpid()"), False, False, None)))
        if where == "running":
            assert (folder / "interrupted").read_text() == "yes"
            assert after.result.non_module_outputs["pid"] == child  # the same pool process
        else:
            assert not (folder / "started").exists()
        assert not (folder / "finished").exists()
        assert queue_state(broker) == (0, 0)
        broker_client = redis.Redis.from_url(broker)
        try:
            assert broker_client.keys("tavrin-*") == []
        finally:
            broker_client.close()


# ---- errors at send time ----


def _closed_port_url(db):
    with socket.socket() as sock:  # a loopback port nobody listens on
        sock.bind(("127.0.0.1", 0))
        return f"redis://:s3cret-pw@127.0.0.1:{sock.getsockname()[1]}/{db}"


def _wrong_password(url):
    return url.replace(url.split(":", 2)[2].split("@")[0], "wr0ng-pw")


def _no_password(url):
    return "redis://" + url.split("@", 1)[1]


# The broker or the result backend out of reach, or refusing the credentials:
# a builtin ConnectionError that names which, says the cell did not run and
# quotes no URL or password; nothing runs.
@pytest.mark.parametrize(
    "broken, make, cause",
    [
        ("broker", lambda url: _closed_port_url(0), "connection refused"),
        ("broker", _wrong_password, "authentication refused"),
        ("broker", _no_password, "authentication refused"),
        ("backend", lambda url: _closed_port_url(1), "connection refused"),
        ("backend", _wrong_password, "authentication refused"),
    ],
    ids=[
        "broker-unreachable",
        "broker-wrong-password",
        "broker-no-password",
        "backend-unreachable",
        "backend-wrong-password",
    ],
)
def test_send_time_errors_are_connection_errors(lone_worker, tmp_path, broken, make, cause):
    urls = {"broker": lone_worker.broker, "backend": lone_worker.backend}
    secrets_ = [urls[broken].split("@")[0]]
    urls[broken] = make(urls[broken])
    secrets_ += ["s3cret-pw", "wr0ng-pw", "redis://"]
    runs = tmp_path / "runs"
    runner = TavrinRemoteUnitRunner("component-1", "Component 1", urls["backend"], urls["broker"])
    sent = time.monotonic()
    with pytest.raises(ConnectionError) as caught:
        runner.execute(
            request_bytes("open(runs, 'a').write('ran')", non_module_inputs={"runs": str(runs)}), False, False, METADATA
        )
    assert time.monotonic() - sent < 20
    assert type(caught.value) is ConnectionError
    text = str(caught.value)
    name = "result backend" if broken == "backend" else "broker"
    assert f"the remote {name} could not be reached" in text and "did not run" in text, text
    assert f"({cause}: " in text and "ChannelPromise" not in text, text
    assert not any(secret in text for secret in secrets_ if secret), text
    assert_nothing_ran(lone_worker, runs)


def assert_nothing_ran(worker, runs):
    """`worker` answers a ping sent after a refused request: had the request
    reached its queue all the same, the worker would have taken it, and run
    it, before the ping."""
    probe = TavrinRemoteUnitRunner("probe", "probe", worker.backend, worker.broker)
    assert probe.ping()[0] is True
    assert not runs.exists()


@contextmanager
def silent_server():
    """A loopback port that takes connections and never answers (a hung
    broker, another service on the port): yields its URL prefix."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    server.settimeout(0.2)
    taken, done = [], threading.Event()

    def accept():
        while not done.is_set():
            try:
                taken.append(server.accept()[0])
            except OSError:  # the timeout, or the socket closed at the end
                continue

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    try:
        yield f"redis://:s3cret-pw@127.0.0.1:{server.getsockname()[1]}/"
    finally:
        done.set()
        thread.join(timeout=5)
        server.close()
        for conn in taken:
            conn.close()


# A broker, a backend or both that take connections and never answer: a ping
# answers (False, text) within about `ping_timeout`, and a send raises the
# builtin ConnectionError within the bound the README states; nothing runs.
# (The bounds hold for any timeouts: shorter ones make a shorter test.)
@pytest.mark.parametrize("silent", ["broker", "backend", "both"])
def test_a_server_that_never_answers_ends_ping_and_send(lone_worker, tmp_path, silent):
    runs = tmp_path / "runs"
    with silent_server() as url:
        urls = {"broker": lone_worker.broker, "backend": lone_worker.backend}
        if silent in ("broker", "both"):
            urls["broker"] = url + "0"
        if silent in ("backend", "both"):
            urls["backend"] = url + "1"
        runner = TavrinRemoteUnitRunner("component-1", "Component 1", urls["backend"], urls["broker"])
        runner.ping_timeout, runner.connect_timeout, runner.response_timeout = 3.0, 2.0, 2.0
        ping = in_background(runner.ping)
        began = time.monotonic()
        ok, (success, text) = outcome_of(ping, 60, "the ping began")
        assert ok and success is False and "redis://" not in text and "s3cret" not in text, text
        assert ping.finished - began < runner.ping_timeout + 5, ping.finished - began
        send = in_background(
            runner.execute,
            request_bytes("open(runs, 'a').write('ran')", non_module_inputs={"runs": str(runs)}),
            False,
            False,
            METADATA,
        )
        began = time.monotonic()
        ok, error = outcome_of(send, 90, "the send began")
    bound = runner.connect_timeout + 4 * runner.response_timeout
    assert not ok and type(error) is ConnectionError, repr(error)
    assert send.finished - began < bound + 5, send.finished - began
    text = str(error)
    assert "did not run" in text and "no answer in time" in text and "s3cret" not in text, text
    assert_nothing_ran(lone_worker, runs)
