"""A private Redis on a loopback port and a celery worker of the remote worker
application, started for a test session or a benchmark run and stopped by
their process ids at the end.

Plain context managers: a service that does not come up raises
`ServiceStartError` with the tail of its log; callers turn that into their
own kind of failure.
"""

import gc
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import time
from contextlib import contextmanager
from pathlib import Path
from typing import Callable, Iterator, Mapping, Optional

import redis

from tavrin_core.executors import TavrinRemoteUnitRunner

WORKER_APP = "tavrin_core.executors.remote_executor.worker"
REDIS_START_TIMEOUT = 20.0
# Databases of a loopback Redis: a pair (broker, backend) for each worker of
# a test session.
DATABASES = 64
WORKER_START_TIMEOUT = 90.0
# What a worker keeps from the caller's environment.
WORKER_ENV_KEEP = ("PATH", "HOME", "LANG", "LC_ALL", "TMPDIR", "OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")


class ServiceStartError(RuntimeError):
    """A loopback service exited or did not answer in time."""


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def stop(proc: subprocess.Popen, group: bool = False, timeout: float = 20.0) -> None:
    """SIGTERM, then SIGKILL after `timeout`; `group` also reaches the
    process group the process leads (a worker and its pool children)."""
    if proc.poll() is not None:
        return
    send = (lambda sig: os.killpg(proc.pid, sig)) if group else proc.send_signal
    try:
        send(signal.SIGTERM)
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        send(signal.SIGKILL)
        proc.wait(timeout=max(timeout, 10.0))
    except ProcessLookupError:
        pass
    if group:
        try:  # pool children left behind by a worker that died early
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def wait_for(check: Callable[[], object], timeout: float, what: str) -> None:
    """Wait until `check()` is true; fail saying `what` did not happen within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} not within {timeout:g} s")
        time.sleep(0.05)


def log_tail(path: Path, lines: int = 40) -> str:
    try:
        return "\n".join(Path(path).read_text(errors="replace").splitlines()[-lines:])
    except OSError:
        return "(no log)"


def wait_ready(
    check: Callable[[], bool],
    proc: subprocess.Popen,
    log: Path,
    what: str,
    timeout: float,
    interval: float = 0.05,
) -> None:
    """Poll `check` until it holds; raise ServiceStartError (with the log
    tail) once `proc` has exited or `timeout` seconds have passed."""
    deadline = time.monotonic() + timeout
    while True:
        if proc.poll() is not None:
            raise ServiceStartError(f"{what} exited with {proc.returncode}:\n{log_tail(log)}")
        if check():
            return
        if time.monotonic() > deadline:
            raise ServiceStartError(f"{what} not ready after {timeout:g} s:\n{log_tail(log)}")
        time.sleep(interval)


class RedisServer:
    """A redis-server on a fixed loopback port and password; `stop` and
    `start` restart it on the same port (a broker restart, as clients see
    one)."""

    def __init__(self, executable: str, workdir: Path, port: int, password: str, start_timeout: float):
        self.executable = executable
        self.workdir = workdir
        self.port = port
        self.password = password
        self.start_timeout = start_timeout
        self.config = workdir / "redis.conf"
        self.proc: Optional[subprocess.Popen] = None

    def url(self, db: int) -> str:
        return f"redis://:{self.password}@127.0.0.1:{self.port}/{db}"

    def client(self, db: int = 0) -> redis.Redis:
        return redis.Redis(host="127.0.0.1", port=self.port, password=self.password, db=db, socket_connect_timeout=1)

    def start(self) -> None:
        self.proc = subprocess.Popen(
            [self.executable, str(self.config)],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            cwd=self.workdir,
        )
        client = self.client()

        def answers() -> bool:
            try:
                return bool(client.ping())
            except (redis.exceptions.ConnectionError, redis.exceptions.BusyLoadingError):
                return False

        try:
            wait_ready(answers, self.proc, self.workdir / "redis.log", "redis-server", self.start_timeout)
        finally:
            client.close()

    def stop(self, save: bool = False) -> None:
        """Ends the server: with `save`, as a persistent broker does (its data
        written to disk and read back at the next start), else with its data
        lost."""
        if save and self.proc is not None and self.proc.poll() is None:
            client = self.client()
            try:
                client.shutdown(save=True)
            except redis.exceptions.ConnectionError:
                pass  # the server closes the connection as it goes
            finally:
                client.close()
            self.proc.wait(timeout=20)
        else:
            if self.proc is not None:
                stop(self.proc)
            (self.workdir / "dump.rdb").unlink(missing_ok=True)


@contextmanager
def redis_server(workdir: Path, start_timeout: float = REDIS_START_TIMEOUT) -> Iterator[RedisServer]:
    """A password-protected redis-server without persistence on a free
    loopback port, working in `workdir` (its config and log go there)."""
    executable = shutil.which("redis-server")
    if executable is None:
        raise ServiceStartError("redis-server is missing: run `bash tests/services.sh` (as root) first")
    workdir = Path(workdir)
    server = RedisServer(executable, workdir, free_port(), secrets.token_hex(16), start_timeout)
    # Settings go through a private file, so the password shows in no
    # process listing.
    server.config.touch(mode=0o600)
    server.config.write_text(
        f"bind 127.0.0.1\nport {server.port}\nprotected-mode yes\nrequirepass {server.password}\n"
        f"save ''\nappendonly no\ndir {workdir}\ndaemonize no\nlogfile {workdir / 'redis.log'}\n"
        f"databases {DATABASES}\n"
    )
    try:
        server.start()
        yield server
    finally:
        # celery's task results sit in reference cycles and unsubscribe from
        # the backend when collected: collect them while Redis still runs.
        gc.collect()
        if server.proc is not None:
            stop(server.proc)


@contextmanager
def celery_worker(
    workdir: Path,
    broker: str,
    backend: str,
    hostname: str,
    app: str = WORKER_APP,
    loglevel: str = "INFO",
    extra_env: Optional[Mapping[str, str]] = None,
    start_timeout: float = WORKER_START_TIMEOUT,
    stop_timeout: float = 20.0,
) -> Iterator[subprocess.Popen]:
    """A celery worker (prefork pool, one child) of `app` in its own process
    group, logging to `workdir`/worker.log, its temporary files in
    `workdir`/tmp; ready once a runner's ping on the
    same broker and backend is answered. At the end it gets SIGTERM (a warm
    shutdown, which lets a run in progress end) and, after `stop_timeout`
    seconds, SIGKILL."""
    workdir = Path(workdir)
    runtime_dir = workdir / "jupyter-runtime"
    runtime_dir.mkdir()
    # A worker that is killed (or whose pool child is) leaves what it made in
    # its temporary folder (its pool's "pymp-" folder): that folder is its own.
    tmp_dir = workdir / "tmp"
    tmp_dir.mkdir()
    log = workdir / "worker.log"
    env = {key: value for key, value in os.environ.items() if key in WORKER_ENV_KEEP}
    env.update(
        TAVRIN_REMOTE_BROKER=broker,
        TAVRIN_REMOTE_BACKEND=backend,
        JUPYTER_RUNTIME_DIR=str(runtime_dir),
        TMPDIR=str(tmp_dir),
        PYTHONUNBUFFERED="1",
    )
    env.update(extra_env or {})
    if os.geteuid() == 0:
        # celery refuses to run a pickle-accepting worker as root. This
        # worker only listens to a password-protected Redis on loopback that
        # the caller started; a deployment runs it as an unprivileged user.
        env["C_FORCE_ROOT"] = "1"
    argv = [
        sys.executable,
        "-m",
        "celery",
        "-A",
        app,
        "worker",
        "--pool=prefork",
        "--concurrency=1",
        f"--loglevel={loglevel}",
        "--without-gossip",
        "--without-mingle",
        "--without-heartbeat",
        f"--hostname={hostname}",
    ]
    with open(log, "wb") as out:
        proc = subprocess.Popen(
            argv,
            stdin=subprocess.DEVNULL,
            stdout=out,
            stderr=subprocess.STDOUT,
            cwd=workdir,
            env=env,
            start_new_session=True,
        )
    try:
        probe = TavrinRemoteUnitRunner("probe", "probe", backend, broker)
        probe.ping_timeout = 2.0
        wait_ready(lambda: probe.ping()[0], proc, log, "celery worker", start_timeout, interval=0.0)
        yield proc
    finally:
        stop(proc, group=True, timeout=stop_timeout)
