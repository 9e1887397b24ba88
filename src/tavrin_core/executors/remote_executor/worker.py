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
gives no sign of life for a while (a cell that holds the interpreter lock),
and about a request the worker took and has not begun.

The worker takes a request off the queue only when one of its pool processes
is free to begin it at once; others wait in the queue for any worker. A pool
process begins a request only once it holds its claim key in the result
backend, which a client that gave the request up holds instead. A client
interrupted while its request runs sets a cancel key, and the pool process
running it interrupts the cell (SIGINT, a KeyboardInterrupt in the cell) and
drops its result. The root logger is left to the cells, whose log lines come
back in their captured output; the worker logs on celery's own loggers.
"""

import logging
import os
import signal
import threading
import warnings
from typing import Optional

from celery import Celery, bootsteps
from celery.exceptions import Ignore, WorkerLostError
from celery.signals import (
    setup_logging,
    task_failure,
    task_postrun,
    task_prerun,
    task_revoked,
    worker_process_init,
)
from celery.utils.log import get_multiprocessing_logger
from celery.worker import state as worker_state
from celery.worker.control import inspect_command

from .runner import (
    ALIVE_EXPIRES,
    ALIVE_INTERVAL,
    ALIVE_KEY_PREFIX,
    CANCEL_KEY_PREFIX,
    CLAIM_ABANDONED,
    CLAIM_EXPIRES,
    CLAIM_KEY_PREFIX,
    CLAIM_LOST,
    CLAIM_WITHDRAWN,
    DEFAULT_VISIBILITY_TIMEOUT,
    EXECUTE_TASK_NAME,
    HOLDS_COMMAND,
    PING_TASK_NAME,
    RUN_CONNECTION_PREFIX,
    SERIALIZATION_SETTINGS,
    SMALLEST_BULK_LIMIT,
    STORE_OVERHEAD,
    WORKER_CONNECTION_PREFIX,
    bulk_limit,
    connection_name,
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
    # the queue for a free process rather than behind a busy one (see also
    # _TakeOnlyWhatCanBegin).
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


logger = logging.getLogger(__name__)

# The warning filters of this process before the worker starts, as a fresh
# kernel has them. Celery's set-up of the worker, after this module is
# loaded, adds filters of its own and sends warnings into logging, where no
# handler shows them; a run shows its warnings as a notebook cell does.
_FRESH_WARNING_FILTERS = tuple(warnings.filters)

# The worker's own loggers; the root logger stays the cells'.
WORKER_LOGGERS = ("celery", "kombu", "tavrin_core.executors.remote_executor")


@setup_logging.connect
def _log_on_own_loggers(loglevel=None, logfile=None, format=None, colorize=None, **kwargs):
    # With a receiver of this signal celery configures no logging itself:
    # its handlers go on the worker's own loggers, not on the root logger,
    # which a cell configures (logging.basicConfig) and writes to as in a
    # notebook.
    for name in WORKER_LOGGERS:
        own = logging.getLogger(name)
        own.handlers = []
        app.log.setup_handlers(own, logfile, format, colorize)
        own.setLevel(loglevel)
        own.propagate = False
    multiprocessing_logger = get_multiprocessing_logger()
    multiprocessing_logger.handlers = []
    app.log.setup_handlers(multiprocessing_logger, logfile, format, colorize)
    multiprocessing_logger.setLevel(logging.ERROR)
    app.log.setup_task_loggers(loglevel, logfile, colorize=colorize)


class _TakeOnlyWhatCanBegin(bootsteps.StartStopStep):
    """The worker's consumer takes a request off the queue only while it
    holds fewer requests than it has pool processes. A request is acknowledged
    when a pool process begins it, which frees a prefetch slot; without this
    a busy worker would take the next request and hold it, unseen by other
    workers, and lose it when it dies."""

    requires = ("celery.worker.consumer.tasks:Tasks",)

    def start(self, c):
        qos = getattr(getattr(c.task_consumer, "channel", None), "qos", None)
        can_consume = getattr(type(qos), "can_consume", None)
        if can_consume is None:
            return
        pool = c.pool

        def can_consume_now():
            return len(worker_state.reserved_requests) < pool.num_processes and can_consume(qos)

        qos.can_consume = can_consume_now


app.steps["consumer"].add(_TakeOnlyWhatCanBegin)


class _NamedBrokerConnection(bootsteps.StartStopStep):
    """The worker's main process keeps a connection to the broker named
    after the worker (see connection_name), for as long as it lives: a
    client whose request the worker took and has not begun tells by it a
    paused worker (which keeps it, and does not answer control queries) from
    a dead one. It is looked at every second and opened again after a
    restart of the broker.

    The looks run on the worker's event loop, in the main thread, never in
    a thread of their own: the prefork pool forks its processes from the
    main thread, and a fork taken while another thread is inside an import
    (the first connection imports the host name's codec) or a lock leaves
    that lock held for ever in the pool process, whose first run then hangs
    on it. Without an event loop (pools that do not fork) the worker's timer
    thread runs them."""

    requires = ("celery.worker.components:Timer",)

    # A look waits this long at most, since the event loop waits for it.
    TIMEOUT = 5.0

    def __init__(self, parent, **kwargs):
        super().__init__(parent, **kwargs)
        self._connection = None
        self._timer_entry = None

    def start(self, worker):
        global _named_broker_connection
        url = app.conf.broker_url or ""
        if not url.startswith(("redis://", "rediss://")):
            return
        import redis

        name = connection_name(WORKER_CONNECTION_PREFIX, worker.hostname)
        pool = redis.ConnectionPool.from_url(
            url, client_name=name, socket_timeout=self.TIMEOUT, socket_connect_timeout=self.TIMEOUT
        )
        connection = self._connection = _named_broker_connection = pool.make_connection()

        def look():
            try:
                connection.send_command("PING")  # opens it when closed
                connection.read_response()
            except Exception as exc:  # the broker out of reach: the next look opens it again
                connection.disconnect()
                logger.debug("Could not reach the broker on the named connection: %s", exc)

        look()  # opens it now
        self._timer_entry = worker.timer.call_repeatedly(1.0, look)

    def stop(self, worker):
        if self._timer_entry is not None:
            self._timer_entry.cancel()
            self._timer_entry = None
        if self._connection is not None:
            self._connection.disconnect()


# The main process's named connection to the broker (see
# _NamedBrokerConnection). A pool process forked after it was opened holds a
# copy of its socket, and so would every process a cell starts: the pool
# process closes its copy at once, so that the connection ends with the main
# process and a dead worker never looks alive.
_named_broker_connection = None


app.steps["worker"].add(_NamedBrokerConnection)


@inspect_command(name=HOLDS_COMMAND, args=[("task_id", str)])
def _holds(state, task_id, **kwargs):
    """Whether this worker holds request `task_id`: took it off the queue
    and has not finished it. A request its consumer dropped when the
    connection to the broker was lost (celery forgets what it reserved, and
    may never hear of its end) is not held: a pool process that still gets
    it begins it only if it can take its claim."""
    request = worker_state.requests.get(task_id)
    return request is not None and (
        request in worker_state.active_requests or request in worker_state.reserved_requests
    )


class _Runs:
    """The execute task whose body the pool process's main thread runs, and
    whether its client withdrew it. A SIGINT interrupts the body only then:
    the pool process ignores others, as celery means it to (a Ctrl-C in the
    worker's terminal is the main process's warm shutdown)."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.body: Optional[str] = None  # the task whose cell is running
        self.cancelled: Optional[str] = None  # the task whose client withdrew it

    def body_begins(self, task_id: str) -> None:
        with self.lock:
            self.body = task_id

    def body_ends(self, task_id: str) -> bool:
        """Marks the body ended; answers whether it was cancelled."""
        with self.lock:
            self.body = None
            cancelled, self.cancelled = self.cancelled == task_id, None
            return cancelled

    def cancel(self, task_id: str) -> bool:
        """Marks the running body cancelled; answers whether it runs."""
        with self.lock:
            if self.body != task_id or self.cancelled == task_id:
                return False
            self.cancelled = task_id
            return True

    def interruptible(self) -> bool:
        return self.body is not None and self.body == self.cancelled


_runs = _Runs()


def _on_sigint(signum, frame):
    if _runs.interruptible():
        raise KeyboardInterrupt


def _keep_sigint(self) -> None:
    """In a pool process the worker kernel leaves SIGINT to the process."""


@worker_process_init.connect
def _pool_process_begins(**kwargs):
    # Every run initialises the worker kernel again, which would ignore
    # SIGINT from then on.
    from tavrin_core.ipython import TavrinIPEngineHost

    TavrinIPEngineHost.init_signal = _keep_sigint
    if _named_broker_connection is not None:
        # In a process other than the one that opened it, this closes only
        # the copy of its socket (redis-py leaves the connection itself to
        # its owner).
        _named_broker_connection.disconnect()


class _ExecuteTask(TavrinRemoteComponentExecuteTask):
    """The execute task as this worker runs it: it begins a request only
    when it holds its claim, and a request withdrawn while it runs is
    interrupted and leaves no result."""

    def before_start(self, task_id, args, kwargs):
        client = self.backend.client
        holder = f"run {self.request.hostname or ''} {os.getpid()}".encode()
        try:
            if client.set(CLAIM_KEY_PREFIX + task_id, holder, nx=True, ex=CLAIM_EXPIRES):
                return
            owner = client.get(CLAIM_KEY_PREFIX + task_id)
        except Exception as exc:
            raise RuntimeError(
                f"The remote worker could not claim the request in the result backend "
                f"({type(exc).__name__}): the cell did not run."
            ) from None
        if owner in (CLAIM_WITHDRAWN, CLAIM_LOST):
            # Its client gave it up: nobody reads the state stored at the start.
            self.backend.forget(task_id)
        logger.info("Task %s not run: its claim is held (%s).", task_id, owner)
        raise Ignore()

    def __call__(self, *args, **kwargs):
        task_id = self.request.id
        # The pool ignores SIGINT once its process is set up.
        if signal.getsignal(signal.SIGINT) is not _on_sigint:
            signal.signal(signal.SIGINT, _on_sigint)
        _runs.body_begins(task_id)
        cancelled = False
        try:
            try:
                with _FreshKernelWarnings(), _KernelSignals():
                    answer = super().__call__(*args, **kwargs)
            finally:
                cancelled = _runs.body_ends(task_id)
        except KeyboardInterrupt:
            if not cancelled:
                raise
            self._drop(task_id)
            raise Ignore() from None
        if cancelled:
            self._drop(task_id)
            raise Ignore()
        self._check_storable(answer)
        return answer

    def _check_storable(self, answer) -> None:
        # Redis refuses a value longer than its proto-max-bulk-len (512 MB by
        # default, 1 MB at the least) and breaks the connection: the client
        # would learn only of a broken pipe, after a cell that ran. It is
        # told instead, as an error of the run, and this process goes on.
        if not isinstance(answer, bytes) or len(answer) <= SMALLEST_BULK_LIMIT - STORE_OVERHEAD:
            return
        limit, _ = bulk_limit(self.backend.client)
        if len(answer) + STORE_OVERHEAD <= limit:
            return
        raise ValueError(
            f"The cell ran on the remote worker, but its response ({len(answer)} bytes) could not be "
            f"stored: the result backend takes at most {limit} bytes in one value (Redis's "
            f"proto-max-bulk-len). Make the cell return less (large values belong in shared storage)."
        )

    def _drop(self, task_id: str) -> None:
        # What a withdrawn run leaves goes: its state, its sign of life and
        # the cancel key, whose end tells the waiting client it stopped.
        _signs_of_life.end(task_id, settle=True)
        try:
            self.backend.client.delete(
                self.backend.get_key_for_task(task_id), ALIVE_KEY_PREFIX + task_id, CANCEL_KEY_PREFIX + task_id
            )
        except Exception as exc:  # they expire
            logger.warning("Could not drop what the withdrawn task %s left: %s", task_id, exc)


class _FreshKernelWarnings(warnings.catch_warnings):
    """For one run: the warning filters of a fresh kernel, and warnings
    written to the run's standard error, as a kernel shows them. What the run
    changes of either is undone when it ends: the next run starts fresh."""

    def __enter__(self):
        super().__enter__()
        warnings.resetwarnings()
        warnings.filters.extend(_FRESH_WARNING_FILTERS)
        warnings.showwarning = warnings._showwarning_orig


class _KernelSignals:
    """For one run: the signals that end a process take their default
    action, as in a notebook kernel and the processes it starts. The pool
    process's own handlers (billiard's, which turn SIGTERM and its kin into
    a SystemExit) are put back when the run ends, whatever the cell did.

    Processes the run forks inherit these: a Python handler runs only
    between bytecodes, and not at all for a signal that reaches a child
    before its interpreter is set up after the fork. A SIGTERM that reaches
    a worker of a cell's multiprocessing pool as it starts, or just before
    it blocks on its queue's lock, would never be handled, and the cell's
    Pool.terminate() would wait for that worker for ever, and the pool
    process with it."""

    def __enter__(self):
        self._own = {}
        for signum in signal.valid_signals():
            if signum == signal.SIGINT:  # the run's own (see _on_sigint)
                continue
            try:
                handler = signal.getsignal(signum)
            except (OSError, ValueError):
                continue
            if callable(handler):
                self._own[signum] = handler
                signal.signal(signum, signal.SIG_DFL)
        return self

    def __exit__(self, *exc_info):
        for signum, handler in self._own.items():
            signal.signal(signum, handler)


def _register(task_class, name: str):
    task = task_class()
    task.name = name
    return app.register_task(task)


ping_task = _register(TavrinRemotePingTask, PING_TASK_NAME)
execute_task = _register(_ExecuteTask, EXECUTE_TASK_NAME)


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
        # Held by the thread while it writes.
        self._writing = threading.Lock()
        # The writes go through a connection named after this process,
        # which stays open while the process lives, also when it is paused
        # or its cell holds the interpreter lock: a client that sees no sign
        # of life tells by it a silent process from a dead one. Made in the
        # pool process (not inherited through a fork); after a restart of
        # Redis the next write opens it again, under the same name.
        self._client = None
        self._client_pid: Optional[int] = None

    def _connect(self, hostname: str) -> None:
        if self._client_pid == os.getpid():
            return
        backend = app.backend
        name = connection_name(RUN_CONNECTION_PREFIX, hostname, os.getpid())
        # Bounded, since the run's start waits for it.
        params = dict(backend.connparams, client_name=name, socket_timeout=10.0, socket_connect_timeout=10.0)
        self._client = backend._create_client(**params)
        self._client_pid = os.getpid()
        try:
            self._client.ping()  # opens it now: the run may fall silent at once
        except Exception as exc:  # Redis out of reach: the next write tries again
            logger.debug("Could not open the named connection of this process: %s", exc)

    def begin(self, task_id: str, hostname: str) -> None:
        self._connect(hostname)
        with self._lock:
            self._task_id, self._hostname = task_id, hostname
            # Pool processes are forked: a thread of the parent is not here.
            if self._thread is None or not self._thread.is_alive():
                self._thread = threading.Thread(
                    target=self._write_while_running, name="tavrin-signs-of-life", daemon=True
                )
                self._thread.start()
            self._changed.notify()

    def end(self, task_id: str, settle: bool = False) -> None:
        """Stops the writes for `task_id`; with `settle`, also waits (a
        little) for a write in progress, so that none comes after."""
        with self._lock:
            if self._task_id == task_id:
                self._task_id = None
                self._changed.notify()
        if settle and self._writing.acquire(timeout=2.0):
            self._writing.release()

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
            with self._writing:
                with self._lock:
                    if self._task_id != task_id:
                        continue
                count += 1
                try:
                    pipe = self._client.pipeline(transaction=False)
                    pipe.set(ALIVE_KEY_PREFIX + task_id, f"{hostname} {os.getpid()} {count}", ex=ALIVE_EXPIRES)
                    pipe.exists(CANCEL_KEY_PREFIX + task_id)
                    _, cancelled = pipe.execute()
                except Exception as exc:  # Redis out of reach: the next write tries again
                    logger.debug("Could not write the sign of life of task %s: %s", task_id, exc)
                    continue
            if cancelled and _runs.cancel(task_id):
                # The main thread runs the cell: the signal wakes it from a
                # blocking call, as a Ctrl-C in a notebook does.
                signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)


_signs_of_life = _SignsOfLife()


@task_prerun.connect
def _run_begins(task_id=None, task=None, **kwargs):
    if getattr(task, "name", None) == EXECUTE_TASK_NAME and task_id:
        _signs_of_life.begin(task_id, getattr(task.request, "hostname", None) or "")


@task_postrun.connect
def _run_ends(task_id=None, task=None, **kwargs):
    if getattr(task, "name", None) == EXECUTE_TASK_NAME and task_id:
        _signs_of_life.end(task_id)
        _drop_if_abandoned(task, task_id)


@task_failure.connect
def _run_lost(sender=None, task_id=None, exception=None, **kwargs):
    # The main process stores the death of a pool process during a run as
    # the run's result; its client may have found the run lost first.
    if getattr(sender, "name", None) == EXECUTE_TASK_NAME and task_id and isinstance(exception, WorkerLostError):
        _drop_if_abandoned(sender, task_id)


@task_revoked.connect
def _ping_expired(sender=None, request=None, expired=False, **kwargs):
    # A ping expires in the queue once its client stopped waiting for the
    # answer and dropped what it knew of it: the state stored as it is
    # discarded would stay in the backend unread.
    task_id = getattr(request, "id", None)
    if expired and task_id and getattr(sender, "name", None) == PING_TASK_NAME:
        try:
            sender.backend.forget(task_id)
        except Exception as exc:  # it expires
            logger.warning("Could not drop the state of the expired ping %s: %s", task_id, exc)


def _drop_if_abandoned(task, task_id: str) -> None:
    # A client that stopped waiting for this run (its worker did not answer
    # for long) marked its claim: nobody will read the result just stored,
    # which would otherwise wait in the backend until it expires. A client
    # that marks the claim after this look drops the result itself.
    # Otherwise the claim, which its client removes once it has the answer,
    # is kept only as long as the broker could hand out a copy of the
    # request again (a client that gave up waiting never removes it).
    options = app.conf.broker_transport_options or {}
    keep = int(options.get("visibility_timeout", DEFAULT_VISIBILITY_TIMEOUT))
    try:
        client = task.backend.client
        pipe = client.pipeline(transaction=False)
        pipe.get(CLAIM_KEY_PREFIX + task_id)
        pipe.expire(CLAIM_KEY_PREFIX + task_id, keep)
        owner, _ = pipe.execute()
        if owner == CLAIM_ABANDONED:
            client.delete(
                task.backend.get_key_for_task(task_id), ALIVE_KEY_PREFIX + task_id, CLAIM_KEY_PREFIX + task_id
            )
    except Exception as exc:  # they expire
        logger.warning("Could not drop the result of the abandoned task %s: %s", task_id, exc)
