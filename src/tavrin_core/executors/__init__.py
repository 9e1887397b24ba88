"""Executors of component runs: in-process routines and the remote executor.

Names are resolved on first use, so importing this package starts nothing and
pulls in neither celery nor the kernel machinery.
"""

__all__ = ["TavrinRemoteUnitRunner"]


def __getattr__(name):
    if name == "TavrinRemoteUnitRunner":
        from .remote_executor.runner import TavrinRemoteUnitRunner

        return TavrinRemoteUnitRunner
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
