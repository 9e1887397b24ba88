"""What the remote client (`TavrinRemoteUnitRunner`) tells its caller stays
true under Redis trouble (restarts, an idle `timeout`, a stopped server),
busy workers and large requests: a request said not to have run never runs,
a live run is never called lost, and an interrupt says whether the request
may still run."""

import os
import signal
import socket
import subprocess
import sys
import textwrap
import time

import loopback_services
import pytest
from loopback_services import wait_for
from test_runner import (
    CLIENT_CODE,
    METADATA,
    RUNNING_CELL,
    in_background,
    outcome_of,
    queue_state,
    request_bytes,
    response_of,
)

from tavrin_core.executors import TavrinRemoteUnitRunner, TavrinRemoteWorkerLostError

# ---- several threads of a fresh process ----

THREADS_CODE = """
import sys, threading
import cloudpickle
from tavrin_core.executors import TavrinRemoteUnitRunner
from tavrin_core.misc.models import TavrinExecutionRequestModel

request = cloudpickle.dumps(TavrinExecutionRequestModel(cell_code="x = 1"))
errors = []
start = threading.Barrier(6)

def run():
    start.wait()
    try:
        TavrinRemoteUnitRunner("c", "C", sys.argv[1], sys.argv[2]).execute(request, False, False, {})
    except BaseException as exc:
        errors.append(f"{type(exc).__name__}: {exc}")

threads = [threading.Thread(target=run) for _ in range(6)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(errors)
"""


# Six threads of a fresh process (eight such processes) send their first
# requests at once, before anything loaded celery: each is answered (celery
# is loaded and a client made by one of them at a time).
def test_first_requests_from_several_threads_at_once(remote_worker, worker_urls, tmp_path):
    procs = [
        subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(THREADS_CODE), worker_urls["backend"], worker_urls["broker"]],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            cwd=tmp_path,
            env=dict(os.environ, JUPYTER_RUNTIME_DIR=str(tmp_path / "jupyter-runtime")),
        )
        for _ in range(8)
    ]
    for proc in procs:
        out, err = proc.communicate(timeout=240)
        assert proc.returncode == 0, err.decode(errors="replace")
        assert out.decode().strip() == "[]", out.decode()


# ---- Redis restarts and idle timeouts ----


def send(runner, code, **inputs):
    """`runner` sends the request of `code` from a thread of its own (see
    in_background)."""
    return in_background(runner.execute, request_bytes(code, non_module_inputs=inputs), False, False, METADATA)


def begin(runner, code, started):
    """Sends `code`, which creates the file `started` as it begins, and
    waits for its start."""
    box = send(runner, code, started=str(started))
    wait_for(started.exists, 60, "the run's start")
    return box


def pool_children(proc):
    """The pool processes of a worker (its main process's children)."""
    text = open(f"/proc/{proc.pid}/task/{proc.pid}/children").read()
    return [int(pid) for pid in text.split()]


def idle(runner, hostname):
    """Whether worker `hostname` holds no request (its pool process is free
    to take the next)."""
    inspect = runner._client().control.inspect(destination=[hostname], timeout=1.0)
    return (inspect.active() or {}).get(hostname) == [] and (inspect.reserved() or {}).get(hostname) == []


@pytest.fixture
def own_worker(own_redis, tmp_path):
    """A worker (prefork, one pool process) on `own_redis`."""
    (tmp_path / "worker").mkdir()
    hostname = f"tavrin-verdicts-{os.getpid()}@localhost"
    broker, backend = own_redis.url(0), own_redis.url(1)
    with loopback_services.celery_worker(tmp_path / "worker", broker, backend, hostname=hostname) as proc:
        yield proc, hostname, TavrinRemoteUnitRunner("component-1", "Component 1", backend, broker)


# The worker's pool process is stopped, so the request its main process
# took waits in it, not begun, while Redis restarts without its data: the
# broker no longer holds the request. The client does not say it did not
# run while a worker holds it; once it says so, the request never runs.
def test_a_request_held_by_a_worker_across_a_restart_is_never_run_after_said_not_run(own_redis, own_worker, tmp_path):
    proc, hostname, runner = own_worker
    runs = tmp_path / "runs"
    (child,) = pool_children(proc)
    wait_for(lambda: idle(runner, hostname), 30, "the worker done with its start-up ping")
    os.kill(child, signal.SIGSTOP)
    try:
        box = send(runner, "open(runs, 'a').write('ran\\n')", runs=str(runs))
        wait_for(lambda: queue_state(runner.broker) == (0, 1), 30, "the request taken")
        own_redis.stop()
        own_redis.start()
        time.sleep(runner.queued_grace + 5)
    finally:
        os.kill(child, signal.SIGCONT)
    ok, error = outcome_of(box, 60, "the pool process went on")
    assert not ok and isinstance(error, TavrinRemoteWorkerLostError), repr(error)
    assert "did not run and never will" in str(error), str(error)
    time.sleep(3)
    assert not runs.exists()


def add_user_without_client_list(admin):
    """A Redis user "notebook" (password SECRET) that may do anything but
    list Redis's clients or read its settings."""
    admin.acl_setuser(
        "notebook",
        enabled=True,
        passwords=[f"+{SECRET}"],
        keys=["*"],
        channels=["*"],
        commands=["+@all", "-client", "-config"],
    )


# A cell holding the interpreter lock keeps its pool process from writing
# signs of life, and Redis closes that process's named connection: idle past
# Redis's `timeout`, or with a restart of Redis. Its worker, asked, still
# holds the run: it is waited for and answered. The same for a client whose
# Redis user may not list Redis's clients or read its settings.
@pytest.mark.parametrize("trouble", ["idle-timeout", "restart", "restart-as-a-user-without-client-list"])
def test_a_run_holding_the_interpreter_lock_is_not_lost_to_redis_closing_its_connection(
    own_redis, own_worker, tmp_path, trouble
):
    proc, hostname, runner = own_worker
    started = tmp_path / "started"
    admin = own_redis.client(0)
    try:
        if trouble == "idle-timeout":
            admin.config_set("timeout", 2)
        if trouble.endswith("user-without-client-list"):
            add_user_without_client_list(admin)
            runner = TavrinRemoteUnitRunner(
                "component-1",
                "Component 1",
                runner.backend.replace(f":{own_redis.password}@", f"notebook:{SECRET}@"),
                runner.broker.replace(f":{own_redis.password}@", f"notebook:{SECRET}@"),
            )
    finally:
        admin.close()
    runner.liveness_interval, runner.liveness_grace = 0.5, 1.5
    code = "import ctypes\nopen(started, 'w').close()\nctypes.PyDLL(None).sleep(9)\ndone = True"  # keeps the lock
    box = begin(runner, code, started)
    if trouble.startswith("restart"):
        time.sleep(2)
        own_redis.stop()
        own_redis.start()
        if trouble.endswith("user-without-client-list"):  # (users go with a restart)
            admin = own_redis.client(0)
            try:
                add_user_without_client_list(admin)
            finally:
                admin.close()
    assert response_of(outcome_of(box, 90, "the run's end")).result.non_module_outputs["done"] is True


# ---- the bound of a silent run ----


# The worker is paused past `unresponsive_limit`, and its run ends just as the
# client reaches the bound (here: the worker is resumed and its result stored
# while the client asks it, the last look before the bound): the result that
# arrived is the answer, not a TimeoutError.
def test_a_result_that_arrives_at_the_bound_is_returned(own_redis, own_worker, tmp_path):
    proc, hostname, runner = own_worker
    runner.liveness_interval, runner.liveness_grace, runner.unresponsive_limit = 0.5, 1.5, 4.0
    started = tmp_path / "started"
    code = "import time\nopen(started, 'w').close()\ntime.sleep(1)\nvalue = 5"
    backend = own_redis.client(1)
    resumed = []

    def holds(app, holder, task_id):  # the worker, paused, does not answer
        if not resumed:
            time.sleep(max(0.0, paused_at + runner.unresponsive_limit + 2.0 - time.monotonic()))
            os.killpg(proc.pid, signal.SIGCONT)
            resumed.append(task_id)
            wait_for(lambda: b"SUCCESS" in (backend.get(f"celery-task-meta-{task_id}") or b""), 30, "the result")
        return None

    runner._holds = holds
    try:
        box = begin(runner, code, started)
        os.killpg(proc.pid, signal.SIGSTOP)
        paused_at = time.monotonic()
        outcome = outcome_of(box, 60, "the worker was resumed")
    finally:
        os.killpg(proc.pid, signal.SIGCONT)
        backend.close()
    assert resumed, "the client never reached the bound"
    assert response_of(outcome).result.non_module_outputs["value"] == 5


# ---- large requests ----


# A request longer than the broker takes in one value (here 1 MiB, Redis's
# least proto-max-bulk-len): its inputs or its code. Refused before the send
# with an error that says so, with the size and the limit, and that the cell
# did not run; the next request runs.
@pytest.mark.parametrize("where", ["input", "code"])
def test_a_request_too_large_for_the_broker_is_refused_saying_so(own_redis, own_worker, tmp_path, where):
    proc, hostname, runner = own_worker
    limit = 1024 * 1024
    admin = own_redis.client(0)
    try:
        admin.config_set("proto-max-bulk-len", limit)
    finally:
        admin.close()
    runs = tmp_path / "runs"
    code = "open(runs, 'a').write('ran\\n')\n"
    inputs = {"runs": str(runs)}
    if where == "input":
        inputs["blob"] = os.urandom(900 * 1024)
    else:
        code += f"blob = {'x' * 900 * 1024!r}\n"
    with pytest.raises(ValueError) as caught:
        runner.execute(request_bytes(code, non_module_inputs=inputs), False, False, METADATA)
    text = str(caught.value)
    assert "too large for the remote broker" in text and f"at most {limit} bytes" in text, text
    assert "did not run" in text and "redis://" not in text, text
    assert response_of((True, runner.execute(request_bytes("value = 3"), False, False, METADATA)))
    assert not runs.exists()


# ---- a busy worker ----


# Every pool process of the worker is busy with another request: a ping is
# answered (by the worker's main process) within its time, and a request
# sent then waits in the queue and runs once a process is free.
def test_a_worker_whose_processes_are_busy_answers_the_ping(own_worker, tmp_path):
    proc, hostname, runner = own_worker
    started = tmp_path / "started"
    code = "import time\nopen(started, 'w').close()\ntime.sleep(12)\nvalue = 1"
    busy = begin(runner, code, started)
    other = TavrinRemoteUnitRunner("component-2", "Component 2", runner.backend, runner.broker)
    begun = time.monotonic()
    ok, message = other.ping()
    assert ok is True and hostname in message and "busy" in message, message
    assert time.monotonic() - begun < other.ping_timeout + 3
    assert busy.empty()
    queued = in_background(other.execute, request_bytes("value = 2"), False, False, METADATA)
    assert response_of(outcome_of(busy, 60, "the busy run")).result.non_module_outputs["value"] == 1
    assert response_of(outcome_of(queued, 60, "the busy run's end")).result.non_module_outputs["value"] == 2


# ---- interrupts while Redis is in trouble ----


# Ctrl-C while Redis is stopped (SIGSTOP, for 4 s) and the request waits
# behind a busy worker: the interrupt reaches the caller within its bound,
# saying that the request may still run, and once Redis is back the client
# withdraws it, so that it never runs. Ctrl-C after a restart of Redis wiped
# a running request's claim: the run is stopped on the worker, and the
# interrupt says nothing more.
@pytest.mark.parametrize("trouble", ["stopped-while-queued", "restarted-while-running"])
def test_an_interrupt_during_redis_trouble_says_whether_the_request_may_still_run(
    own_redis, own_worker, tmp_path, trouble
):
    proc, hostname, runner = own_worker
    folder = tmp_path / "cell"
    folder.mkdir()
    if trouble == "stopped-while-queued":
        busy = begin(runner, "import time\nopen(started, 'w').close()\ntime.sleep(12)", tmp_path / "busy")
    client = subprocess.Popen(
        [sys.executable, "-c", CLIENT_CODE, runner.broker, runner.backend, RUNNING_CELL, str(folder), "--stay"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert client.stdout.readline() == "waiting\n"
        if trouble == "stopped-while-queued":
            wait_for(lambda: queue_state(runner.broker)[0] == 1, 30, "the request in the queue")
            time.sleep(1.5)  # the client has marked it queued
            own_redis.proc.send_signal(signal.SIGSTOP)
            try:
                interrupted = time.monotonic()
                client.send_signal(signal.SIGINT)
                line = client.stdout.readline()
                elapsed = time.monotonic() - interrupted
                time.sleep(max(0.0, interrupted + 4 - time.monotonic()))
            finally:
                own_redis.proc.send_signal(signal.SIGCONT)
            assert line.startswith("interrupted The remote request") and "may still run" in line, line
            assert elapsed < runner.interrupt_timeout + 2, elapsed
            response_of(outcome_of(busy, 60, "the busy run's end"))
            time.sleep(3)  # the worker is free: a request still queued would begin now
            assert not (folder / "started").exists()
        else:
            wait_for((folder / "started").exists, 60, "the run's start")
            own_redis.stop()
            own_redis.start()
            time.sleep(2)
            client.send_signal(signal.SIGINT)
            line = client.stdout.readline()
            assert line == "interrupted\n", line
            wait_for((folder / "interrupted").exists, 10, "the run interrupted on the worker")
            time.sleep(1)
            assert not (folder / "finished").exists()
    finally:
        client.stdin.close()
        loopback_services.stop(client)


# ---- what errors show, and what a client that gave up leaves ----

SECRET = "s3cr3t-pw"


def closed_port():
    with socket.socket() as sock:  # a loopback port nobody listens on
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


# Ping and send errors show no password, also of malformed URLs (no scheme, a
# password in the path) and of a password inside a query value; a rediss://
# URL without ssl_cert_reqs is named as such by both.
@pytest.mark.parametrize(
    "backend, broker, named",
    [
        ("redis:/:{secret}@127.0.0.1:{port}/1", "{secret}@127.0.0.1:{port}/0", None),
        (
            "redis://127.0.0.1:{port}/1?sentinel_kwargs=%7B%22password%22%3A%20%22{secret}%22%7D",
            "redis://:{secret}@127.0.0.1:{port}/0",
            None,
        ),
        ("rediss://:{secret}@127.0.0.1:{port}/1", "rediss://:{secret}@127.0.0.1:{port}/0", "ssl_cert_reqs"),
    ],
    ids=["malformed", "query-json", "rediss-without-ssl_cert_reqs"],
)
def test_ping_and_send_errors_show_no_password_and_name_the_setting(backend, broker, named):
    port = closed_port()
    runner = TavrinRemoteUnitRunner(
        "c", "C", backend.format(secret=SECRET, port=port), broker.format(secret=SECRET, port=port)
    )
    runner.ping_timeout = 2.0
    ok, message = runner.ping()
    with pytest.raises(ConnectionError) as caught:
        runner.execute(request_bytes("x = 1"), False, False, METADATA)
    sent = str(caught.value)
    assert ok is False
    for text in (message, sent):
        assert SECRET not in text, text
        if named:
            assert named in text, text
    assert "did not run" in sent


KILLED_CLIENT = """
import sys
import cloudpickle
from tavrin_core.executors import TavrinRemoteUnitRunner
from tavrin_core.misc.models import TavrinExecutionRequestModel
broker, backend, started = sys.argv[1:4]
code = "import time\\nopen(started, 'w').close()\\ntime.sleep(3)"
request = cloudpickle.dumps(TavrinExecutionRequestModel(cell_code=code, non_module_inputs={"started": started}))
TavrinRemoteUnitRunner("component-1", "Component 1", backend, broker).execute(request, False, False, None)
"""


# A client gone while its request runs (killed, or given up on a broker out
# of reach) never removes the claim: once the run has ended, the claim is
# kept only as long as the broker could hand the request out again.
def test_the_claim_of_a_run_whose_client_is_gone_is_kept_only_while_needed(own_redis, own_worker, tmp_path):
    proc, hostname, runner = own_worker
    started = tmp_path / "started"
    client = subprocess.Popen([sys.executable, "-c", KILLED_CLIENT, runner.broker, runner.backend, str(started)])
    try:
        wait_for(started.exists, 60, "the run's start")
    finally:
        client.kill()
        client.wait(timeout=30)
    backend = own_redis.client(1)
    try:
        wait_for(lambda: backend.keys("celery-task-meta-*"), 30, "the run's end")
        (claim,) = backend.keys("tavrin-claim-*")
        wait_for(lambda: 0 < backend.ttl(claim) <= 3600, 10, "the claim kept an hour at most")
    finally:
        backend.close()
