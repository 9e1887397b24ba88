"""A component built in a plain Python process (a script, no shell) leaves the process its own Ctrl-C and its
own standard streams, descriptors included."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

SCRIPT = textwrap.dedent("""
    import os, subprocess, sys, time
    from tavrin_core.components.snippet_node import TavrinComponentSnippetNode

    node = TavrinComponentSnippetNode("c1", "c1", "y = 6 * 7")
    node.execute()
    print("ran", node.status.name, flush=True)
    os.write(1, b"fd 1 straight\\n")
    os.write(2, b"fd 2 straight\\n")
    subprocess.run(["sh", "-c", "echo child out; echo child err >&2"], check=True)
    print("sleeping", flush=True)
    start = time.monotonic()
    try:
        time.sleep(60)
        print("slept through", flush=True)
    except KeyboardInterrupt:
        print("interrupted", round(time.monotonic() - start) < 30, flush=True)
    print("last words", flush=True)
    print("last error", file=sys.stderr, flush=True)
    os._exit(3)
""")


@pytest.mark.timeout(180)
def test_a_script_that_builds_a_component_keeps_ctrl_c_and_its_output(tmp_path):
    env = dict(
        os.environ,
        JUPYTER_RUNTIME_DIR=str(tmp_path / "jupyter-runtime"),
        IPYTHONDIR=str(tmp_path / "ipython"),
        MPLBACKEND="Agg",
    )
    env.pop("PYTEST_CURRENT_TEST", None)
    script = tmp_path / "user_script.py"
    script.write_text(SCRIPT)
    out_path, err_path = tmp_path / "out.txt", tmp_path / "err.txt"
    with open(out_path, "w") as out, open(err_path, "w") as err:
        # Ctrl-C in a terminal: SIGINT, with the process's SIGINT handling as a user's shell leaves it.
        proc = subprocess.Popen(
            [sys.executable, str(script)],
            cwd=tmp_path,
            env=env,
            stdout=out,
            stderr=err,
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
        )
        try:
            deadline = time.monotonic() + 120
            while "sleeping" not in out_path.read_text() and proc.poll() is None:
                assert time.monotonic() < deadline, out_path.read_text() + err_path.read_text()
                time.sleep(0.1)
            time.sleep(0.5)
            proc.send_signal(signal.SIGINT)
            proc.wait(timeout=60)
        finally:
            proc.kill()
            proc.wait(30)
    out, err = out_path.read_text(), err_path.read_text()
    assert proc.returncode == 3, out + err
    assert out.splitlines() == [
        "ran SUCCESSFUL",
        "fd 1 straight",
        "child out",
        "sleeping",
        "interrupted True",
        "last words",
    ], out + err
    assert "fd 2 straight" in err and "child err" in err and err.rstrip().endswith("last error"), err
