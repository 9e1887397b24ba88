"""`make demo` as a user runs it: examples/demo.py against a real kernel, a loopback Redis and a celery worker. What
it prints tells each path's story once and in order; Ctrl-C stops it quietly and leaves nothing behind."""

import os
import queue
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo.py"
PATHS = ["kernel's own shell", "fork pool", "spawn pool", "remote celery worker"]


def demo_env(tmp_path):
    (tmp_path / "tmp").mkdir()
    return dict(os.environ, TMPDIR=str(tmp_path / "tmp"), PYTHONUNBUFFERED="1")


@pytest.fixture(scope="module")
def demo_run(tmp_path_factory):
    tmp_path = tmp_path_factory.mktemp("demo")
    done = subprocess.run(
        [sys.executable, str(DEMO)], env=demo_env(tmp_path), cwd=tmp_path, capture_output=True, text=True, timeout=600
    )
    return tmp_path, done


def sections(stdout):
    """{heading: its lines} of the cells."""
    found, lines = {}, None
    for line in stdout.splitlines():
        if line.startswith("=== "):
            lines = found[line[4:]] = []
        elif lines is not None and line.startswith("   "):
            lines.append(line[3:])
    return found


def test_the_demo_runs_and_leaves_nothing(demo_run):
    tmp_path, done = demo_run
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stderr == ""
    assert list((tmp_path / "tmp").iterdir()) == []


@pytest.mark.parametrize("path", PATHS)
def test_each_path_shows_every_line_once_and_the_error_where_it_happened(demo_run, path):
    _, done = demo_run
    [lines] = [lines for heading, lines in sections(done.stdout).items() if path in heading]
    assert lines.count("[parent] stdout: loaded 4 prices") == 1
    assert lines.count("[summary] stdout: mean 13.1") == 1
    assert lines.count("[summary] display_data: <b>spread</b> 1.60") == 1
    assert not any("loaded 4 prices" in line or "mean 13.1" in line for line in lines if line.startswith("[notebook]"))
    # The failing component's traceback, whole and in one piece, before the notebook's own line after the runs.
    first = lines.index("[broken] stderr: " + "-" * 75)
    last = lines.index("[broken] stderr: ZeroDivisionError: float division by zero")
    assert all(line.startswith("[broken] stderr: ") for line in lines[first : last + 1])
    assert last - first == 5
    [statuses] = [i for i, line in enumerate(lines) if "statuses:" in line]
    assert last < statuses
    assert "'divide': 'failed'" in lines[statuses] and "'summarise': 'successful'" in lines[statuses]


def test_the_timings_are_printed_once(demo_run):
    _, done = demo_run
    assert done.stdout.count(" s  ") == 6 and "timings" not in done.stdout


def outside_cells(out):
    """What the demo printed itself, not as a cell's line."""
    return [line for line in out.splitlines() if not line.startswith("   [")]


def test_nothing_but_the_cells_and_the_summary(demo_run):
    _, done = demo_run
    assert not [line for line in outside_cells(done.stdout) if "Traceback" in line or "Error" in line]


def test_ctrl_c_stops_the_demo_quietly(tmp_path):
    # A terminal's Ctrl-C: SIGINT to the whole foreground process group, while the cells run.
    proc = subprocess.Popen(
        [sys.executable, str(DEMO)],
        env=demo_env(tmp_path),
        cwd=tmp_path,
        text=True,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        start_new_session=True,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line) for line in proc.stdout] + [lines.put(None)], daemon=True).start()
    seen = []
    try:
        deadline = time.monotonic() + 300
        while not any("kernel's own shell" in line for line in seen):
            line = lines.get(timeout=max(0.1, deadline - time.monotonic()))
            assert line is not None, "".join(seen)
            seen.append(line)
        os.killpg(proc.pid, signal.SIGINT)
        assert proc.wait(timeout=120) == 130
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=30)
    while (line := lines.get(timeout=30)) is not None:
        seen.append(line)
    out = "".join(seen)
    assert not [line for line in outside_cells(out) if "Traceback" in line or "KeyboardInterrupt" in line], out
    assert out.rstrip().endswith(
        "interrupted: stopping the kernel, the celery worker and Redis ...\nstopped; the demo's folders are removed."
    ), out
    assert list((tmp_path / "tmp").iterdir()) == []
