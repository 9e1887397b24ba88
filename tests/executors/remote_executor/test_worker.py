"""The remote worker application as its cells meet it: their logging, what
they write to descriptors 1 and 2 and their warnings come back in their
captured output, while the worker keeps its own log lines; and its main
process, which forks the pool processes, runs no thread beside them and keeps
its named connection to the broker to itself."""

import os
import re
import signal
from pathlib import Path

import cloudpickle
import redis
from kernels import run_cell, started_kernel
from loopback_services import wait_for

from tavrin_core.executors import TavrinRemoteUnitRunner
from tavrin_core.executors.remote_executor.runner import WORKER_CONNECTION_PREFIX, connection_name
from tavrin_core.misc.models import TavrinExecutionRequestModel


def captured_text(runner, code):
    answer = runner.execute(cloudpickle.dumps(TavrinExecutionRequestModel(cell_code=code)), False, False, None)
    response = cloudpickle.loads(answer)
    return "".join(item.text for item in response.result.captured or [] if item.type == "stream")


# A cell that configures logging, then a later one in the same pool process
# that only logs: each one's lines are in its own captured output and not in
# the worker's log, which still has the worker's own lines.
def test_cell_logging_reaches_its_captured_output(lone_worker, tmp_path):
    runner = TavrinRemoteUnitRunner("component-1", "Component 1", lone_worker.backend, lone_worker.broker)
    first = captured_text(
        runner, "import logging\nlogging.basicConfig(level=logging.INFO)\nlogging.info('i-A')\nlogging.warning('w-A')"
    )
    assert "INFO:root:i-A\n" in first and "WARNING:root:w-A\n" in first, first
    second = captured_text(runner, "import logging\nlogging.getLogger('cell').warning('w-B')\nprint('p-B')")
    # (Through the handler the first cell made, which holds that cell's
    # output stream: how such a stream writes into a later run is the run
    # routines' matter; here it is where the line goes.)
    assert "w-B" in second and "p-B\n" in second and "w-A" not in second, second
    log = (tmp_path / "worker.log").read_text(errors="replace")
    assert not any(line in log for line in ("i-A", "w-A", "w-B")), log[-2000:]
    assert "Task tavrin_core.remote.execute[" in log and "] received" in log and "succeeded in" in log


def captured_items(runner, code):
    answer = runner.execute(cloudpickle.dumps(TavrinExecutionRequestModel(cell_code=code)), False, False, None)
    response = cloudpickle.loads(answer)
    assert response.status == 200, response.message
    return [(item.name, item.text) for item in response.result.captured or [] if item.type == "stream"]


# What a cell writes to descriptors 1 and 2 (os.write, a process it starts,
# a C printf) comes back in its captured output in whole lines, each once,
# and the worker's log, where the worker's own descriptors lead, has none of it.
FD_CELL = r"""
import ctypes, os, subprocess
print('py one')
os.write(1, b'fd one\nfd tw')
os.write(1, b'o\n')
os.write(2, b'fd err\n')
subprocess.run(['sh', '-c', 'echo child out; echo child err >&2'], check=True)
os.write(1, b'no break')
ctypes.CDLL(None).printf(b'c printf\n')
"""


def test_descriptor_output_reaches_the_captured_output_not_the_log(lone_worker, tmp_path):
    runner = TavrinRemoteUnitRunner("component-1", "Component 1", lone_worker.backend, lone_worker.broker)
    for _ in range(10):
        items = captured_items(runner, FD_CELL)
        out = "".join(text for name, text in items if name == "stdout")
        err = "".join(text for name, text in items if name == "stderr")
        assert sorted(out.splitlines()) == sorted(["py one", "fd one", "fd two", "child out", "no breakc printf"])
        assert out.endswith("\n") and "py one\n" in out and "fd one\nfd two\n" in out, items
        assert err == "fd err\nchild err\n", items
    log = (tmp_path / "worker.log").read_text(errors="replace")
    assert not [text for text in ("fd one", "fd tw", "fd err", "child out", "child err", "no break") if text in log]
    assert "succeeded in" in log


# A cell's warnings come back as a notebook cell shows them in a fresh
# kernel, under a fresh kernel's filters (a pending deprecation is ignored, a
# warning repeated at one line is shown once, also celery's own kinds), and a
# run's own filter changes end with it.
WARNING_CELL = """
import warnings
from celery.exceptions import CDeprecationWarning
warnings.warn('careful now')
warnings.warn('old api', DeprecationWarning)
warnings.warn('soon old', PendingDeprecationWarning)
for _ in range(2):
    warnings.warn('celery says', CDeprecationWarning)
warnings.simplefilter('ignore')
"""
CELL_FILE = re.compile(r"\S+\.py:(\d+): ")


def test_warnings_show_as_in_a_cell_of_a_fresh_kernel(lone_worker, tmp_path):
    (tmp_path / "kernel").mkdir()
    with started_kernel(tmp_path / "kernel") as (_, kc):
        _, msgs, reply = run_cell(kc, WARNING_CELL)
    assert reply["status"] == "ok"
    in_a_cell = "".join(m["content"]["text"] for m in msgs if m["msg_type"] == "stream")
    in_a_cell = CELL_FILE.sub(r"<cell>:\1: ", in_a_cell)
    assert in_a_cell.count("Warning: ") == 3, in_a_cell

    runner = TavrinRemoteUnitRunner("component-1", "Component 1", lone_worker.backend, lone_worker.broker)
    for _ in range(5):
        items = captured_items(runner, WARNING_CELL)
        assert {name for name, _ in items} == {"stderr"}, items
        assert CELL_FILE.sub(r"<cell>:\1: ", "".join(text for _, text in items)) == in_a_cell
    log = (tmp_path / "worker.log").read_text(errors="replace")
    assert not [text for text in ("careful now", "old api", "soon old", "celery says") if text in log]


def children(pid):
    return [int(child) for child in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]


def socket_inodes(pid):
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:  # closed meanwhile
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:[") : -1])
    return inodes


def tcp_inode(local_port):
    """The inode of this host's IPv4 TCP socket bound to `local_port` (an
    earlier connection from the same port, closed and waiting out its
    TIME_WAIT, is listed too, with inode 0)."""
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        if int(fields[1].rsplit(":", 1)[1], 16) == local_port and fields[9] != "0":
            return fields[9]
    return None


# The worker's main process forks its pool processes: a thread of its own
# running at a fork (inside an import, or holding a lock) would leave that
# lock held for ever in the new pool process, whose first run would hang on
# it. It runs none, also while it keeps its named connection to the broker;
# and a pool process forked after that connection was opened (here, one that
# replaces a killed one) holds no copy of its socket, which would keep the
# connection, and the worker, alive after the main process died.
def test_worker_main_process_forks_alone_and_keeps_its_named_connection_to_itself(lone_worker):
    main = lone_worker.proc.pid
    runner = TavrinRemoteUnitRunner("component-1", "Component 1", lone_worker.backend, lone_worker.broker)
    broker = redis.Redis.from_url(lone_worker.broker)
    name = connection_name(WORKER_CONNECTION_PREFIX, lone_worker.hostname)
    try:

        def named_port():
            ports = [int(c["addr"].rsplit(":", 1)[1]) for c in broker.client_list() if c.get("name") == name]
            return ports[0] if ports else None

        wait_for(named_port, 30, "the worker's named connection")
        assert os.listdir(f"/proc/{main}/task") == [str(main)]
        (first,) = children(main)
        os.kill(first, signal.SIGKILL)
        wait_for(lambda: children(main) and first not in children(main), 30, "a new pool process")
        assert "ran" in captured_text(runner, "print('ran')")  # the new pool process is set up and runs tasks
        (second,) = children(main)
        inode = tcp_inode(named_port())
        assert inode is not None and inode in socket_inodes(main)
        assert inode not in socket_inodes(second)
        assert os.listdir(f"/proc/{main}/task") == [str(main)]
    finally:
        broker.close()


# The processes a run starts end on SIGTERM as a notebook kernel's do: by the
# signal's default action, not by the pool process's own handler, which turns
# it into a SystemExit that a child runs only between bytecodes. A worker of
# the cell's multiprocessing pool that it reached as it started, or just
# before it blocked on its queue's lock, never ended, and the cell's
# Pool.terminate() (the end of a `with Pool()` block) waited for it for ever,
# the worker with it. A handler the cell installs holds for its run only.
SIGTERM_CELL = """
import multiprocessing, os, signal, time
def ends_on_sigterm():
    try:
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(60)
    except BaseException:
        os._exit(7)
child = multiprocessing.get_context('fork').Process(target=ends_on_sigterm)
child.start()
child.join(60)
exitcode = child.exitcode
found = signal.getsignal(signal.SIGTERM) is signal.SIG_DFL
signal.signal(signal.SIGTERM, lambda signum, frame: None)
"""


def test_processes_of_a_run_end_on_sigterm_as_in_a_kernel(runner):
    for _ in range(2):  # the second run finds the default again
        answer = runner.execute(
            cloudpickle.dumps(TavrinExecutionRequestModel(cell_code=SIGTERM_CELL)), False, False, None
        )
        outputs = cloudpickle.loads(answer).result.non_module_outputs
        assert (outputs["exitcode"], outputs["found"]) == (-signal.SIGTERM, True)
