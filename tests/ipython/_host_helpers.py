"""Run engine-host scenarios in their own interpreters.

Every scenario initialises a kernel application (it takes over the standard
streams, file descriptors 1 and 2 and SIGINT), so it runs as a script in a
fresh interpreter with its own Jupyter runtime and IPython directories. The
script reports through a JSON file: what it prints may go out on IOPub.
"""

import json
import os
import subprocess
import sys
import textwrap

# Helpers every scenario script starts with.
PRELUDE = r'''
import json, logging, os, sys, threading, time
import zmq

_RESULT_PATH = sys.argv[1]

def report(value):
    with open(_RESULT_PATH, "w") as f:
        json.dump(value, f)

def sub_socket(ctx=None):
    """A SUB socket bound to a free loopback port, subscribed to everything."""
    ctx = ctx or zmq.Context.instance()
    s = ctx.socket(zmq.SUB)
    s.setsockopt(zmq.SUBSCRIBE, b"")
    s.linger = 0
    return s, s.bind_to_random_port("tcp://127.0.0.1")

def drain(s, first_timeout=2.0, idle_timeout=0.3):
    """Every message until the socket stays quiet."""
    out = []
    s.RCVTIMEO = int(first_timeout * 1000)
    try:
        while True:
            out.append(s.recv_multipart())
            s.RCVTIMEO = int(idle_timeout * 1000)
    except zmq.Again:
        pass
    return out

def iopub_subscriber(app):
    """A SUB socket of this process on the IOPub socket that a kernel with no port to publish on binds inside
    its process (on the kernel's own context), subscribed to everything. Close it before the scenario ends: the
    kernel's context waits for it at exit."""
    s = app.context.socket(zmq.SUB)
    s.setsockopt(zmq.SUBSCRIBE, b"")
    s.linger = 0
    s.connect(app.iopub_thread.socket.getsockopt(zmq.LAST_ENDPOINT))
    return s

def wait_joined(app, s, timeout=10.0):
    """Probe through the kernel's IOPub thread until the subscriber hears it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        app.iopub_thread.send_multipart([b"probe", b""])
        time.sleep(0.05)
        try:
            while True:
                if s.recv_multipart(flags=zmq.NOBLOCK)[0] == b"probe":
                    drain(s, 0.2, 0.2)
                    return True
        except zmq.Again:
            pass
    return False

def summarize(msgs):
    """(topic, content) pairs, probes left out."""
    out = []
    for m in msgs:
        if m[0] == b"probe":
            continue
        out.append([m[0].decode(errors="replace"), json.loads(m[-1].decode())])
    return out

def recorded(logger, level=logging.NOTSET):
    """The messages the logger handles from now on, as a list that fills up."""
    messages = []
    class Record(logging.Handler):
        def emit(self, record):
            messages.append(record.getMessage())
    logger.addHandler(Record(level))
    return messages

def thread_names():
    return sorted(t.name for t in threading.enumerate())

def worker_argv(port):
    return ["--shell=0", "--iopub=%d" % port, "--control=0", "--stdin=0"]
'''


def script_env(tmp_path, extra=None):
    env = {k: v for k, v in os.environ.items() if k != "PYTEST_CURRENT_TEST"}
    env["JUPYTER_RUNTIME_DIR"] = str(tmp_path / "jupyter-runtime")
    env["IPYTHONDIR"] = str(tmp_path / "ipython-dir")
    # A scenario or kernel that is killed leaves its temporary files (multiprocessing's folder, say) in its own.
    (tmp_path / "tmp").mkdir(exist_ok=True)
    env["TMPDIR"] = str(tmp_path / "tmp")
    env.pop("MPLBACKEND", None)
    env.update(extra or {})
    return env


def run_scenario(tmp_path, code, timeout=120, env=None, name="scenario"):
    """Run PRELUDE + code as a script; return what it passed to report()."""
    script = tmp_path / f"{name}.py"
    script.write_text(PRELUDE + "\n" + textwrap.dedent(code))
    result = tmp_path / f"{name}.json"
    proc = subprocess.run(
        [sys.executable, str(script), str(result)],
        cwd=tmp_path,
        env=script_env(tmp_path, env),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        timeout=timeout,
    )
    detail = proc.stderr.decode(errors="replace")[-4000:] + proc.stdout.decode(errors="replace")[-2000:]
    assert proc.returncode == 0, detail
    assert result.exists(), detail
    return json.loads(result.read_text()), proc
