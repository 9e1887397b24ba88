import os
import subprocess
import sys
from pathlib import Path

import cloudpickle
import pytest
from IPython.core.interactiveshell import InteractiveShell
from kernels import started_kernel
from traitlets.config import Config

DRIVER = Path(__file__).with_name("pool_driver.py")


@pytest.fixture
def shell():
    """A fresh interactive shell, with history kept in memory only."""
    main = sys.modules["__main__"]
    config = Config()
    config.HistoryManager.hist_file = ":memory:"
    sh = InteractiveShell(config=config)
    sh.user_ns["keep_me"] = [1, 2]
    sh.user_ns["other"] = "value"
    yield sh
    sh.history_manager.end_session()
    sys.modules["__main__"] = main  # a shell installs its user module as __main__


@pytest.fixture(scope="module")
def run_pool(tmp_path_factory):
    """Run execute_in_process jobs through a real pool in a subprocess of its own."""

    def run(jobs, context, relay=False, timeout=300):
        tmp_path = tmp_path_factory.mktemp(f"pool-{context}")
        jobs_file = tmp_path / f"jobs-{context}.pkl"
        out_file = tmp_path / f"out-{context}.pkl"
        jobs_file.write_bytes(cloudpickle.dumps(jobs))
        runtime = tmp_path / "runtime"
        runtime.mkdir(exist_ok=True)
        env = dict(os.environ, JUPYTER_RUNTIME_DIR=str(runtime), IPYTHONDIR=str(tmp_path / "ipython"))
        argv = [sys.executable, str(DRIVER), str(jobs_file), str(out_file), context]
        if relay:
            argv.append("--relay")
        proc = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=timeout)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        return cloudpickle.loads(out_file.read_bytes())

    return run


@pytest.fixture(scope="module")
def kernel(tmp_path_factory):
    """A real ipykernel kernel in its own process, Jupyter runtime dir and IPython dir.

    run(code, user_expressions=None) executes code in it and answers (the IOPub messages of that execution up to
    its idle status, the execute reply's content)."""
    with started_kernel(tmp_path_factory.mktemp("kernel")) as (_, kc):

        def run(code, user_expressions=None, timeout=60):
            msgs = []
            reply = kc.execute_interactive(
                code,
                store_history=False,
                user_expressions=user_expressions or {},
                output_hook=msgs.append,
                timeout=timeout,
            )
            return [m for m in msgs if m["msg_type"] != "status"], reply["content"]

        yield run
