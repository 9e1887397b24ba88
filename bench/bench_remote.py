"""Remote run through Redis against a bare celery no-op task.

Starts its own Redis (loopback, random port, password, no persistence) and a
celery worker (prefork, one child) of the remote worker application with one
extra no-op task, then times on that same worker and broker:
  - TavrinRemoteUnitRunner.execute of a trivial cell (request and response as
    cloudpickle bytes, a fresh worker kernel initialisation, the shell run);
  - the bare no-op task through the same client application;
and prints the ratio of the two, measured in this run. It also times the
client's own bookkeeping of a request's liveness (the broker's run id read
before the send, the queued key set beside the request with the run id read
again, the key removed at the end), which every run pays.
"""

import shutil
import statistics
import sys
import tempfile
from pathlib import Path

from timing import samples

NOOP_TASK_NAME = "tavrin_bench.noop"
# Home of the loopback Redis and worker helpers shared with the tests.
LOOPBACK_DIR = Path(__file__).resolve().parent.parent / "tests" / "executors" / "remote_executor"

if __name__ != "__main__":
    # Imported by the celery worker (-A bench_remote): the remote worker
    # application with one no-op task beside the two real ones.
    from tavrin_core.executors.remote_executor.worker import app  # noqa: F401

    @app.task(name=NOOP_TASK_NAME)
    def noop():
        return None


def measure(broker, backend, rounds, warmup):
    import cloudpickle

    from tavrin_core.executors import TavrinRemoteUnitRunner
    from tavrin_core.misc.models import TavrinExecutionRequestModel

    runner = TavrinRemoteUnitRunner("bench", "Bench", backend, broker)
    runner.ping_timeout = 2.0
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
        run_samples += samples(remote_run, 10)
        noop_samples += samples(bare_noop, 10)
    ping_samples = samples(runner.ping, 20)

    from tavrin_core.executors.remote_executor.runner import _RunWatch

    def bookkeeping():
        with app.producer_or_acquire() as producer:
            broker = runner._broker_client(producer)
        watch = _RunWatch(broker, runner._broker_instance(broker), "tavrin-queued-bench", "tavrin-alive-bench")
        assert runner._mark_queued(watch) is None
        runner._unmark_queued(watch)

    bookkeeping_samples = samples(bookkeeping, rounds)
    return run_samples, noop_samples, ping_samples, bookkeeping_samples


def main(rounds=100, warmup=10):
    sys.path.insert(0, str(LOOPBACK_DIR))
    from loopback_services import ServiceStartError, celery_worker, redis_server

    workdir = Path(tempfile.mkdtemp(prefix="tavrin-bench-remote-"))
    try:
        with redis_server(workdir) as server:
            broker, backend = server.url(0), server.url(1)
            # The worker imports this file (-A bench_remote) for the no-op task.
            worker = celery_worker(
                workdir,
                broker,
                backend,
                hostname="tavrin-bench@localhost",
                app="bench_remote",
                loglevel="WARNING",
                extra_env={"PYTHONPATH": str(Path(__file__).resolve().parent)},
            )
            with worker:
                run_samples, noop_samples, ping_samples, bookkeeping_samples = measure(broker, backend, rounds, warmup)
    except ServiceStartError as exc:
        raise SystemExit(str(exc)) from None
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    run_ms = statistics.median(run_samples) * 1e3
    noop_ms = statistics.median(noop_samples) * 1e3
    ping_ms = statistics.median(ping_samples) * 1e3
    print(f"remote run of a trivial cell (median of {len(run_samples)}): {run_ms:.2f} ms")
    print(f"bare celery no-op task       (median of {len(noop_samples)}): {noop_ms:.2f} ms")
    print(f"ping through the runner      (median of {len(ping_samples)}): {ping_ms:.2f} ms")
    bookkeeping_ms = statistics.median(bookkeeping_samples) * 1e3
    print(f"ratio remote run / bare no-op: {run_ms / noop_ms:.2f}")
    print(
        f"liveness bookkeeping per run  (median of {len(bookkeeping_samples)}): {bookkeeping_ms:.3f} ms "
        f"({bookkeeping_ms / run_ms:.1%} of a remote run)"
    )


if __name__ == "__main__":
    main()
