"""A private Redis on a loopback port and a celery worker running the remote
worker application, both started for this test folder and stopped by their
process ids at the end."""

import gc
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import pytest
import redis

from tavrin_core.executors import TavrinRemoteUnitRunner

WORKER_APP = "tavrin_core.executors.remote_executor.worker"
START_TIMEOUT = 90.0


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
        proc.wait(timeout=timeout)
    except ProcessLookupError:
        pass
    if group:
        try:  # pool children left behind by a worker that died early
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def log_tail(path: Path, lines: int = 40) -> str:
    try:
        return "\n".join(path.read_text(errors="replace").splitlines()[-lines:])
    except OSError:
        return "(no log)"


@dataclass
class RedisServer:
    port: int
    password: str

    def url(self, db: int) -> str:
        return f"redis://:{self.password}@127.0.0.1:{self.port}/{db}"


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    executable = shutil.which("redis-server")
    if executable is None:
        pytest.fail("redis-server is missing: run `bash tests/services.sh` (as root) first")
    workdir = tmp_path_factory.mktemp("redis")
    password = secrets.token_hex(16)
    port = free_port()
    # Settings go through a private file, so the password shows in no
    # process listing.
    config = workdir / "redis.conf"
    config.touch(mode=0o600)
    config.write_text(
        f"bind 127.0.0.1\nport {port}\nprotected-mode yes\nrequirepass {password}\n"
        f"save ''\nappendonly no\ndir {workdir}\ndaemonize no\nlogfile {workdir / 'redis.log'}\n"
    )
    proc = subprocess.Popen(
        [executable, str(config)],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        cwd=workdir,
    )
    server = RedisServer(port, password)
    try:
        client = redis.Redis(host="127.0.0.1", port=port, password=password, socket_connect_timeout=1)
        deadline = time.monotonic() + 20
        while True:
            if proc.poll() is not None:
                pytest.fail(f"redis-server exited with {proc.returncode}:\n{log_tail(workdir / 'redis.log')}")
            try:
                if client.ping():
                    break
            except redis.exceptions.ConnectionError:
                if time.monotonic() > deadline:
                    pytest.fail(f"redis-server not ready:\n{log_tail(workdir / 'redis.log')}")
                time.sleep(0.05)
        client.close()
        yield server
    finally:
        # celery's task results sit in reference cycles and unsubscribe from
        # the backend when collected: collect them while Redis still runs.
        gc.collect()
        stop(proc)


@pytest.fixture(scope="session")
def worker_urls(redis_server):
    return {"broker": redis_server.url(0), "backend": redis_server.url(1)}


@pytest.fixture(scope="session")
def remote_worker(worker_urls, tmp_path_factory):
    """A celery worker (prefork pool, one child) of the remote worker app."""
    workdir = tmp_path_factory.mktemp("worker")
    runtime_dir = workdir / "jupyter-runtime"
    runtime_dir.mkdir()
    log = workdir / "worker.log"
    env = {
        key: value
        for key, value in os.environ.items()
        if key in ("PATH", "HOME", "LANG", "LC_ALL", "TMPDIR", "OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
    }
    env.update(
        TAVRIN_REMOTE_BROKER=worker_urls["broker"],
        TAVRIN_REMOTE_BACKEND=worker_urls["backend"],
        JUPYTER_RUNTIME_DIR=str(runtime_dir),
        PYTHONUNBUFFERED="1",
    )
    if os.geteuid() == 0:
        # celery refuses to run a pickle-accepting worker as root. The test
        # worker only listens to a password-protected Redis on loopback that
        # this session started; a deployment runs it as an unprivileged user.
        env["C_FORCE_ROOT"] = "1"
    argv = [
        sys.executable, "-m", "celery", "-A", WORKER_APP, "worker",
        "--pool=prefork", "--concurrency=1", "--loglevel=INFO",
        "--without-gossip", "--without-mingle", "--without-heartbeat",
        f"--hostname=tavrin-test-{os.getpid()}@localhost",
    ]
    with open(log, "wb") as out:
        proc = subprocess.Popen(
            argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
            cwd=workdir, env=env, start_new_session=True,
        )
    try:
        probe = TavrinRemoteUnitRunner("probe", "probe", worker_urls["backend"], worker_urls["broker"])
        probe.ping_timeout = 2.0
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            if proc.poll() is not None:
                pytest.fail(f"celery worker exited with {proc.returncode}:\n{log_tail(log)}")
            success, _ = probe.ping()
            if success:
                break
            if time.monotonic() > deadline:
                pytest.fail(f"celery worker not ready after {START_TIMEOUT:g} s:\n{log_tail(log)}")
        yield proc
    finally:
        stop(proc, group=True)


@pytest.fixture
def runner(remote_worker, worker_urls):
    return TavrinRemoteUnitRunner("component-1", "Component 1", worker_urls["backend"], worker_urls["broker"])
