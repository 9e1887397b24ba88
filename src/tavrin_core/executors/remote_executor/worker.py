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
thread or green-thread pool. Leave remote control on
(``worker_enable_remote_control``): clients ask the worker running their
request whether it is still there.
"""

import os

from celery import Celery

from .runner import EXECUTE_TASK_NAME, PING_TASK_NAME, SERIALIZATION_SETTINGS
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
    # A run's STARTED state names the worker running it, and that worker
    # answers control queries: a waiting client watches it through both and
    # learns within seconds when it is gone (a run has no time limit).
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
