"""Small helpers about the interactive shell this process runs in."""

import sys


def get_ipython_shell():
    """The running interactive shell, or None."""
    try:
        from IPython import get_ipython
    except ImportError:  # pragma: no cover - IPython is a dependency
        return None
    return get_ipython()


def is_io_redirected() -> bool:
    """True when this process's stdout is a kernel stream (its output goes to a front end)."""
    try:
        from ipykernel.iostream import OutStream
    except ImportError:  # pragma: no cover
        return False
    return isinstance(sys.stdout, OutStream)


def is_zmq_ipython_shell(ipython_shell=None) -> bool:
    """True only for ipykernel's ZeroMQ shell (it has a display publisher that publishes over IOPub)."""
    if ipython_shell is None:
        return False
    try:
        from ipykernel.zmqshell import ZMQInteractiveShell
    except ImportError:  # pragma: no cover
        return False
    return isinstance(ipython_shell, ZMQInteractiveShell)
