"""Client side of remote execution: sends the ping and execute tasks of a
remote worker through celery and waits for their answers.

The request and the response are cloudpickle bytes and travel as task
arguments and results with celery's pickle serializer, so whoever can publish
to the broker or write to the result backend can run code on the worker or on
this client: both must be private and authenticated.
"""

import importlib
import logging
import os
import threading
import time
from typing import TYPE_CHECKING, Any, Dict, Optional, Tuple
from urllib.parse import urlsplit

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

# Reconnection attempts of the result backend (about three seconds in all).
BACKEND_RETRY_POLICY: Dict[str, Any] = {
    "max_retries": 3,
    "interval_start": 0,
    "interval_step": 1,
    "interval_max": 1,
}

# The Python package each supported URL scheme needs on the client; a wheel
# installed without it fails deep inside celery with an unhelpful error.
CLIENT_PACKAGES: Dict[str, str] = {
    "redis": "redis",
    "rediss": "redis",
    "redis+socket": "redis",
    "sentinel": "redis",
}

logger = logging.getLogger(__name__)


_WORKER_LOST_DOC = "The remote worker that was running a request is gone; the request was lost with it."
_worker_lost_lock = threading.Lock()


def _worker_lost_error() -> type:
    """TavrinRemoteWorkerLostError, a celery WorkerLostError: made on first
    use (so that celery loads only then), once per process, as a global of
    this module (so that it pickles by reference)."""
    with _worker_lost_lock:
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
    # While a run is in progress, the worker running it is asked every
    # `liveness_interval` seconds whether it still holds the request (each
    # question waits `liveness_timeout` seconds for the answer); after
    # `liveness_misses` questions in a row without a yes, it counts as gone.
    # The run itself has no time limit: a cell may run as long as it needs.
    liveness_interval: float = 1.0
    liveness_timeout: float = 1.0
    liveness_misses: int = 3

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
        if self._app is None or self._app_pid != os.getpid():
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
            )
            self._app = app
            self._app_pid = os.getpid()
        return self._app

    def _redact(self, text: str) -> str:
        # Error texts of the transports may quote a URL or its password.
        secrets = []
        for url in (self.broker, self.backend):
            if isinstance(url, str) and url:
                secrets.append(url)
                try:
                    password = urlsplit(url).password
                except ValueError:
                    password = None
                if password:
                    secrets.append(password)
        for secret in sorted(secrets, key=len, reverse=True):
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
    def _forget(result) -> None:
        # Done with this task: stop listening for it and drop its result
        # from the backend. The caller already has what it needs, so a
        # failure here only leaves the result until it expires.
        try:
            result.backend.remove_pending_result(result)
            result.forget()
        except Exception as exc:
            logger.warning("Could not remove task result %s from the backend: %s", result.id, exc)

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
            return False, self._missing_package_text(exc.name or str(exc))
        except Exception as exc:
            return False, self._redact(
                f"Cannot reach the remote broker or result backend: {type(exc).__name__}: {exc}"
            )
        from celery.exceptions import TimeoutError as CeleryTimeoutError

        try:
            answer = result.get(timeout=self.ping_timeout)
        except Exception as exc:
            if isinstance(exc, CeleryTimeoutError):
                text = f"No remote worker answered within {self.ping_timeout:g} seconds."
            else:
                text = self._redact(f"Remote ping failed: {type(exc).__name__}: {exc}")
            self._forget(result)
            return False, text
        self._forget(result)
        try:
            success, message = answer
        except (TypeError, ValueError):
            return False, f"Unexpected ping answer from the remote worker: {answer!r}"
        return bool(success), str(message)

    def execute(
        self,
        request: bytes,
        send_to_front: bool = True,
        verbose: bool = False,
        metadata: Optional[Dict[str, str]] = None,
    ) -> bytes:
        """Runs a serialised request on the worker and answers the serialised
        response; waits as long as the run takes.

        Raises TavrinRemoteWorkerLostError (a WorkerLostError) within a few
        seconds when the worker running the request is gone; the request is
        lost with it. Raises TypeError when the worker answers anything but
        bytes.
        """
        app = self._client()
        result = app.send_task(EXECUTE_TASK_NAME, args=(request, send_to_front, verbose, metadata))
        try:
            answer = self._wait(app, result)
        finally:
            self._forget(result)
        # Anything but a response's bytes (a worker of another application
        # under the same task name) is an error here, where a process pool
        # hands it to the error callback, not to the result callback.
        if type(answer) is not bytes:
            raise TypeError(
                f"The remote worker answered a {type(answer).__name__}, not the bytes of an execution response."
            )
        return answer

    def _wait(self, app: "Celery", result) -> bytes:
        # No deadline for the run: between bounded waits for the result, the
        # worker that started the run is asked whether it still holds it. A
        # request still queued (or reserved by a worker, not started) is the
        # broker's: it has no holder yet, and is waited for.
        from celery.exceptions import TimeoutError as CeleryTimeoutError

        holder: Optional[str] = None
        misses = 0
        silent = False
        since = time.monotonic()
        while True:
            try:
                return result.get(timeout=self.liveness_interval)
            except CeleryTimeoutError:
                pass
            if holder is None:
                holder = self._holder(result)
                if holder is None:
                    continue
            held = self._holds(app, holder, result.id)
            if held:
                misses = 0
                continue
            if misses == 0:
                since = time.monotonic()
            misses += 1
            silent = held is None
            if misses < self.liveness_misses:
                continue
            # The run may have ended while the worker went away.
            if result.ready():
                return result.get(timeout=self.liveness_interval)
            self._revoke(app, result.id)
            if silent:
                how = "stopped answering (or could not be asked)"
            else:
                how = "no longer holds the request (it was restarted)"
            raise _worker_lost_error()(
                f"The remote worker {holder} that was running this request is gone: it {how}, "
                f"{misses} checks over {time.monotonic() - since:.1f} s. The request was lost with it: "
                f"send it again when a worker is available."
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

    @staticmethod
    def _holder(result) -> Optional[str]:
        """The name of the worker that started the run, from the run's
        STARTED state; None while the request has not started."""
        from celery import states

        try:
            meta = result.backend.get_task_meta(result.id, cache=False)
        except Exception as exc:
            logger.debug("Could not read the state of task %s: %s", result.id, exc)
            return None
        info = meta.get("result")
        if meta.get("status") == states.STARTED and isinstance(info, dict):
            hostname = info.get("hostname")
            if isinstance(hostname, str) and hostname:
                return hostname
        return None

    def _holds(self, app: "Celery", hostname: str, task_id: str) -> Optional[bool]:
        """Whether worker `hostname` is running task `task_id`: True or False
        from its answer, None when it did not answer in time or could not be
        asked (a broker out of reach for several checks leaves the client
        unable to follow the run, and counts like a silent worker)."""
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
