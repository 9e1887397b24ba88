"""Client side of remote execution: sends the ping and execute tasks of a
remote worker through celery and waits for their answers.

The request and the response are cloudpickle bytes and travel as task
arguments and results with celery's pickle serializer, so whoever can publish
to the broker or write to the result backend can run code on the worker or on
this client: both must be private and authenticated.
"""

import logging
import os
from typing import Any, Dict, Optional, Tuple

from celery import Celery
from celery.exceptions import TimeoutError as CeleryTimeoutError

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

logger = logging.getLogger(__name__)


class TavrinRemoteUnitRunner:
    """Runs execution requests on a remote celery worker."""

    # Seconds a ping waits for the worker's answer; an unanswered ping expires
    # in the queue after the same time.
    ping_timeout: float = 10.0
    # Seconds allowed for opening a connection to the broker or the backend.
    connect_timeout: float = 5.0

    def __init__(self, identifier: str, name: str, backend: str, broker: str):
        self.identifier = identifier
        self.name = name
        self.backend = backend
        self.broker = broker
        self._app: Optional[Celery] = None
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

    def _client(self) -> Celery:
        # A forked child must not share the parent's broker connections.
        if self._app is None or self._app_pid != os.getpid():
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

        A broker, backend or worker that cannot be reached gives (False, text),
        after at most about `ping_timeout` seconds; it never raises.
        """
        try:
            result = self._client().send_task(PING_TASK_NAME, expires=self.ping_timeout, retry=False)
        except Exception as exc:
            return False, f"Cannot reach the remote broker or result backend: {type(exc).__name__}: {exc}"
        try:
            answer = result.get(timeout=self.ping_timeout)
        except Exception as exc:
            if isinstance(exc, CeleryTimeoutError):
                text = f"No remote worker answered within {self.ping_timeout:g} seconds."
            else:
                text = f"Remote ping failed: {type(exc).__name__}: {exc}"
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
        response; waits as long as the run takes."""
        result = self._client().send_task(EXECUTE_TASK_NAME, args=(request, send_to_front, verbose, metadata))
        try:
            return result.get()
        finally:
            self._forget(result)
