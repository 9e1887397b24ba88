"""Remote execution on celery workers.

`runner` is the client side (`TavrinRemoteUnitRunner`), `tasks` holds the two
worker task classes and `worker` is the celery application a worker runs.
"""

__all__ = ["TavrinRemoteUnitRunner", "TavrinRemoteWorkerLostError"]


def __getattr__(name):
    if name in __all__:
        from . import runner

        return getattr(runner, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
