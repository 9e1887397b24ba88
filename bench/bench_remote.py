"""Remote run through Redis against a bare celery no-op task.

Starts its own Redis (loopback, random port, password, no persistence) and a
celery worker (prefork, one child) of the remote worker application with one
extra no-op task, then times on that same worker and broker:
  - TavrinRemoteUnitRunner.execute of a trivial cell (request and response as
    cloudpickle bytes, a fresh worker kernel initialisation, the shell run);
  - the bare no-op task through the same client application;
and prints the ratio of the two, measured in this run.
"""

import gc
import os
import secrets
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

NOOP_TASK_NAME = "tavrin_bench.noop"

if __name__ != "__main__":
    # Imported by the celery worker (-A bench_remote): the remote worker
    # application with one no-op task beside the two real ones.
    from tavrin_core.executors.remote_executor.worker import app  # noqa: F401

    @app.task(name=NOOP_TASK_NAME)
    def noop():
        return None


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def stop(proc, group=False, timeout=20.0):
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


def wait_until(check, timeout, what, proc, log):
    deadline = time.monotonic() + timeout
    while not check():
        if proc.poll() is not None or time.monotonic() > deadline:
            tail = Path(log).read_text(errors="replace")[-3000:] if Path(log).exists() else ""
            raise SystemExit(f"{what} did not start:\n{tail}")
        time.sleep(0.05)


def timed(fn, rounds):
    samples = []
    for _ in range(rounds):
        started = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - started)
    return samples


def main(rounds=100, warmup=10):
    import cloudpickle
    import redis

    from tavrin_core.executors import TavrinRemoteUnitRunner
    from tavrin_core.misc.models import TavrinExecutionRequestModel

    redis_server = shutil.which("redis-server")
    if redis_server is None:
        raise SystemExit("redis-server is missing: run `bash tests/services.sh` first")
    workdir = Path(tempfile.mkdtemp(prefix="tavrin-bench-remote-"))
    port, password = free_port(), secrets.token_hex(16)
    config = workdir / "redis.conf"
    config.touch(mode=0o600)
    config.write_text(
        f"bind 127.0.0.1\nport {port}\nprotected-mode yes\nrequirepass {password}\n"
        f"save ''\nappendonly no\ndir {workdir}\nlogfile {workdir / 'redis.log'}\n"
    )
    broker = f"redis://:{password}@127.0.0.1:{port}/0"
    backend = f"redis://:{password}@127.0.0.1:{port}/1"
    redis_proc = subprocess.Popen([redis_server, str(config)], cwd=workdir, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    worker_proc = None
    try:
        client = redis.Redis(host="127.0.0.1", port=port, password=password, socket_connect_timeout=1)

        def redis_up():
            try:
                return client.ping()
            except redis.exceptions.ConnectionError:
                return False

        wait_until(redis_up, 20, "redis-server", redis_proc, workdir / "redis.log")

        runtime_dir = workdir / "jupyter-runtime"
        runtime_dir.mkdir()
        env = {k: v for k, v in os.environ.items() if k in ("PATH", "HOME", "LANG", "LC_ALL", "TMPDIR")}
        env.update(
            TAVRIN_REMOTE_BROKER=broker,
            TAVRIN_REMOTE_BACKEND=backend,
            JUPYTER_RUNTIME_DIR=str(runtime_dir),
            PYTHONPATH=str(Path(__file__).resolve().parent),
        )
        if os.geteuid() == 0:
            # celery refuses a pickle-accepting worker as root; this one only
            # listens to the password-protected loopback Redis started above.
            env["C_FORCE_ROOT"] = "1"
        log = workdir / "worker.log"
        with open(log, "wb") as out:
            worker_proc = subprocess.Popen(
                [sys.executable, "-m", "celery", "-A", "bench_remote", "worker", "--pool=prefork",
                 "--concurrency=1", "--loglevel=WARNING", "--without-gossip", "--without-mingle",
                 "--without-heartbeat", "--hostname=tavrin-bench@localhost"],
                cwd=workdir, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                start_new_session=True,
            )
        runner = TavrinRemoteUnitRunner("bench", "Bench", backend, broker)
        runner.ping_timeout = 2.0
        wait_until(lambda: runner.ping()[0], 90, "celery worker", worker_proc, log)

        request = cloudpickle.dumps(TavrinExecutionRequestModel(cell_code="x = 1"))
        metadata = {"component_id": "bench", "component_name": "Bench"}
        app = runner._client()

        def remote_run():
            response = cloudpickle.loads(runner.execute(request, False, False, metadata))
            assert response.result.non_module_outputs == {"x": 1}, response

        def bare_noop():
            result = app.send_task(NOOP_TASK_NAME)
            result.get()
            result.forget()

        for _ in range(warmup):
            remote_run()
            bare_noop()
        # Interleaved blocks, so drift hits both the same.
        run_samples, noop_samples = [], []
        for _ in range(rounds // 10):
            run_samples += timed(remote_run, 10)
            noop_samples += timed(bare_noop, 10)
        ping_samples = timed(runner.ping, 20)
    finally:
        if worker_proc is not None:
            stop(worker_proc, group=True)
        # celery's task results sit in reference cycles and unsubscribe from
        # the backend when collected: collect them while Redis still runs.
        gc.collect()
        stop(redis_proc)
        shutil.rmtree(workdir, ignore_errors=True)

    run_ms = statistics.median(run_samples) * 1e3
    noop_ms = statistics.median(noop_samples) * 1e3
    ping_ms = statistics.median(ping_samples) * 1e3
    print(f"remote run of a trivial cell (median of {len(run_samples)}): {run_ms:.2f} ms")
    print(f"bare celery no-op task       (median of {len(noop_samples)}): {noop_ms:.2f} ms")
    print(f"ping through the runner      (median of {len(ping_samples)}): {ping_ms:.2f} ms")
    print(f"ratio remote run / bare no-op: {run_ms / noop_ms:.2f}")


if __name__ == "__main__":
    main()
