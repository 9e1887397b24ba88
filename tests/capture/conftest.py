import contextlib
import io
import logging
import os
import queue
import sys
import time

import pytest
from kernels import started_kernel

TAP_LOGGER = "tavrin_core.capture.output_tap.TavrinOutputTap"


class NamedBytesIO(io.BytesIO):
    def __init__(self, name):
        super().__init__()
        self.name = name


class Streams:
    """A stdout and a stderr that are real text streams named like the interpreter's."""

    def __init__(self):
        self.stdout = io.TextIOWrapper(NamedBytesIO("<stdout>"), encoding="utf-8", write_through=True)
        self.stderr = io.TextIOWrapper(NamedBytesIO("<stderr>"), encoding="utf-8", write_through=True)

    def out(self):
        return self.stdout.buffer.getvalue().decode()

    def err(self):
        return self.stderr.buffer.getvalue().decode()


@pytest.fixture
def streams():
    """Fresh sys.stdout and sys.stderr for the test body (installed by the hook below)."""
    return Streams()


@pytest.hookimpl(hookwrapper=True, trylast=True)
def pytest_runtest_call(item):
    # pytest's own capture rebinds sys.stdout/sys.stderr when the call phase
    # starts, so a fixture cannot install them: this innermost wrapper does.
    s = item.funcargs.get("streams") if hasattr(item, "funcargs") else None
    if not isinstance(s, Streams):
        yield
        return
    saved = sys.stdout, sys.stderr
    sys.stdout, sys.stderr = s.stdout, s.stderr
    try:
        yield
    finally:
        sys.stdout, sys.stderr = saved


@contextlib.contextmanager
def _wrapped(tap, *args, **kwargs):
    tap.wrap_methods(*args, **kwargs)
    try:
        yield
    finally:
        tap.unwrap_methods()


@pytest.fixture
def wrapped():
    """wrapped(tap, captured, ...): the tap's methods replaced (wrap_methods' arguments) for a with block, and put
    back at its end, also when the block fails."""
    return _wrapped


@pytest.fixture(scope="session")
def shell():
    from IPython.core.interactiveshell import InteractiveShell

    return InteractiveShell.instance()


@pytest.fixture(autouse=True)
def _logger_methods_back():
    # The tap's logger is one object for the process: a test that fails while
    # a tap is wrapped must not leave its replacements to the next test.
    yield
    logger = logging.getLogger(TAP_LOGGER)
    logger.__dict__.pop("info", None)
    logger.__dict__.pop("error", None)


class KernelRunner:
    def __init__(self, km, kc):
        self.km = km
        self.kc = kc

    def run(self, code, timeout=30, user_expressions=None):
        """Execute code; return (IOPub messages of this request up to idle, execute reply content)."""
        msg_id = self.kc.execute(code, user_expressions=user_expressions or {}, store_history=False)
        deadline = time.monotonic() + timeout
        msgs = []
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no idle status within {timeout}s; got {[m['msg_type'] for m in msgs]}")
            try:
                msg = self.kc.get_iopub_msg(timeout=left)
            except queue.Empty:
                continue
            if msg["parent_header"].get("msg_id") != msg_id:
                continue
            if msg["msg_type"] == "status" and msg["content"]["execution_state"] == "idle":
                break
            msgs.append(msg)
        reply = self.kc.get_shell_msg(timeout=timeout)
        assert reply["parent_header"]["msg_id"] == msg_id
        return msgs, reply["content"]


@pytest.fixture(scope="session")
def kernel(tmp_path_factory):
    """A real ipykernel kernel in its own process and Jupyter runtime dir."""
    with started_kernel(tmp_path_factory.mktemp("kernel"), PYTHONUNBUFFERED="1") as (km, kc):
        yield KernelRunner(km, kc)


@contextlib.contextmanager
def _started_unmarked(home, output=None):
    # ipykernel's streams leave their descriptors alone while PYTEST_CURRENT_TEST is in the environment.
    saved = os.environ.pop("PYTEST_CURRENT_TEST", None)
    try:
        kernel = started_kernel(home, output=output)
        started = kernel.__enter__()
    finally:
        if saved is not None:
            os.environ["PYTEST_CURRENT_TEST"] = saved
    try:
        yield started
    finally:
        kernel.__exit__(None, None, None)


@pytest.fixture(scope="session")
def notebook_kernel():
    """notebook_kernel(home, output=None): started_kernel for a kernel whose streams, and those of its pool workers,
    capture their descriptors as in a notebook (the kernel's environment is without pytest's marker)."""
    return _started_unmarked
