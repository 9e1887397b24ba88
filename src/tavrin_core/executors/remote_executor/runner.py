"""Client side of remote execution: sends the ping and execute tasks of a
remote worker through celery and waits for their answers.

The request and the response are cloudpickle bytes and travel as task
arguments and results with celery's pickle serializer, so whoever can publish
to the broker or write to the result backend can run code on the worker or on
this client: both must be private and authenticated.
"""

import gc
import importlib
import logging
import os
import socket
import threading
import time
import uuid
from typing import TYPE_CHECKING, Any, Dict, Optional, Tuple
from urllib.parse import urlsplit

from ...misc.models.component import url_secrets

if TYPE_CHECKING:
    from celery import Celery

# celery is imported where it is used: a runner is built, pickled (to run
# `execute` in a process pool) and unpickled without loading celery, which
# only a ping or a run needs.

# Names under which the worker application registers the two tasks.
PING_TASK_NAME = "tavrin_core.remote.ping"
EXECUTE_TASK_NAME = "tavrin_core.remote.execute"

# Task arguments and results are pickled (the tasks take and answer bytes);
# the worker application uses the same settings.
SERIALIZATION_SETTINGS: Dict[str, Any] = {
    "task_serializer": "pickle",
    "result_serializer": "pickle",
    "accept_content": ["pickle"],
    "result_accept_content": ["pickle"],
}

# Reconnection attempts of the result backend (about three seconds in all;
# none begins after four seconds, so that a backend that takes connections
# and never answers costs one command timeout, not one per attempt).
BACKEND_RETRY_POLICY: Dict[str, Any] = {
    "max_retries": 3,
    "interval_start": 0,
    "interval_step": 1,
    "interval_max": 1,
    "timeout": 4.0,
}

# Signs of life. While an execute task runs, its worker process rewrites the
# key ALIVE_KEY_PREFIX + task id in the result backend every ALIVE_INTERVAL
# seconds (see the worker application), from a thread of its own: a waiting
# client follows the run itself, which goes on when its worker drains (warm
# shutdown) and stops answering control queries. The key outlives the run by
# ALIVE_EXPIRES seconds at most.
ALIVE_KEY_PREFIX = "tavrin-alive-"
ALIVE_INTERVAL = 1.0
ALIVE_EXPIRES = 60

# While a request waits for a worker, its client keeps the key
# QUEUED_KEY_PREFIX + task id in the broker, beside the queue: a broker that
# restarts without its data loses both, and the client learns that the
# request is gone instead of waiting for it. The client refreshes the key
# while it waits; it expires QUEUED_EXPIRES seconds after a client that
# vanished.
QUEUED_KEY_PREFIX = "tavrin-queued-"
QUEUED_EXPIRES = 600

# Who has a request: the pool process that begins it sets the key
# CLAIM_KEY_PREFIX + task id in the result backend, only if nobody set it
# before, and runs it only then. A client that gives a request up (an
# interrupt, or a worker gone with it before it began) sets the same key
# first, so that no worker ever begins it later; a copy of a request that a
# broker hands out twice finds the key set. The key outlives any wait in a
# queue that matters.
CLAIM_KEY_PREFIX = "tavrin-claim-"
CLAIM_EXPIRES = 7 * 24 * 3600
# kombu's visibility timeout of a Redis broker: how long a request taken by a
# worker and not acknowledged stays there before it is handed out again.
DEFAULT_VISIBILITY_TIMEOUT = 3600
# Set by a client interrupted while its request runs: the pool process
# running it interrupts the cell (SIGINT), drops its result and its keys,
# and removes this key when done.
CANCEL_KEY_PREFIX = "tavrin-cancel-"
# What a client writes into a claim key it takes.
CLAIM_WITHDRAWN = b"withdrawn"
CLAIM_LOST = b"lost"
# What a client writes over the claim of a run it stopped waiting for (its
# worker stayed unresponsive): the run may still end, and its result then
# goes at once, since nobody will read it.
CLAIM_ABANDONED = b"abandoned"
# The worker's control command that tells whether it holds a request (one
# it took from the queue and has not finished).
HOLDS_COMMAND = "tavrin_holds"

# Alive or dead: a process that dies loses its connections to Redis at once,
# while a paused, swapping or busy one keeps them. A worker's pool process
# keeps a connection to the result backend and its main process one to the
# broker, both named by these (see connection_name), for as long as they
# live; a client looks for them by name when a worker falls silent.
RUN_CONNECTION_PREFIX = "tavrin-run-"
WORKER_CONNECTION_PREFIX = "tavrin-worker-"


def connection_name(prefix: str, hostname: str, pid: Optional[int] = None) -> str:
    """The name of a worker process's Redis connection: a connection name
    takes no spaces or control characters, so any such character of the
    host name becomes "_"."""
    text = hostname if pid is None else f"{pid}-{hostname}"
    return prefix + "".join(c if 32 < ord(c) < 127 else "_" for c in text)


# Redis's least proto-max-bulk-len (the longest value it takes), its default,
# and what a stored request or response adds around its bytes, at most.
SMALLEST_BULK_LIMIT = 1024 * 1024
DEFAULT_BULK_LIMIT = 512 * 1024 * 1024
STORE_OVERHEAD = 64 * 1024


def bulk_limit(client: Any) -> Tuple[int, bool]:
    """The longest value the Redis server of `client` takes, and whether it
    said so (its default when it does not tell this user)."""
    try:
        return int(client.config_get("proto-max-bulk-len")["proto-max-bulk-len"]), True
    except Exception as exc:  # CONFIG refused or renamed
        logger.debug("Could not read proto-max-bulk-len: %s", exc)
        return DEFAULT_BULK_LIMIT, False


# The Python package each supported URL scheme needs on the client; a wheel
# installed without it fails deep inside celery with an unhelpful error.
CLIENT_PACKAGES: Dict[str, str] = {
    "redis": "redis",
    "rediss": "redis",
    "redis+socket": "redis",
    "sentinel": "redis",
}

logger = logging.getLogger(__name__)


_WORKER_LOST_DOC = (
    "A request sent to the remote workers is lost: the worker running it is gone, or the broker "
    "lost it before any worker took it. The text says whether the cell may have run."
)
# celery's package puts itself together lazily as it is first imported: a
# second thread importing it meanwhile finds it half made ("cannot import
# name 'Celery'"). Its first imports here, and the making of a client, take
# this lock.
_celery_lock = threading.RLock()


def _worker_lost_error() -> type:
    """TavrinRemoteWorkerLostError, a celery WorkerLostError: made on first
    use (so that celery loads only then), once per process, as a global of
    this module (so that it pickles by reference)."""
    with _celery_lock:
        cls = globals().get("TavrinRemoteWorkerLostError")
        if cls is None:
            from celery.exceptions import WorkerLostError

            cls = type(
                "TavrinRemoteWorkerLostError",
                (WorkerLostError,),
                {"__doc__": _WORKER_LOST_DOC, "__module__": __name__},
            )
            globals()["TavrinRemoteWorkerLostError"] = cls
        return cls


def __getattr__(name: str) -> Any:
    if name == "TavrinRemoteWorkerLostError":
        return _worker_lost_error()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


class TavrinRemoteUnitRunner:
    """Runs execution requests on a remote celery worker."""

    # Seconds a ping waits for the worker's answer; an unanswered ping expires
    # in the queue after the same time.
    ping_timeout: float = 10.0
    # Seconds allowed for opening a connection to the broker or the backend.
    connect_timeout: float = 5.0
    # Seconds the broker or the backend may take to answer one command: a
    # server that takes connections and never answers (a hung broker, another
    # service on the port) is a connection error, not a wait for ever.
    response_timeout: float = 5.0
    # A run has no time limit: a cell may run as long as it needs. While it
    # is in progress the client looks at it every `liveness_interval`
    # seconds. A run that started and then shows no sign of life for
    # `liveness_grace` seconds is lost, unless its worker answers within
    # `liveness_timeout` seconds that it still runs it (a cell that holds the
    # interpreter lock keeps its process from writing signs of life).
    # A silent run whose pool process still holds its connection to the
    # backend is alive (paused, swapping, or busy in a way that stops its
    # writes): it is waited for, up to `unresponsive_limit` seconds of
    # silence, then given up with an error that says it may still complete.
    liveness_interval: float = 1.0
    liveness_grace: float = 4.0
    liveness_timeout: float = 1.0
    unresponsive_limit: float = 600.0
    # A request that no worker has started and that the broker no longer
    # holds is lost once that has lasted `queued_grace` seconds (more than a
    # sign-of-life interval, so that a run started meanwhile shows).
    queued_grace: float = 3.0
    # A worker takes a request off the queue only when a pool process of its
    # own is free to begin it at once. A request taken by a worker and not
    # begun for `reserved_grace` seconds is lost unless a worker answers,
    # within `liveness_timeout` seconds, that it holds it (its worker died
    # while handing it to a pool process).
    reserved_grace: float = 3.0
    # After an interrupt, the client withdraws the request (a running one is
    # stopped on the worker) and lets the interrupt go on within
    # `interrupt_timeout` seconds, saying whether the request may still run.
    # A withdrawal not done by then goes on in the background for up to
    # `withdraw_limit` seconds.
    interrupt_timeout: float = 5.0
    withdraw_limit: float = 60.0
    # The client rides out a broker or backend out of reach for up to
    # `outage_limit` seconds; then it gives up following the run.
    outage_limit: float = 10.0
    # For `reconnect_grace` seconds after Redis starts, a worker process
    # whose named connection is missing is taken as alive: it has yet to
    # open it again.
    reconnect_grace: float = 15.0

    def __init__(self, identifier: str, name: str, backend: str, broker: str):
        self.identifier = identifier
        self.name = name
        self.backend = backend
        self.broker = broker
        self._app: "Optional[Celery]" = None
        self._app_pid: Optional[int] = None

    def __repr__(self) -> str:
        # The URLs may hold credentials: they are left out.
        return f"{type(self).__name__}(identifier={self.identifier!r}, name={self.name!r})"

    # Pickled (e.g. to run `execute` in a process pool) without the client
    # application, which holds connections; it is made again where needed.
    def __getstate__(self) -> Dict[str, Any]:
        state = self.__dict__.copy()
        state["_app"] = None
        state["_app_pid"] = None
        return state

    def _client(self) -> "Celery":
        # A forked child must not share the parent's broker connections.
        app = self._app
        if app is not None and self._app_pid == os.getpid():
            return app
        with _celery_lock:
            if self._app is not None and self._app_pid == os.getpid():
                return self._app
            from celery import Celery

            app = Celery(
                f"tavrin_core.remote_client.{self.identifier}",
                broker=self.broker,
                backend=self.backend,
                set_as_current=False,
            )
            app.conf.update(
                SERIALIZATION_SETTINGS,
                broker_connection_timeout=self.connect_timeout,
                redis_socket_connect_timeout=self.connect_timeout,
                # A backend that cannot be reached fails after a few seconds
                # instead of the default twenty retries.
                result_backend_transport_options={"retry_policy": BACKEND_RETRY_POLICY},
                redis_socket_timeout=self.response_timeout,
                broker_transport_options={"socket_timeout": self.response_timeout},
            )
            # Loaded now, under the lock, since the waits use them.
            from celery import states  # noqa: F401
            from celery.exceptions import TimeoutError  # noqa: F401

            self._app = app
            self._app_pid = os.getpid()
        return app

    @staticmethod
    def _broker_client(producer: Any) -> Any:
        """A Redis client on the connections of the producer's channel (the
        broker's settings and key prefix, no connection of its own), for the
        key of a queued request; None for a transport without one."""
        acquire = getattr(producer.channel, "conn_or_acquire", None)
        if acquire is None:
            return None
        with acquire() as client:
            return client

    def _redact(self, text: str) -> str:
        # Error texts of the transports may quote a URL or its password:
        # hidden as the records hide them.
        secrets = []
        for url in (self.broker, self.backend):
            if isinstance(url, str) and url:
                secrets += url_secrets(url)
        for secret in sorted(set(secrets), key=len, reverse=True):
            text = text.replace(secret, "***")
        return text

    def _missing_client_package(self) -> Optional[str]:
        """The client package that the broker's or backend's URL scheme needs
        and that cannot be imported here, if any."""
        for url in (self.broker, self.backend):
            try:
                scheme = urlsplit(url).scheme.lower() if isinstance(url, str) else ""
            except ValueError:
                continue
            package = CLIENT_PACKAGES.get(scheme)
            if package is None:
                continue
            try:
                importlib.import_module(package)
            except ImportError:
                return package
        return None

    @staticmethod
    def _missing_package_text(package: str) -> str:
        return (
            f"The Python package {package!r}, which the remote broker or result backend needs, "
            f"is not installed in this environment: install it (pip install {package})."
        )

    @staticmethod
    def _forget(result, claim: bool = False) -> None:
        # Done with this task: stop listening for it and drop its result
        # (with `claim`, its claim too) from the backend. The caller already
        # has what it needs, so a failure here only leaves them until they
        # expire.
        try:
            result.backend.remove_pending_result(result)
            result.forget()
            if claim:
                result.backend.client.delete(CLAIM_KEY_PREFIX + result.id)
        except Exception as exc:
            logger.warning("Could not remove task result %s from the backend: %s", result.id, exc)

    @staticmethod
    def _mark_lost(result) -> None:
        # This client found the run lost before the worker's main process
        # noticed the death of its pool process, which it then stores as the
        # run's result: nobody would read it. The claim says so, and the
        # worker drops that result at once; the claim goes with it, or
        # expires (no copy of the request can be handed out again). A result
        # stored meanwhile goes here, with the claim.
        from celery import states

        try:
            client = result.backend.client
            client.set(CLAIM_KEY_PREFIX + result.id, CLAIM_ABANDONED, xx=True, ex=ALIVE_EXPIRES)
            if result.backend.get_task_meta(result.id, cache=False).get("status") in states.READY_STATES:
                client.delete(CLAIM_KEY_PREFIX + result.id)
        except Exception as exc:  # they expire
            logger.warning("Could not mark the lost task %s: %s", result.id, exc)

    @staticmethod
    def _claim_done(app: "Celery", watch: "_RunWatch", copy_dropped: Optional[bool]) -> bool:
        """Whether the claim of a request that ended (answered, or lost
        after it began) has done its work: no copy of it can be handed to a
        worker any more. The broker drops its copy when a worker begins the
        request, and the client dropped any left (`copy_dropped`); a copy
        comes back into the queue only from the broker's set of requests
        taken and not acknowledged, after its visibility timeout."""
        if copy_dropped:
            return True
        options = app.conf.broker_transport_options or {}
        visibility = options.get("visibility_timeout", DEFAULT_VISIBILITY_TIMEOUT)
        return time.time() - watch.sent_at < visibility

    def ping(self) -> Tuple[bool, str]:
        """Asks the worker whether it is there: (success, message).

        A missing client package, or a broker, backend or worker that cannot
        be reached, gives (False, text) after at most about `ping_timeout`
        seconds; it never raises. The text holds no URL or password.
        """
        missing = self._missing_client_package()
        if missing is not None:
            return False, self._missing_package_text(missing)
        try:
            result = self._client().send_task(PING_TASK_NAME, expires=self.ping_timeout, retry=False)
        except ImportError as exc:
            return False, self._redact(self._missing_package_text(exc.name or str(exc)))
        except Exception as exc:
            return False, self._redact(f"Cannot reach the remote broker or result backend: {type(exc).__name__}: {exc}")
        from celery.exceptions import TimeoutError as CeleryTimeoutError

        # The ping task waits in the queue behind the requests that keep a
        # worker's processes busy; after half the time its main process is
        # asked instead, which answers while they run.
        deadline = time.monotonic() + self.ping_timeout
        listener = _listener(result)
        try:
            try:
                answer = result.get(timeout=self.ping_timeout / 2)
            except CeleryTimeoutError:
                busy = self._busy_worker(deadline)
                if busy is not None:
                    _collect_dropped_listener(result, listener)
                    self._forget(result)
                    return True, (
                        f"The remote worker {busy} is there; all its processes are busy, so requests wait "
                        f"in the queue until one is free."
                    )
                answer = result.get(timeout=max(0.1, deadline - time.monotonic()))
        except Exception as exc:
            _collect_dropped_listener(result, listener, failed=not isinstance(exc, CeleryTimeoutError))
            if isinstance(exc, CeleryTimeoutError):
                text = f"No remote worker answered within {self.ping_timeout:g} seconds."
            else:
                text = self._redact(f"Remote ping failed: {type(exc).__name__}: {exc}")
            self._forget(result)
            return False, text
        _collect_dropped_listener(result, listener)
        self._forget(result)
        try:
            success, message = answer
        except (TypeError, ValueError):
            return False, f"Unexpected ping answer from the remote worker: {answer!r}"
        return bool(success), str(message)

    def _busy_worker(self, deadline: float) -> Optional[str]:
        """The name of a worker whose main process answers celery's control
        ping before `deadline` (its processes may all be busy), else None."""
        try:
            replies = self._client().control.ping(timeout=max(0.1, deadline - time.monotonic()), limit=1)
        except Exception as exc:
            logger.debug("Could not ping the workers' main processes: %s", exc)
            return None
        for reply in replies or ():
            if isinstance(reply, dict) and reply:
                return str(next(iter(reply)))
        return None

    def execute(
        self,
        request: bytes,
        send_to_front: bool = True,
        verbose: bool = False,
        metadata: Optional[Dict[str, str]] = None,
    ) -> bytes:
        """Runs a serialised request on the worker and answers the serialised
        response; waits as long as the run takes.

        Raises TavrinRemoteWorkerLostError (a WorkerLostError) within seconds
        when the request is lost: the run stopped giving signs of life and its
        worker does not claim it, a worker that took it died before beginning
        it, or the broker no longer holds a request no worker has started; the
        text says whether the cell may have run. Raises ConnectionError when
        the broker or the result backend cannot be reached to send the request
        (the cell did not run), or stays out of reach for `outage_limit`
        seconds while waiting (the run may still complete on the worker).
        Raises TimeoutError when the worker running the request stays alive
        but silent (paused, swapping) for `unresponsive_limit` seconds: the
        cell may still complete there, and its result is then dropped.
        Raises TypeError when the worker answers anything but bytes. An
        interrupt (KeyboardInterrupt) while waiting withdraws the request
        first: a request no worker has begun never runs, a running one is
        interrupted on the worker, and its result is dropped.
        """
        app = self._client()
        # The id is known before the send, so that an interrupt during the
        # send can still withdraw the request.
        task_id = str(uuid.uuid4())
        result = watch = None
        interrupted = False
        try:
            result, watch, connection_errors = self._send(app, task_id, (request, send_to_front, verbose, metadata))
            answer = self._wait(app, result, watch, connection_errors)
        except KeyboardInterrupt as interrupt:
            interrupted = True
            unsure = self._withdraw(app, task_id, watch)
            if unsure is not None:
                interrupt.args = (unsure,)
            elif result is not None:
                self._stop_listening(result)
            raise
        finally:
            # (After an interrupt the withdrawal cleans up.)
            if watch is not None and not interrupted:
                copy_dropped = self._unmark_queued(watch, drop_copy=watch.ended)
                # With the backend out of reach the result cannot be dropped;
                # it expires there, and this client's listener goes when it
                # comes.
                if not watch.outage:
                    claim_done = watch.ended and self._claim_done(app, watch, copy_dropped)
                    if claim_done and watch.lost_here:
                        self._mark_lost(result)
                    self._forget(result, claim=claim_done and not watch.lost_here)
        # Anything but a response's bytes (a worker of another application
        # under the same task name) is an error here, where a process pool
        # hands it to the error callback, not to the result callback.
        if type(answer) is not bytes:
            raise TypeError(
                f"The remote worker answered a {type(answer).__name__}, not the bytes of an execution response."
            )
        return answer

    def _send(self, app: "Celery", task_id: str, args: Tuple[Any, ...]) -> Tuple[Any, "_RunWatch", Tuple[type, ...]]:
        """Sends the execute task; a broker or backend out of reach (or that
        refuses the credentials) is a ConnectionError that names which."""
        try:
            with app.producer_or_acquire() as producer:
                broker = self._broker_client(producer)
                self._check_sendable(broker, args[0])
                before = self._broker_instance(broker)
                channel = producer.channel
                tag = _DeliveryTag(channel)
                with tag:
                    result = app.send_task(EXECUTE_TASK_NAME, args=args, task_id=task_id, producer=producer)
                connection_errors = getattr(producer.connection, "connection_errors", ())
        except Exception as exc:
            if not isinstance(exc, self._transport_errors(app)):
                raise
            raise self._send_error(app, task_id, exc) from exc
        watch = _RunWatch(broker, before, QUEUED_KEY_PREFIX + task_id, ALIVE_KEY_PREFIX + task_id)
        watch.delivery_tag = tag.value
        watch.unacked_keys = (
            getattr(channel, "unacked_key", None),
            getattr(channel, "unacked_index_key", None),
        )
        watch.queue = app.conf.task_default_queue
        return result, watch, connection_errors

    @staticmethod
    def _check_sendable(broker: Any, request: bytes) -> None:
        """A request longer than the broker takes in one value is refused
        here: Redis would break the connection, which reads as a broker out
        of reach. The request travels base64-encoded, a third longer."""
        stored = 4 * -(-(len(request) + STORE_OVERHEAD) // 3)
        if broker is None or stored <= SMALLEST_BULK_LIMIT:
            return
        limit, said = bulk_limit(broker)
        if stored <= limit:
            return
        raise ValueError(
            f"The request is too large for the remote broker: {len(request)} bytes, about {stored} as the "
            f"broker stores it, and it takes at most {limit} bytes in one value (Redis's proto-max-bulk-len"
            f"{'' if said else ', its default: this user cannot read the setting'}). The cell did not run. "
            f"Make the cell's inputs and code smaller (large values belong in shared storage)."
        )

    @staticmethod
    def _transport_errors(app: "Celery") -> Tuple[type, ...]:
        from kombu.exceptions import OperationalError

        errors = {OperationalError, ConnectionError, TimeoutError, OSError}
        try:
            import redis

            errors |= {redis.exceptions.ConnectionError, redis.exceptions.TimeoutError}
        except ImportError:
            pass
        return tuple(errors)

    def _send_error(self, app: "Celery", task_id: str, exc: BaseException) -> ConnectionError:
        # Which end failed, and why, is asked again (the error of the send
        # does not say, and kombu's may hide the cause): the backend is
        # written first, so a send that failed there published nothing.
        # Should the broker have taken the request before failing, it is
        # withdrawn so that no worker runs it. Both ends are asked at once,
        # so that two that never answer cost one command timeout.
        probes = {
            "backend": lambda: app.backend.client.ping(),
            "broker": lambda: self._probe_broker(app),
        }
        failures = self._probe_all(probes, self.connect_timeout + 2 * self.response_timeout)
        backend_error, broker_error = failures["backend"], failures["broker"]
        if backend_error is None:
            try:
                app.backend.client.set(CLAIM_KEY_PREFIX + task_id, CLAIM_WITHDRAWN, nx=True, ex=CLAIM_EXPIRES)
            except Exception as error:
                logger.debug("Could not withdraw task %s: %s", task_id, error)
        if backend_error is not None and broker_error is not None:
            which = "the remote broker and result backend"
        elif backend_error is not None:
            which = "the remote result backend"
        else:
            which = "the remote broker"
        # Settings refused before any connection (a rediss:// URL without
        # ssl_cert_reqs) are named first: they are what to mend.
        refused = [error for error in (backend_error, broker_error) if isinstance(error, ValueError)]
        cause = (refused or [broker_error or backend_error or exc])[0]
        return ConnectionError(
            self._redact(
                f"Cannot send the request: {which} could not be reached or refused the credentials "
                f"({self._why(cause)}). The cell did not run."
            )
        )

    @staticmethod
    def _probe_all(probes: Dict[str, Any], timeout: float) -> Dict[str, Optional[BaseException]]:
        """Runs each probe in a thread of its own; answers, per probe, the
        error it raised, None when it succeeded, or a TimeoutError when it
        did not end within `timeout` seconds."""
        failures: Dict[str, Optional[BaseException]] = {}

        def run(name: str, probe: Any) -> None:
            try:
                probe()
            except Exception as error:
                failures[name] = error
            else:
                failures[name] = None

        threads = [threading.Thread(target=run, args=item, daemon=True) for item in probes.items()]
        for thread in threads:
            thread.start()
        deadline = time.monotonic() + timeout
        for thread in threads:
            thread.join(max(0.0, deadline - time.monotonic()))
        for name in probes:
            if name not in failures:
                failures[name] = TimeoutError(f"no answer within {timeout:g} seconds")
        return dict(failures)

    def _why(self, error: BaseException) -> str:
        """The cause of a connection failure, named plainly, with the
        transport's own text."""
        inner = error
        while inner.__cause__ is not None:
            inner = inner.__cause__
        text = f"{type(inner).__name__}: {' '.join(str(inner).split())}"
        names = {type(e).__name__ for e in (error, inner)}
        said = f"{error} {inner}".lower()
        if "AuthenticationError" in names or any(
            sign in said for sign in ("wrongpass", "noauth", "invalid password", "invalid username-password")
        ):
            return f"authentication refused: {text}"
        if isinstance(inner, ConnectionRefusedError) or "connection refused" in said:
            return f"connection refused: {text}"
        if isinstance(inner, socket.gaierror) or "name or service not known" in said:
            return f"unknown host: {text}"
        if isinstance(inner, TimeoutError) or "timeout" in said or "timed out" in said:
            return f"no answer in time: {text}"
        return text

    @staticmethod
    def _probe_broker(app: "Celery") -> None:
        with app.connection_for_write() as connection:
            connection.ensure_connection(max_retries=0, interval_start=0, interval_step=0)
            connection.default_channel  # opens a channel, which logs in

    def _withdraw(self, app: "Celery", task_id: str, watch: "Optional[_RunWatch]") -> Optional[str]:
        """After an interrupt: a request no worker has begun is claimed so
        that none ever does; a running one is asked to stop, and waited for.
        What it leaves goes. Returns within `interrupt_timeout` seconds:
        None once the request is sure never to run (or to run no more), else
        the text of the interrupt, which says that it may still run. A
        withdrawal not done by then goes on in the background (a broker or
        backend out of reach may come back) for up to `withdraw_limit`
        seconds."""
        begun = time.monotonic()
        outcome: Dict[str, Optional[str]] = {}

        def withdraw() -> None:
            outcome["unsure"] = self._withdraw_until(app, task_id, watch, begun)

        thread = threading.Thread(target=withdraw, name="tavrin-withdraw", daemon=True)
        thread.start()
        thread.join(max(0.0, begun + self.interrupt_timeout - time.monotonic()))
        if "unsure" in outcome and outcome["unsure"] is None:
            return None
        why = outcome.get("unsure") or (
            "the remote broker or result backend could not be reached to withdraw it "
            f"within {self.interrupt_timeout:g} s (this client goes on trying for a while)"
        )
        return (
            f"The remote request was interrupted, but it may still run: {why}. Check what it did before "
            f"sending it again."
        )

    def _withdraw_until(self, app: "Celery", task_id: str, watch: "Optional[_RunWatch]", begun: float) -> Optional[str]:
        """The withdrawal, tried again while Redis is out of reach; None once
        done, else why it is not."""
        while True:
            try:
                return self._withdraw_once(app, task_id, watch, begun + self.interrupt_timeout - 0.2)
            except Exception as exc:
                if time.monotonic() - begun >= self.withdraw_limit:
                    logger.warning("Could not withdraw remote task %s: %s", task_id, self._redact(str(exc)))
                    return f"the remote broker or result backend is out of reach ({type(exc).__name__})"
                time.sleep(0.2)

    def _withdraw_once(
        self, app: "Celery", task_id: str, watch: "Optional[_RunWatch]", stop_by: float
    ) -> Optional[str]:
        from celery import states

        backend = app.backend
        client = backend.client
        key = CLAIM_KEY_PREFIX + task_id
        if client.set(key, CLAIM_WITHDRAWN, nx=True, ex=CLAIM_EXPIRES):
            # No worker begins it from now on. One may have begun it before
            # Redis lost its claim (a restart without its data): it is seen
            # running, or a worker holds it.
            running = watch is not None and watch.started
            if not running:
                running = self._held_by_a_worker(app, task_id, watch.broker if watch else None) is not False
        else:
            running = client.get(key) not in (CLAIM_WITHDRAWN, CLAIM_LOST)
        if running:
            cancel_key = CANCEL_KEY_PREFIX + task_id
            client.set(cancel_key, b"1", ex=CLAIM_EXPIRES)
            # The worker removes the cancel key once it stopped the run and
            # dropped what it left; a run that ended first left its result,
            # dropped here.
            while True:
                if not client.exists(cancel_key):
                    break
                if backend.get_task_meta(task_id, cache=False).get("status") in states.READY_STATES:
                    client.delete(cancel_key)
                    break
                if time.monotonic() >= stop_by:
                    if watch is None or not watch.holder:
                        return "a remote worker holds it and has not let it go yet"
                    return (
                        f"it is running on the remote worker {watch.holder}, which has not stopped it yet "
                        f"(a cell that holds the interpreter lock cannot be interrupted there)"
                    )
                time.sleep(0.05)
        if watch is not None:
            self._unmark_queued(watch)
        backend.forget(task_id)
        return None

    @staticmethod
    def _stop_listening(result) -> None:
        try:
            result.backend.remove_pending_result(result)
        except Exception as exc:
            logger.debug("Could not stop listening for task %s: %s", result.id, exc)

    # ---- the request in the broker ----

    @staticmethod
    def _broker_instance(broker: Any) -> Optional[str]:
        """The run id of the broker's Redis server, which changes at every
        restart; None when it cannot be read (the send reports why)."""
        if broker is None:
            return None
        try:
            return broker.info("server").get("run_id")
        except Exception as exc:
            logger.debug("Could not read the broker's run id: %s", exc)
            return None

    @staticmethod
    def _mark_queued(watch: "_RunWatch") -> Optional[str]:
        """Sets the queued key beside the request just sent; transport
        errors pass to the caller, which tries again. Answers the text of
        the error to raise when the broker restarted since the send (its run
        id changed): the request may be in the old instance's lost data or
        in the new one, nobody can tell, and waiting could last for ever."""
        watch.mark_tries += 1
        pipe = watch.broker.pipeline(transaction=False)
        pipe.set(watch.queued_key, b"1", ex=QUEUED_EXPIRES)
        pipe.info("server")
        _, info = pipe.execute()
        watch.to_mark = False
        watch.marked = True
        after = info.get("run_id") if isinstance(info, dict) else None
        if watch.sent_to is not None and after is not None and watch.sent_to == after:
            return None
        if watch.sent_to is None and watch.mark_tries == 1:
            return None  # the send found the broker there; the key went right after it
        return (
            "The remote broker restarted while this request was being sent: it may or may not "
            "be queued there, so the cell may still run on a worker, but this client cannot follow "
            "it. Check whether it ran before sending it again."
        )

    @staticmethod
    def _unmark_queued(watch: "_RunWatch", drop_copy: bool = False) -> Optional[bool]:
        """Removes the queued key; with `drop_copy` (the request ended), also
        the broker's copy of it among the requests taken and not
        acknowledged, which a worker that died before its acknowledgement
        left. Answers whether such a copy was dropped (None: not known)."""
        unacked, unacked_index = watch.unacked_keys
        drop = drop_copy and watch.delivery_tag is not None and bool(unacked)
        if not watch.marked and not drop:
            return None
        if watch.broker is None:
            return None
        try:
            pipe = watch.broker.pipeline(transaction=False)
            if drop:
                pipe.hdel(unacked, watch.delivery_tag)
                if unacked_index:
                    pipe.zrem(unacked_index, watch.delivery_tag)
            if watch.marked:
                pipe.delete(watch.queued_key)
            answers = pipe.execute()
        except Exception as exc:  # the key expires by itself
            logger.debug("Could not remove key %s from the broker: %s", watch.queued_key, exc)
            return None
        finally:
            watch.marked = False
        return bool(answers[0]) if drop else None

    # ---- following the run ----

    def _wait(self, app: "Celery", result, watch: "_RunWatch", connection_errors: Tuple[type, ...]) -> Any:
        # No deadline for the run. Between bounded waits for the result, the
        # client looks at the run: its state in the backend, its signs of
        # life, and, while no worker has started it, its key in the broker.
        from celery import states
        from celery.exceptions import TimeoutError as CeleryTimeoutError

        transport_errors = tuple(
            set(getattr(result.backend, "connection_errors", ()) or ())
            | set(connection_errors)
            | {ConnectionError, TimeoutError, OSError}
        )
        outage_since: Optional[float] = None
        while True:
            done = False
            lost: Optional[str] = None
            unsure: Optional[str] = None
            try:
                if watch.to_mark:
                    unsure = self._mark_queued(watch)
                if unsure is None:
                    listener = _listener(result)
                    try:
                        answer = result.get(timeout=self.liveness_interval, propagate=False)
                        done = True
                    except CeleryTimeoutError:
                        pass
                    finally:
                        _collect_dropped_listener(result, listener)
                    if not done:
                        lost = self._look(app, result, watch)
            except transport_errors as exc:
                gc.collect()  # see _collect_dropped_listener
                now = time.monotonic()
                if outage_since is None:
                    outage_since = now
                if now - outage_since >= self.outage_limit:
                    watch.outage = True
                    raise self._outage_error(watch, now - outage_since, exc) from exc
                time.sleep(min(self.liveness_interval, 0.5))
                continue
            if unsure is not None:
                watch.outage = True
                raise ConnectionError(unsure)
            if watch.unresponsive is not None:
                raise TimeoutError(watch.unresponsive)
            if done:
                watch.ended = True
                # A task error (a lost pool process, a wrong argument) is
                # raised as celery raises it; the state is read from memory.
                if result.state in states.PROPAGATE_STATES:
                    result.maybe_throw()
                return answer
            if outage_since is not None:
                # Back in reach: what went unseen meanwhile is not held
                # against the run.
                outage_since = None
                watch.rearm(time.monotonic())
                continue
            if lost is not None:
                # Lost after it began: it holds its claim, and its broker copy
                # went when it began (or goes now).
                watch.ended = watch.started
                watch.lost_here = watch.started
                self._revoke(app, result.id)
                raise _worker_lost_error()(lost)

    def _look(self, app: "Celery", result, watch: "_RunWatch") -> Optional[str]:
        """Looks at the run once; the text of the error to raise when it is
        lost, else None. Transport errors pass to the caller."""
        from celery import states

        now = time.monotonic()
        backend = result.backend
        meta = backend.get_task_meta(result.id, cache=False)
        status = meta.get("status")
        if status in states.READY_STATES:
            return None  # the next wait for the result answers at once
        beat = backend.client.get(watch.alive_key)
        info = meta.get("result")
        if status == states.STARTED and isinstance(info, dict):
            watch.seen_started(info.get("hostname"), info.get("pid"), now)
        elif status == states.PENDING and watch.started:
            # The backend lost the run's state: it restarted without its data.
            watch.state_lost = True
        if beat is not None:
            watch.seen_beat(beat, now)
        if watch.started:
            watch.to_mark = False
            self._unmark_queued(watch)
            if now - watch.last_sign < self.liveness_grace:
                return None
            # Silent: dead, or paused, swapping, or holding the interpreter
            # lock. A dead process has lost its connection to the backend;
            # so has a live one whose connection Redis closed (a restart, an
            # idle `timeout`) while its cell held the lock: its worker is
            # asked either way, and answers for it.
            connected = self._process_connected(backend, watch)
            held = None
            if watch.holder:
                held = self._holds(app, watch.holder, result.id)
            if held:
                watch.last_sign = time.monotonic()
                return None
            if held is None and connected is False:
                # No answer: a worker whose main process keeps its own
                # connection is alive (paused, or busy answering).
                connected = self._worker_connected(watch.broker, watch.holder)
            if connected and held is None:
                # Alive and not answering: waited for, up to a bound.
                silent_for = time.monotonic() - watch.last_sign
                if silent_for < self.unresponsive_limit:
                    return None
                watch.unresponsive = self._abandon(result, watch, silent_for)
                return None
            # The run may have ended meanwhile.
            if backend.get_task_meta(result.id, cache=False).get("status") in states.READY_STATES:
                return None
            return self._lost_text(watch, time.monotonic() - watch.last_sign, held)
        if not watch.marked:
            return None
        unacked, unacked_index = watch.unacked_keys
        tracked = watch.delivery_tag is not None and bool(unacked) and bool(watch.queue)
        # One instant of the broker: the queue, and the requests taken by
        # workers and not acknowledged.
        pipe = watch.broker.pipeline(transaction=tracked)
        pipe.expire(watch.queued_key, QUEUED_EXPIRES)
        if tracked:
            pipe.hexists(unacked, watch.delivery_tag)
            pipe.llen(watch.queue)
        marked, *where = pipe.execute()
        # A worker took it off the queue and has not begun it, or it is
        # neither there nor taken (a worker died between the two): a live
        # worker begins what it takes at once, so after a while the workers
        # are asked.
        if tracked and marked and (where[0] or not where[1]):
            if watch.taken_since is None:
                watch.taken_since = now
            elif now - watch.taken_since >= self.reserved_grace:
                held = self._held_by_a_worker(app, result.id, watch.broker)
                if held or (held is None and now - watch.taken_since < self.unresponsive_limit):
                    if held:
                        watch.taken_since = time.monotonic()
                    return None
                return self._give_up_taken(result, watch, time.monotonic() - watch.taken_since)
        else:
            watch.taken_since = None
        if marked:
            watch.gone_since = None
            return None
        if watch.gone_since is None:
            watch.gone_since = now
            return None
        if now - watch.gone_since < self.queued_grace:
            return None
        return self._give_up_gone(app, result, watch, now - watch.gone_since)

    def _give_up_gone(self, app: "Celery", result, watch: "_RunWatch", gone_for: float) -> Optional[str]:
        """The request the broker no longer holds and no worker is seen
        running: claimed first, so that no worker begins it from now on (a
        worker may hold a copy it took before the broker lost it), then
        given up once no live worker holds it. None while one may hold it,
        or once a worker is found to have begun it (it holds the claim)."""
        from celery import states

        client = result.backend.client
        key = CLAIM_KEY_PREFIX + result.id
        if not client.set(key, CLAIM_LOST, nx=True, ex=CLAIM_EXPIRES):
            owner = client.get(key)
            if owner is not None and owner not in (CLAIM_LOST, CLAIM_WITHDRAWN):
                watch.seen_claim(owner, time.monotonic())
                return None
        # A worker that took it before the claim drops it when it comes to
        # begin it; one that began it before a restart of Redis wiped the
        # claim runs it: either way it holds it until then.
        held = self._held_by_a_worker(app, result.id, watch.broker)
        if held or (held is None and gone_for < self.unresponsive_limit):
            return None
        if result.backend.get_task_meta(result.id, cache=False).get("status") in states.READY_STATES:
            return None  # it ran, and the next wait answers
        return (
            f"The request was lost before any worker started it: the remote broker no longer holds it "
            f"(it restarted without keeping its data, or dropped it), no worker has begun it in "
            f"{gone_for:.1f} s and none holds it, so the cell did not run and never will. Send it again."
        )

    def _named_connection(self, client: Any, name: str) -> Optional[bool]:
        """Whether the Redis server of `client` holds a connection named
        `name`: True or False, None when it does not list its clients to
        this user (transport errors pass). Two commands, asked only of a run
        or worker that fell silent. A server started less than
        `reconnect_grace` seconds ago counts as holding it: a live worker's
        processes open theirs again only some time after a restart (its main
        process once its consumer is back, a pool process at its next sign of
        life, which a cell holding the interpreter lock puts off)."""
        from redis.exceptions import ResponseError

        try:
            clients = client.client_list()
        except ResponseError as exc:  # a user without the right
            logger.debug("Could not list the clients of Redis: %s", exc)
            clients = None
        if clients is not None and any(entry.get("name") == name for entry in clients):
            return True
        try:
            uptime = client.info("server").get("uptime_in_seconds")
        except ResponseError as exc:
            logger.debug("Could not read how long Redis has run: %s", exc)
            uptime = None
        if isinstance(uptime, int) and uptime < self.reconnect_grace:
            return True
        return None if clients is None else False

    def _worker_connected(self, broker: Any, hostname: Optional[str]) -> Optional[bool]:
        """Whether the main process of worker `hostname` keeps its named
        connection to the broker (see _named_connection); None when no
        worker is known."""
        if broker is None or not hostname:
            return None
        return self._named_connection(broker, connection_name(WORKER_CONNECTION_PREFIX, hostname))

    def _process_connected(self, backend: Any, watch: "_RunWatch") -> Optional[bool]:
        """Whether the pool process running the request keeps its named
        connection to the backend (see _named_connection); None when no
        process is known."""
        if watch.holder is None or watch.holder_pid is None:
            return None
        return self._named_connection(
            backend.client, connection_name(RUN_CONNECTION_PREFIX, watch.holder, watch.holder_pid)
        )

    def _abandon(self, result, watch: "_RunWatch", silent_for: float) -> Optional[str]:
        """Gives up waiting for a run whose worker stays alive and silent:
        marks its claim so that the worker drops the result when the run
        ends; answers the error's text, or None when the result came
        meanwhile (it is kept for the next wait, which answers it)."""
        from celery import states

        client = result.backend.client
        client.set(CLAIM_KEY_PREFIX + result.id, CLAIM_ABANDONED, xx=True, keepttl=True)
        meta = result.backend.get_task_meta(result.id, cache=False)
        if meta.get("status") in states.READY_STATES:
            # It ended just now: its result is here, and is the answer (the
            # worker may drop it from the backend, seeing the mark).
            result._maybe_set_cache(meta)
            return None
        return (
            f"The remote worker {watch.holder} running this request has given no sign of life and no "
            f"answer for {silent_for:.0f} s, yet it is alive (its process keeps its connection): it may "
            f"be paused, swapping or stuck. This client stops waiting; the cell may still be running there "
            f"and may complete, and its result will then be dropped. Check what it did before sending it "
            f"again."
        )

    def _held_by_a_worker(self, app: "Celery", task_id: str, broker: Any = None) -> Optional[bool]:
        """Whether a live worker holds request `task_id` (took it and has not
        finished it): True or False from the workers' answers within
        `liveness_timeout` seconds, None when they could not be asked or a
        worker alive on the `broker` did not answer. A worker that cannot
        tell (an answer other than yes or no) holds it."""
        try:
            replies = app.control.broadcast(
                HOLDS_COMMAND, arguments={"task_id": task_id}, reply=True, timeout=self.liveness_timeout
            )
        except Exception as exc:
            logger.debug("Could not ask the workers about task %s: %s", task_id, exc)
            return None
        answered = set()
        for reply in replies or ():
            if isinstance(reply, dict):
                answered.update(reply)
                for answer in reply.values():
                    if answer is not False:
                        return True
        # A worker that keeps its named connection to the broker and did not
        # answer is alive (paused, or too busy to answer in time): it may
        # hold the request, and may begin it when it goes on.
        if broker is not None:
            from redis.exceptions import ResponseError

            try:
                clients = broker.client_list()
            except ResponseError as exc:  # a user without the right
                logger.debug("Could not list the clients of the broker: %s", exc)
                return False
            except Exception as exc:
                logger.debug("Could not list the clients of the broker: %s", exc)
                return None
            # Workers of other brokers on the same server use other databases.
            db = str(broker.connection_pool.connection_kwargs.get("db", 0))
            silent = {
                client.get("name")
                for client in clients
                if client.get("name", "").startswith(WORKER_CONNECTION_PREFIX) and client.get("db") == db
            } - {connection_name(WORKER_CONNECTION_PREFIX, str(hostname)) for hostname in answered}
            if silent:
                return None
        return False

    def _give_up_taken(self, result, watch: "_RunWatch", for_s: float) -> Optional[str]:
        """The request a worker took and never began is given up: claimed, so
        that no worker begins it later, and taken out of the broker's set of
        unacknowledged requests, so that it is never handed out again. None
        when a worker began it meanwhile (it holds the claim)."""
        if not result.backend.client.set(CLAIM_KEY_PREFIX + result.id, CLAIM_LOST, nx=True, ex=CLAIM_EXPIRES):
            return None
        unacked, unacked_index = watch.unacked_keys
        pipe = watch.broker.pipeline(transaction=False)
        if unacked_index:
            pipe.zrem(unacked_index, watch.delivery_tag)
        pipe.hdel(unacked, watch.delivery_tag)
        pipe.execute()
        return (
            f"The request was lost before it began: a remote worker took it off the queue and has not "
            f"begun it in {for_s:.1f} s, and no live worker holds it (its worker died), so the cell did "
            f"not run and never will. Send it again."
        )

    @staticmethod
    def _lost_text(watch: "_RunWatch", silent_for: float, held: Optional[bool]) -> str:
        if held is None:
            how = "it does not answer"
        else:
            how = "it no longer holds the request (it was restarted)"
        text = (
            f"The remote worker {watch.holder or '(unknown)'} that was running this request is gone: "
            f"the run has given no sign of life for {silent_for:.1f} s and {how}. "
        )
        if watch.state_lost:
            # Its end may have gone unseen with the backend's data.
            return text + (
                "The result backend also lost the run's state (it restarted without keeping its "
                "data), so the cell may have run to its end there; its result is gone. Check what "
                "it did before sending it again."
            )
        return text + (
            "The request was lost with it: the cell started and may have run in part, but not to "
            "its end (no result came). Send it again when a worker is available."
        )

    @staticmethod
    def _outage_error(watch: "_RunWatch", down_for: float, exc: BaseException) -> ConnectionError:
        if watch.started:
            where = f"while it was running on the remote worker {watch.holder or '(unknown)'}"
        else:
            where = "while it was waiting for a remote worker"
        return ConnectionError(
            f"The remote broker or result backend has been out of reach for {down_for:.1f} s "
            f"({type(exc).__name__}) {where}: the run may still complete there, but its result "
            f"cannot be received here. Sending the request again may run the cell twice."
        )

    @staticmethod
    def _revoke(app: "Celery", task_id: str) -> None:
        # The request was acknowledged when the run started, so the broker
        # holds no copy; should the worker have died before its
        # acknowledgement went out, the live workers are told to skip the
        # copy the broker would hand out again later.
        try:
            app.control.revoke(task_id)
        except Exception as exc:
            logger.debug("Could not revoke task %s: %s", task_id, exc)

    def _holds(self, app: "Celery", hostname: str, task_id: str) -> Optional[bool]:
        """Whether worker `hostname` is running task `task_id`: True or False
        from its answer, None when it did not answer in time or could not be
        asked. Asked only about a run that gives no sign of life: a worker
        that drains (warm shutdown) answers nothing, while its run goes on."""
        try:
            replies = app.control.broadcast(
                "active",
                arguments={"safe": True},  # argument texts, not the request's bytes
                destination=[hostname],
                reply=True,
                timeout=self.liveness_timeout,
                limit=1,
            )
        except Exception as exc:
            logger.debug("Could not ask worker %s about task %s: %s", hostname, task_id, exc)
            return None
        for reply in replies or ():
            if not isinstance(reply, dict) or hostname not in reply:
                continue
            active = reply[hostname]
            if not isinstance(active, list):
                # An answer other than a task list (an error): the worker is
                # there, which is all that can be told.
                return True
            return any(isinstance(task, dict) and task.get("id") == task_id for task in active)
        return None


def _listener(result) -> Any:
    """The PubSub object through which celery's Redis backend listens for
    results (None for another backend)."""
    return getattr(getattr(result.backend, "result_consumer", None), "_pubsub", None)


def _collect_dropped_listener(result, before: Any, failed: bool = False) -> None:
    # redis-py's connection pool guards itself with a plain lock, and a PubSub
    # finalised while its thread holds that lock (making a connection, which
    # may start the cycle collector) returns its connection to the same pool:
    # the thread deadlocks. celery drops its PubSub when it reconnects after a
    # lost connection, in reference cycles with the error's traceback. It is
    # collected here, where this thread holds no pool lock; reconnections
    # are rare, so the full collection is too. (The first PubSub of a client
    # replaces none.)
    if failed or (before is not None and _listener(result) is not before):
        gc.collect()


class _RunWatch:
    """What a waiting client has seen of one request."""

    def __init__(self, broker: Any, sent_to: Optional[str], queued_key: str, alive_key: str):
        self.broker = broker
        self.sent_to = sent_to  # the broker's run id just before the send
        self.queued_key = queued_key
        self.alive_key = alive_key
        self.to_mark = broker is not None  # the queued key is still to be set
        self.mark_tries = 0
        self.marked = False  # the queued key was set and is not removed yet
        self.gone_since: Optional[float] = None  # the queued key missing since
        self.started = False  # the run has shown a sign
        self.last_sign: float = 0.0
        self.last_beat: Optional[bytes] = None
        self.holder: Optional[str] = None  # the worker running it
        self.holder_pid: Optional[int] = None  # its pool process
        self.unresponsive: Optional[str] = None  # the text, once given up
        self.ended = False  # answered, or lost after it began
        self.lost_here = False  # lost after it began, as this client found
        self.sent_at = time.time()
        self.state_lost = False
        self.outage = False  # the broker or backend went out of reach
        # The broker's tag of the request, and the keys of the broker's set
        # of requests taken by a worker and not acknowledged yet.
        self.delivery_tag: Optional[str] = None
        self.unacked_keys: Tuple[Optional[str], Optional[str]] = (None, None)
        self.queue: Optional[str] = None  # the broker's list the request went to
        self.taken_since: Optional[float] = None  # seen taken, not begun, since

    def seen_started(self, hostname: Any, pid: Any, now: float) -> None:
        if isinstance(hostname, str) and hostname:
            self.holder = hostname
        if isinstance(pid, int):
            self.holder_pid = pid
        if not self.started:
            self.started, self.last_sign = True, now

    def seen_claim(self, owner: bytes, now: float) -> None:
        """A worker holds the claim: "run <worker hostname> <pid>", written
        by its pool process as it begins the request."""
        fields = owner.split(b" ") if isinstance(owner, bytes) else []
        if len(fields) >= 3 and fields[0] == b"run" and fields[-1].isdigit():
            hostname = b" ".join(fields[1:-1]).decode("utf-8", "replace")
            self.seen_started(hostname, int(fields[-1]), now)
        else:
            self.seen_started(None, None, now)

    def seen_beat(self, beat: bytes, now: float) -> None:
        if beat == self.last_beat:
            return
        self.last_beat = beat
        if self.holder is None and isinstance(beat, bytes):
            # "<worker hostname> <pid> <count>", written by the worker.
            hostname = beat.split(b" ", 1)[0].decode("utf-8", "replace")
            self.holder = hostname or None
        if self.holder_pid is None and isinstance(beat, bytes):
            fields = beat.split(b" ")
            if len(fields) >= 3 and fields[-2].isdigit():
                self.holder_pid = int(fields[-2])
        self.started = True
        self.last_sign = now

    def rearm(self, now: float) -> None:
        if self.started:
            self.last_sign = now
        self.gone_since = None
        if self.taken_since is not None:
            self.taken_since = now


class _DeliveryTag:
    """Learns the tag under which a Redis broker's channel publishes the
    next message (the key of the broker's set of unacknowledged requests
    once a worker takes it): for the length of the block, the channel's tag
    maker is replaced by one that keeps what it makes."""

    def __init__(self, channel: Any):
        self.channel = channel
        self.value: Optional[str] = None

    def __enter__(self) -> "_DeliveryTag":
        make = getattr(self.channel, "_next_delivery_tag", None)
        if make is not None:

            def keep() -> str:
                self.value = make()
                return self.value

            self.channel._next_delivery_tag = keep
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.channel.__dict__.pop("_next_delivery_tag", None)
