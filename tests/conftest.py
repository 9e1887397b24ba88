import os
import subprocess
import sys
import textwrap

import pytest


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
