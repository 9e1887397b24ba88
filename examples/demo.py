"""A small pipeline of notebook cells, run as components the way the
extension runs them, and shown the way a notebook front end receives it.

`make demo` starts a real Jupyter kernel (with folders of its own), a private
Redis on a loopback port and a celery worker of the remote worker application.
From cells of that kernel it builds three components, a parent that defines
data and imports and two children that use them (one fails on purpose), and
runs them, one cell per path: in the kernel's own shell, in a fork and in a
spawn process pool (their displays come back through the display relay) and
on the remote worker; then it writes the results to the disk cache, turns the
pipeline into records and back and reads the cache again. The IOPub messages
of each cell are printed in the order they arrive, each under its component,
and the end says how long each path took. Everything it starts is stopped,
and its folders removed, on the way out, also after an error or Ctrl-C.
"""

import os
import queue
import re
import shutil
import signal
import sys
import tempfile
import textwrap
import time
from contextlib import contextmanager
from pathlib import Path

from jupyter_client import KernelManager

ROOT = Path(__file__).resolve().parent.parent
# The loopback Redis and worker start-up that the tests and benchmarks use.
sys.path.insert(0, str(ROOT / "tests" / "executors" / "remote_executor"))
from loopback_services import celery_worker, redis_server  # noqa: E402

CELL_TIMEOUT = 180.0
# Colours of a formatted traceback, left out of what the demo prints.
ANSI = re.compile(r"\x1b\[[0-9;]*m")

# ---- the cells -------------------------------------------------------------

SETUP = """
import multiprocessing, os, tempfile
from tavrin_core.components import TavrinComponentSnippetNode
from tavrin_core.misc.enums import TavrinNodeState
from tavrin_core.ipython import TavrinViewRelay
from tavrin_core.misc.models import TavrinComponentRemoteConfigModel

PARENT = '''
import statistics as stats
prices = [12.5, 13.0, 12.8, 14.1]
print("loaded", len(prices), "prices")
stats.mean(prices)
'''
SUMMARY = '''
from IPython.display import display, HTML
spread = max(prices) - min(prices)
display(HTML(f"<b>spread</b> {spread:.2f}"))
print("mean", round(stats.mean(prices), 3))
{"spread": spread}
'''
BROKEN = '''
ratio = prices[0] / (len(prices) - 4)
'''
parent = TavrinComponentSnippetNode("parent", "load prices", PARENT, ipython_shell=get_ipython())
summary = TavrinComponentSnippetNode("summary", "summarise", SUMMARY, ipython_shell=get_ipython())
broken = TavrinComponentSnippetNode("broken", "divide", BROKEN, ipython_shell=get_ipython())
pipeline = (parent, summary, broken)
for child in (summary, broken):
    child.add_parent(parent.id, parent.name)
# what pool workers display comes back to this notebook through the relay
relay = TavrinViewRelay(ipython_shell=get_ipython())
relay.start()

def run_children(run):
    # what the pipeline hands a child: its parent's module statements and outputs
    for child in (summary, broken):
        run(child, parent.module_statements, parent.non_module_outputs)

def statuses():
    return {c.name: c.status.value for c in pipeline}

def run_in_pool(method):
    with multiprocessing.get_context(method).Pool(1) as pool:
        # a handle answers once the component has taken the result in and
        # the relay has republished everything the run displayed
        parent.execute_async(pool, iopub_port=relay.iosub_port).get(CELL_TIMEOUT)
        handles = []
        run_children(lambda c, m, o: handles.append(
            c.execute_async(pool, iopub_port=relay.iosub_port, module_statements=m, non_module_inputs=o)))
        for handle in handles:
            handle.get(CELL_TIMEOUT)
    # a pooled run shows nothing through its component, its error included:
    # the notebook shows the lines of a failed one itself
    for component in pipeline:
        if component.status == TavrinNodeState.FAILED:
            component.show_exception_msg()
    print(method, "pool statuses:", statuses())
"""

IN_SHELL = """
parent.execute()
run_children(lambda c, m, o: c.execute(module_statements=m, non_module_inputs=o))
print("statuses:", statuses())
print("the notebook now holds", [n for n in ("stats", "prices", "spread") if n in get_ipython().user_ns])
"""

IN_FORK_POOL = """
run_in_pool("fork")
"""

IN_SPAWN_POOL = """
run_in_pool("spawn")
"""

REMOTE = """
remote = TavrinComponentRemoteConfigModel(broker=os.environ["DEMO_BROKER"], backend=os.environ["DEMO_BACKEND"])
for component in pipeline:
    component.remote_config = remote
parent.execute()
run_children(lambda c, m, o: c.execute(module_statements=m, non_module_inputs=o))
for component in pipeline:
    component.remote_config = None
print("remote statuses:", statuses())
"""

DISK_AND_RECORDS = """
relay.close()
relay.join(10)
cache_root = tempfile.mkdtemp(prefix="tavrin-demo-cache-")
parent.execute(send_to_front=False)
summary.execute(module_statements=parent.module_statements, non_module_inputs=parent.non_module_outputs,
                send_to_front=False)
for component in (parent, summary):
    component.use_diskcache = True
    component.write_diskcache(os.path.join(cache_root, component.id))
records = [c.to_model() for c in pipeline]
print("records:", [(r.identifier, r.name, r.execution_status.value) for r in records])
rebuilt = [TavrinComponentSnippetNode.from_model(r) for r in records]
for component in rebuilt[:2]:
    # a record that names its folder reloads the disk cache when rebuilt
    print(component.name, "rebuilt from its record:", component.spill_state.value, "->", component.last_output)
for component in rebuilt + [parent, summary]:
    component.clear_cache()
import shutil; shutil.rmtree(cache_root, ignore_errors=True)
"""

CELLS = [
    ("Set up: three components, the children linked to their parent", "set-up", SETUP),
    ("Run the pipeline in the kernel's own shell", "kernel shell", IN_SHELL),
    ("Run it in a fork pool worker, displays through the relay", "fork pool", IN_FORK_POOL),
    ("Run it in a spawn pool worker, displays through the relay", "spawn pool", IN_SPAWN_POOL),
    ("Run it on the remote celery worker", "remote worker", REMOTE),
    (
        "Write the disk cache, rebuild the components from records and reload it",
        "disk cache and records",
        DISK_AND_RECORDS,
    ),
]

# ---- showing what the front end receives ------------------------------------


class FrontEnd:
    """Prints what a notebook front end receives, a readable line per
    message, in the order the messages arrive.

    Stream text, which a run forwards write by write, is gathered into whole
    lines per component and stream; a line still open when something else
    arrives is shown as it is then, so that nothing appears out of place.

    A run in the kernel's own shell sends each text it prints twice: as
    display data of its component (shown here under the component) and,
    written to the cell's own stream, as plain text of the notebook, for a
    front end that does not tell components apart (the kernel sends that copy
    later, when it flushes its stream). The copies are left out here and
    counted; the cell says how many."""

    def __init__(self):
        self.pending = {}  # (who, stream name) -> the open line
        self.forwarded = {"stdout": "", "stderr": ""}  # component text the notebook's stream may repeat
        self.copies = 0

    def show(self, msg):
        kind, content = msg["msg_type"], msg["content"]
        component = (content.get("metadata") or {}).get("component_id")
        who = f"[{component}]" if component else "[notebook]"
        if kind == "status":
            if component:  # the kernel's own busy/idle is left out
                self.line(who, f"status: {content['execution_state']}")
        elif kind == "execute_input":
            if component:  # the kernel's echo of the cell is left out
                self.line(who, f"execute_input #{content['execution_count']}")
        elif kind == "stream":
            text = content["text"] if component else self.drop_copy(content["name"], content["text"])
            if text:
                self.stream(who, content["name"], text)
        elif kind in ("display_data", "execute_result", "update_display_data"):
            data = content.get("data", {})
            for name in ("stdout", "stderr"):
                if f"application/vnd.jupyter.{name}" in data:
                    text = data[f"application/vnd.jupyter.{name}"]
                    self.forwarded[name] += text
                    self.stream(who, name, text)
                    return
            self.line(who, f"{kind}: {data.get('text/html') or data.get('text/plain')}")
        elif kind == "error":
            self.line(who, f"error: {content['ename']}: {content['evalue']}")
        else:
            self.line(who, kind)

    def drop_copy(self, name, text):
        """`text` less what repeats the components' forwarded text."""
        forwarded = self.forwarded[name]
        same = len(os.path.commonprefix([forwarded, text]))
        if same == 0 or (same < len(forwarded) and same < len(text)):
            return text
        self.copies += forwarded[:same].count("\n")
        self.forwarded[name] = forwarded[same:]
        return text[same:]

    def stream(self, who, name, text):
        text = self.pending.pop((who, name), "") + ANSI.sub("", text)
        *lines, rest = text.split("\n")
        for line in lines:
            self.line(who, f"{name}: {line}", (who, name))
        if rest:
            self.pending[(who, name)] = rest

    def line(self, who, text, key=None):
        for other in [k for k in self.pending if k != key]:
            print(f"   {other[0]} {other[1]}: {self.pending.pop(other)}")
        print(f"   {who} {text}")

    def flush(self):
        for (who, name), rest in self.pending.items():
            print(f"   {who} {name}: {rest}")
        self.pending.clear()
        if self.copies:
            print(
                f"   ({self.copies} printed line(s) came again as the notebook's own stdout, the copy the kernel "
                "writes for front ends that do not tell components apart: left out above)"
            )


@contextmanager
def kernel(home, env):
    """A kernel working in `home`, with its runtime, IPython and temporary
    folders there; its own output (not the front end's) goes to kernel.log."""
    (home / "tmp").mkdir()
    km = KernelManager(kernel_name="python3", connection_file=str(home / "kernel.json"))
    with open(home / "kernel.log", "wb") as log:
        km.start_kernel(
            env={
                **os.environ,
                **env,
                "JUPYTER_RUNTIME_DIR": str(home),
                "IPYTHONDIR": str(home / "ipython"),
                "TMPDIR": str(home / "tmp"),
            },
            cwd=str(home),
            stdout=log,
            stderr=log,
        )
    kc = km.client()
    kc.start_channels()
    try:
        kc.wait_for_ready(timeout=60)
        yield kc
    finally:
        kc.stop_channels()
        km.shutdown_kernel(now=False)


def run_cell(kc, title, code):
    print(f"\n=== {title}")
    front = FrontEnd()
    started = time.perf_counter()
    msg_id = kc.execute(textwrap.dedent(code), store_history=True)
    deadline = time.monotonic() + CELL_TIMEOUT
    while True:
        try:
            msg = kc.get_iopub_msg(timeout=max(0.1, deadline - time.monotonic()))
        except queue.Empty:
            raise TimeoutError(f"cell {title!r} did not finish in {CELL_TIMEOUT:g} s")
        if msg["parent_header"].get("msg_id") != msg_id:
            continue
        if (
            msg["msg_type"] == "status"
            and msg["content"]["execution_state"] == "idle"
            and not msg["content"].get("metadata")
        ):
            break
        front.show(msg)
    front.flush()
    reply = kc.get_shell_msg(timeout=CELL_TIMEOUT)
    if reply["content"]["status"] != "ok":
        raise RuntimeError(f"cell {title!r} failed: {reply['content'].get('ename')}: {reply['content'].get('evalue')}")
    return time.perf_counter() - started


def interrupted(signum, frame):
    # Once: the way out stops every service, and a second Ctrl-C must not
    # cut that short.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    print("\ninterrupted: stopping the kernel, the celery worker and Redis ...", flush=True)
    raise KeyboardInterrupt


def main():
    signal.signal(signal.SIGINT, interrupted)
    work = Path(tempfile.mkdtemp(prefix="tavrin-demo-"))
    walls = {}
    try:
        (work / "redis").mkdir()
        (work / "worker").mkdir()
        (work / "kernel").mkdir()
        print("starting a private Redis on loopback and a celery worker ...")
        with redis_server(work / "redis") as redis:
            broker, backend = redis.url(0), redis.url(1)
            # The demo's worker holds nothing worth a warm shutdown: stopped
            # at once, also in the middle of the remote run after a Ctrl-C.
            worker = celery_worker(
                work / "worker", broker, backend, "tavrin-demo@localhost", loglevel="WARNING", stop_timeout=0.0
            )
            with worker:
                env = {"DEMO_BROKER": broker, "DEMO_BACKEND": backend, "PYTHONPATH": str(ROOT / "src")}
                with kernel(work / "kernel", env) as kc:
                    kc.execute("CELL_TIMEOUT = %r" % CELL_TIMEOUT, silent=True)
                    for title, path, code in CELLS:
                        walls[path] = run_cell(kc, title, code)
        print("\nwall time per path (each cell, from its request to the kernel's idle):")
        for path, seconds in walls.items():
            print(f"  {seconds:7.2f} s  {path}")
        print("Redis, the worker and the kernel are stopped; the demo's folders are removed.")
    except KeyboardInterrupt:
        print("stopped; the demo's folders are removed.")
        return 130
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
