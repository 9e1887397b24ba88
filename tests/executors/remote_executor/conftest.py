"""A private Redis on a loopback port and a celery worker running the remote
worker application, both started for this test folder and stopped by their
process ids at the end (see loopback_services)."""

import itertools
import os
from contextlib import ExitStack
from dataclasses import dataclass

import loopback_services
import pytest

from tavrin_core.executors import TavrinRemoteUnitRunner


def _enter(stack: ExitStack, service):
    """Start `service` on `stack`; a service that does not come up fails the
    fixture with its log tail."""
    try:
        return stack.enter_context(service)
    except loopback_services.ServiceStartError as exc:
        pytest.fail(str(exc))


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    with ExitStack() as stack:
        yield _enter(stack, loopback_services.redis_server(tmp_path_factory.mktemp("redis")))


@pytest.fixture(scope="session")
def worker_urls(redis_server):
    return {"broker": redis_server.url(0), "backend": redis_server.url(1)}


@pytest.fixture(scope="session")
def remote_worker(worker_urls, tmp_path_factory):
    """A celery worker (prefork pool, one child) of the remote worker app."""
    worker = loopback_services.celery_worker(
        tmp_path_factory.mktemp("worker"),
        worker_urls["broker"],
        worker_urls["backend"],
        hostname=f"tavrin-test-{os.getpid()}@localhost",
    )
    with ExitStack() as stack:
        yield _enter(stack, worker)


@pytest.fixture
def runner(remote_worker, worker_urls):
    return TavrinRemoteUnitRunner("component-1", "Component 1", worker_urls["backend"], worker_urls["broker"])


@pytest.fixture
def own_redis(tmp_path):
    """A Redis of this test's own, which it may stop and start again."""
    (tmp_path / "redis").mkdir()
    with loopback_services.redis_server(tmp_path / "redis") as server:
        yield server


# Redis database pairs (broker, backend) for workers of their own; 0 and 1
# belong to the session's worker.
_SPARE_DATABASES = itertools.count(2, 2)


@dataclass
class LoneWorker:
    proc: object  # the worker's main process (subprocess.Popen)
    hostname: str
    broker: str
    backend: str


@pytest.fixture
def spare_urls(redis_server):
    """A broker and a backend (Redis databases of the session's server) that
    no worker uses yet."""
    db = next(_SPARE_DATABASES)
    if db + 1 >= loopback_services.DATABASES:
        pytest.fail("no spare Redis databases left")
    return {"broker": redis_server.url(db), "backend": redis_server.url(db + 1), "db": db}


@pytest.fixture
def lone_worker(spare_urls, tmp_path):
    """A celery worker of its own (prefork pool, one child) on a broker and
    backend no other worker uses, for a test that kills part of it."""
    broker, backend, db = spare_urls["broker"], spare_urls["backend"], spare_urls["db"]
    hostname = f"tavrin-lone-{os.getpid()}-{db}@localhost"
    with ExitStack() as stack:
        proc = _enter(stack, loopback_services.celery_worker(tmp_path, broker, backend, hostname=hostname))
        yield LoneWorker(proc, hostname, broker, backend)
