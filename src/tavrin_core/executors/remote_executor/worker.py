"""The celery application of a remote worker.

Run it with::

    TAVRIN_REMOTE_BROKER=redis://:PASSWORD@HOST:PORT/0 \\
    TAVRIN_REMOTE_BACKEND=redis://:PASSWORD@HOST:PORT/1 \\
    celery -A tavrin_core.executors.remote_executor.worker worker --pool=prefork

The broker and the result backend carry pickled payloads: anyone who can
publish to the broker or write to the backend runs code on the worker and on
its clients. Keep both private and authenticated.

A worker process must run one execute task at a time (each run rewrites the
process's shell namespace and output streams): use the prefork pool, not a
thread or green-thread pool. While a request runs, the pool process running
it writes a sign of life into the result backend every second, from a thread
of its own: its client follows the run by these. Leave remote control on
(``worker_enable_remote_control``): a client asks the worker about a run that
gives no sign of life for a while (a cell that holds the interpreter lock).
"""

import logging
import os
import threading
from typing import Optional

from celery import Celery
from celery.signals import task_postrun, task_prerun

from .runner import (
    ALIVE_EXPIRES,
    ALIVE_INTERVAL,
    ALIVE_KEY_PREFIX,
    EXECUTE_TASK_NAME,
    PING_TASK_NAME,
    SERIALIZATION_SETTINGS,
)
from .tasks import TavrinRemoteComponentExecuteTask, TavrinRemotePingTask

BROKER_VARIABLE = "TAVRIN_REMOTE_BROKER"
BACKEND_VARIABLE = "TAVRIN_REMOTE_BACKEND"


def _setting(variable: str) -> str:
    value = os.environ.get(variable, "")
    if not value:
        raise RuntimeError(f"Set {variable} to the URL the remote worker must use.")
    return value


app = Celery(
    "tavrin_core.remote_worker",
    broker=_setting(BROKER_VARIABLE),
    backend=_setting(BACKEND_VARIABLE),
)
app.conf.update(
    SERIALIZATION_SETTINGS,
    # A run can be long: take one message at a time, so that others wait in
    # the queue for a free process rather than behind a busy one.
    worker_prefetch_multiplier=1,
    broker_connection_retry_on_startup=True,
    # A run's STARTED state names the worker running it: with the run's signs
    # of life, a waiting client learns within seconds when it is gone (a run
    # has no time limit).
    task_track_started=True,
    worker_enable_remote_control=True,
    # A request is acknowledged when a pool process takes it. If the worker
    # dies during the run, the request is lost and its client is told so;
    # it is not redelivered, which would run a cell again after its caller
    # gave up, and with Redis twice over whenever a run outlasts the
    # broker's visibility timeout.
    task_acks_late=False,
)


def _register(task_class, name: str):
    task = task_class()
    task.name = name
    return app.register_task(task)


ping_task = _register(TavrinRemotePingTask, PING_TASK_NAME)
execute_task = _register(TavrinRemoteComponentExecuteTask, EXECUTE_TASK_NAME)


logger = logging.getLogger(__name__)


class _SignsOfLife:
    """The thread of a pool process that rewrites the sign of life of the
    execute task the process runs, every ALIVE_INTERVAL seconds, until the
    task ends. The first is written one interval after the start (a short
    run costs no write; its client counts the STARTED state as the first
    sign). The value changes at every write: the client compares values,
    never clocks."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._task_id: Optional[str] = None
        self._hostname = ""
        self._thread: Optional[threading.Thread] = None

    def begin(self, task_id: str, hostname: str) -> None:
        with self._lock:
            self._task_id, self._hostname = task_id, hostname
            # Pool processes are forked: a thread of the parent is not here.
            if self._thread is None or not self._thread.is_alive():
                self._thread = threading.Thread(
                    target=self._write_while_running, name="tavrin-signs-of-life", daemon=True
                )
                self._thread.start()
            self._changed.notify()

    def end(self, task_id: str) -> None:
        with self._lock:
            if self._task_id == task_id:
                self._task_id = None
                self._changed.notify()

    def _write_while_running(self) -> None:
        count = 0
        while True:
            with self._lock:
                while self._task_id is None:
                    self._changed.wait()
                task_id = self._task_id
                # Ends early when the task ends (or another begins).
                self._changed.wait(ALIVE_INTERVAL)
                if self._task_id != task_id:
                    continue
                hostname = self._hostname
            count += 1
            try:
                # app.backend is this thread's own backend and connection.
                app.backend.client.set(
                    ALIVE_KEY_PREFIX + task_id, f"{hostname} {os.getpid()} {count}", ex=ALIVE_EXPIRES
                )
            except Exception as exc:  # Redis out of reach: the next write tries again
                logger.debug("Could not write the sign of life of task %s: %s", task_id, exc)


_signs_of_life = _SignsOfLife()


@task_prerun.connect
def _run_begins(task_id=None, task=None, **kwargs):
    if getattr(task, "name", None) == EXECUTE_TASK_NAME and task_id:
        _signs_of_life.begin(task_id, getattr(task.request, "hostname", None) or "")


@task_postrun.connect
def _run_ends(task_id=None, task=None, **kwargs):
    if getattr(task, "name", None) == EXECUTE_TASK_NAME and task_id:
        _signs_of_life.end(task_id)
