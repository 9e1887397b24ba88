"""Executors of component runs: in-process routines and the remote executor.

Names are resolved on first use, so importing this package starts nothing and
pulls in neither celery nor the kernel machinery.
"""

__all__ = ["TavrinRemoteUnitRunner", "TavrinRemoteWorkerLostError"]


def __getattr__(name):
    if name in __all__:
        from .remote_executor import runner

        return getattr(runner, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
