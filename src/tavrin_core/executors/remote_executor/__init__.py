"""Remote execution on celery workers.

`runner` is the client side (`TavrinRemoteUnitRunner`), `tasks` holds the two
worker task classes and `worker` is the celery application a worker runs.
"""

__all__ = ["TavrinRemoteUnitRunner"]


def __getattr__(name):
    if name == "TavrinRemoteUnitRunner":
        from .runner import TavrinRemoteUnitRunner

        return TavrinRemoteUnitRunner
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
