import multiprocessing
import os
import signal
import subprocess
import sys
import tempfile
import textwrap

import pytest


@pytest.fixture(scope="session", autouse=True)
def interrupts_as_in_a_terminal():
    """Ctrl-C raises KeyboardInterrupt in this process and in every process it starts, however the run was
    launched: a shell starts a background job (`make test &`, nohup) with SIGINT ignored, every process started
    from it inherits that, and the tests of the stop button would then test nothing."""
    saved = signal.getsignal(signal.SIGINT)
    if saved is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, saved)


@pytest.fixture(scope="session", autouse=True)
def suite_tempdir(tmp_path_factory):
    """The temporary folder of the whole run, inside pytest's own base: this process and every process it starts
    with its environment make their temporary files there. At the end it must be empty: what a test or a process it
    started leaves there is a failure, listed (left in place to look at). The only exception is this process's own
    multiprocessing folder, which multiprocessing removes when the process exits."""
    folder = tmp_path_factory.mktemp("tmp", numbered=False)
    saved = os.environ.get("TMPDIR"), tempfile.tempdir
    os.environ["TMPDIR"] = tempfile.tempdir = str(folder)
    try:
        yield folder
    finally:
        if saved[0] is None:
            os.environ.pop("TMPDIR", None)
        else:
            os.environ["TMPDIR"] = saved[0]
        tempfile.tempdir = saved[1]
    own = multiprocessing.current_process()._config.get("tempdir")
    left = sorted(str(entry) for entry in folder.iterdir() if str(entry) != own)
    if left:
        pytest.fail(f"the tests left {len(left)} entries in their temporary folder:\n" + "\n".join(left), pytrace=False)


@pytest.fixture
def run_python(tmp_path):
    """Run a snippet in a fresh interpreter (own working dir and Jupyter runtime dir); return its stdout."""

    def run(code, cwd=None, timeout=120, stdin=None):
        env = dict(os.environ, JUPYTER_RUNTIME_DIR=str(tmp_path / "jupyter-runtime"))
        proc = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            cwd=cwd or tmp_path,
            env=env,
            input=stdin,
            capture_output=True,
            timeout=timeout,
        )
        assert proc.returncode == 0, proc.stderr.decode(errors="replace")
        return proc.stdout

    return run
