"""Interrupt run of the component disk cache: SIGINT at random moments of what a user stops.

    python disk_interrupt_run.py MODE --dir DIR [--rounds N] [--seed S]

MODE:
- sync:   a process writes in its own thread, round after round, and gets one SIGINT at a random moment
          of each write;
- alarm:  a process writes in its own thread, round after round, with a timer that fires SIGALRM at a
          random moment of each write, whose handler raises (as a time-out decorator's does); after each
          write a real SIGINT must still raise KeyboardInterrupt;
- alarm-async: the same with forked writes: the alarm cuts the start of the writer or the join; a join
          without an alarm must then end the write (not left UPDATING, no lock row left, the component
          still writable);
- cancel: a process starts a forked writer and cancels it at a random moment, round after round;
- kernel: a real kernel (jupyter_client) starts forked writers from a cell and then runs on; the
          stop button (a kernel interrupt: SIGINT to its process group) comes at a random moment,
          while writers start or write; a synchronous write in a cell is interrupted the same way;
- sqlite: no interrupt: forked writes, each joined, while a thread of the process is always inside
          SQLite (a user's own database); a writer that started with a SQLite lock held dies on its
          start timer (--start-timeout) and its write counts as failed.

After each round the store is checked: the call came back within a bound, the component is not left
UPDATING, the write that the interrupt did not target ended CACHED, and no lock row is left. Prints one
JSON line of figures: hangs, locks left held, writes failed that the interrupt did not target, bad states.
Exits 1 when any is not 0.
"""

import argparse
import json
import os
import queue
import random
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
ROUND_TIMEOUT = 60  # seconds a round may take before it counts as a hang


def _env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([HERE, os.path.dirname(HERE), env.get("PYTHONPATH", "")])
    env.pop("PYTEST_CURRENT_TEST", None)
    return env


# ---- in the writing process (sync, cancel) ------------------------------------------------------------------


def _ignore_sigint():
    while True:
        try:
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            return
        except KeyboardInterrupt:
            continue


def _lock_free(cache):
    from _disk_helpers import MISSING, lock_tag

    return lock_tag(cache) is MISSING and lock_tag(os.path.join(cache, "non_module_outputs")) is MISSING


def _lock_row(cache):
    from tavrin_core.contrib import diskcache

    with diskcache.Cache(directory=cache) as store:
        return store.get("lock:cid-1", default="-", tag=True)


def _node(size):
    from _disk_helpers import give_result
    from IPython.core.interactiveshell import InteractiveShell

    from tavrin_core.components.snippet_node import TavrinComponentSnippetNode

    node = TavrinComponentSnippetNode("cid-1", "comp", "x = 1", ipython_shell=InteractiveShell.instance())
    return give_result(node, outputs={"a": 1, "big": os.urandom(size), "more": [os.urandom(size // 4)] * 3})


class Alarm(Exception):
    """What a time-out decorator's SIGALRM handler raises."""


def _round(node, cache, i, interrupted, elapsed):
    """The component's state, the stored status and the report of one round, as every mode prints it."""
    from _disk_helpers import status_of

    state, stored = node._spill_state, status_of(cache)
    report = {
        "i": i,
        "interrupted": interrupted,
        "state": state.name,
        "stored": getattr(stored, "name", str(stored)),
        "lock_free": _lock_free(cache),
        "elapsed": round(elapsed, 3),
        "lock": repr(_lock_row(cache)),
    }
    return state, stored, report


def alarm_child(cache, rounds, size, seed, asynchronous=False):
    import faulthandler

    from tavrin_core.misc import TavrinSpillState

    faulthandler.register(signal.SIGUSR1, all_threads=True)
    armed = []

    def on_alarm(signum, frame):
        if armed:  # raises only inside the write; one that comes after it is dropped
            armed.clear()
            raise Alarm

    signal.signal(signal.SIGALRM, on_alarm)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    node = _node(size)
    rng = random.Random(seed)
    typical = 0.0  # a write's usual length, measured on the first rounds (no alarm)
    for i in range(rounds):
        sys.stdin.readline()  # the driver is ready for this round
        interrupted = False
        start = time.monotonic()
        try:
            try:
                print(f"W {i}", flush=True)
                armed.append(True)
                if i >= 3:
                    signal.setitimer(signal.ITIMER_REAL, max(rng.random() * typical, 1e-6))
                if asynchronous:
                    node.write_diskcache(cache, True)
                    node.join_diskcache_task()
                else:
                    node.write_diskcache(cache)
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
                armed.clear()
        except Alarm:
            interrupted = True
        elapsed = time.monotonic() - start
        if asynchronous:
            node.join_diskcache_task()  # a cut join leaves a writer that the next join serves
        if i < 3:  # the shortest: a first write that made the store is slower than the rest
            typical = elapsed if i == 0 else min(typical, elapsed)
        # Ctrl-C is still answered: the handler is the one the write found, and a real SIGINT raises.
        swallowed = signal.getsignal(signal.SIGINT) is not signal.default_int_handler
        try:
            signal.raise_signal(signal.SIGINT)
            swallowed = True
        except KeyboardInterrupt:
            pass
        state, stored, report = _round(node, cache, i, interrupted, elapsed)
        report["sigint_swallowed"] = swallowed
        report["bad_state"] = (
            swallowed
            or state is TavrinSpillState.UPDATING
            or (state is TavrinSpillState.CACHED and stored is not TavrinSpillState.CACHED)
        )
        report["failed_untargeted"] = not interrupted and state is not TavrinSpillState.CACHED
        print("D " + json.dumps(report), flush=True)


def child(mode, cache, rounds, size):
    import faulthandler

    from tavrin_core.misc import TavrinSpillState

    faulthandler.register(signal.SIGUSR1, all_threads=True)
    node = _node(size)
    _ignore_sigint()
    for i in range(rounds):
        sys.stdin.readline()  # the driver is ready to interrupt this round, and no earlier one
        signal.signal(signal.SIGINT, signal.default_int_handler)
        interrupted = False
        start = time.monotonic()
        try:
            try:
                print(f"W {i}", flush=True)
                if mode == "sync":
                    node.write_diskcache(cache)
                else:
                    node.write_diskcache(cache, True)
                    time.sleep(random.random() * 0.08)
                    node.cancel_diskcache_task()
            finally:
                _ignore_sigint()
        except KeyboardInterrupt:
            interrupted = True
        elapsed = time.monotonic() - start
        state, stored, report = _round(node, cache, i, interrupted, elapsed)
        # What must hold: never UPDATING; a write nobody interrupted is CACHED (a cancel targets its writer).
        report["bad_state"] = state is TavrinSpillState.UPDATING or (
            mode == "sync" and state is TavrinSpillState.CACHED and stored is not TavrinSpillState.CACHED
        )
        report["failed_untargeted"] = mode == "sync" and not interrupted and state is not TavrinSpillState.CACHED
        print("D " + json.dumps(report), flush=True)


# ---- the driver -----------------------------------------------------------------------------------------------


def run_process(args, figures, rng):
    proc = subprocess.Popen(
        [sys.executable, __file__, args.mode, "--child", "--dir", args.dir, "--rounds", str(args.rounds)]
        + ["--seed", str(args.seed)],
        env=_env(),
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    lines = queue.Queue()
    import threading

    threading.Thread(target=lambda: [lines.put(line) for line in proc.stdout], daemon=True).start()
    # a write's usual length, measured on the first rounds (no interrupt) to spread the SIGINTs over it
    typical = 0.05
    try:
        for i in range(args.rounds):
            proc.stdin.write("go\n")
            proc.stdin.flush()
            line = lines.get(timeout=ROUND_TIMEOUT)
            assert line.startswith("W "), line
            try:
                line = None
                if args.mode == "sync" and i >= 3:
                    try:
                        line = lines.get(timeout=rng.random() * typical * 0.9)
                    except queue.Empty:
                        proc.send_signal(signal.SIGINT)
                done = json.loads((line or lines.get(timeout=ROUND_TIMEOUT))[2:])
            except queue.Empty:
                figures["hangs"] += 1
                figures["hung_at"].append(i)
                proc.send_signal(signal.SIGUSR1)  # where it hangs, on its stderr
                time.sleep(2)
                return
            if args.mode == "sync" and i < 3:
                typical = max(typical, done["elapsed"])
            figures["rounds"] += 1
            if not done["lock_free"] or done["bad_state"] or done["failed_untargeted"]:
                print(json.dumps(done), file=sys.stderr)
            figures["interrupted"] += done["interrupted"]
            figures["locks_left"] += not done["lock_free"]
            figures["failed_untargeted"] += done["failed_untargeted"]
            figures["bad_states"] += done["bad_state"]
            figures["sigint_swallowed"] += done.get("sigint_swallowed", False)
            figures["outcomes"][done["state"]] = figures["outcomes"].get(done["state"], 0) + 1
            figures["max_elapsed"] = max(figures["max_elapsed"], done["elapsed"])
    finally:
        proc.kill()
        proc.wait(30)


KERNEL_SETUP = """
import os, time
from tavrin_core.components.snippet_node import TavrinComponentSnippetNode
from tavrin_core.misc.models import TavrinCacheModel
from tavrin_core.contrib import diskcache
ROOT = {root!r}
def make(i, size):
    n = TavrinComponentSnippetNode(f"k{{i}}", f"k{{i}}", "x = 1")
    n.use_diskcache = True
    n.load_memory_cache(TavrinCacheModel(module_statements={{}}, non_module_outputs={{"big": os.urandom(size)}},
                                         last_output=None, captured=[]))
    return n
def lock_free(path, key):
    with diskcache.Cache(directory=path) as s:
        return s.get("lock:" + key, default=None, tag=True) == (None, None)
started = []
"""

KERNEL_ASYNC = """
print("go", flush=True)
started = []
nodes = [make(i, {size}) for i in range({writes})]
for i, n in enumerate(nodes):
    n.write_diskcache(os.path.join(ROOT, "r{r}-" + str(i)), True)
    started.append(n)
time.sleep(30)
"""

KERNEL_ASYNC_CHECK = """
import json
out = []
for n in started:
    n.join_diskcache_task()
    out.append([n._spill_state.name, lock_free(n._diskcache_dir, n.id)])
print("R" + json.dumps(out))
"""

KERNEL_SYNC = """
print("go", flush=True)
node = make("s", {size})
for j in range(1000):
    node.write_diskcache(os.path.join(ROOT, "s{r}"))
"""

KERNEL_SYNC_CHECK = """
import json
if node._diskcache_dir is None:  # stopped before its first write began
    node.write_diskcache(os.path.join(ROOT, "s-late"))
state = node._spill_state.name
free = lock_free(node._diskcache_dir, node.id)
node.write_diskcache(node._diskcache_dir)
print("R" + json.dumps([[state, free], [node._spill_state.name, lock_free(node._diskcache_dir, node.id)]]))
"""


def _output(msgs):
    for m in msgs:
        if m["msg_type"] == "stream" and m["content"]["text"].startswith("R"):
            return json.loads(m["content"]["text"][1:])
    raise AssertionError([m["content"] for m in msgs])


def _wait_printed(kc, msg_id, text):
    deadline = time.monotonic() + ROUND_TIMEOUT
    while time.monotonic() < deadline:
        try:
            msg = kc.get_iopub_msg(timeout=1)
        except queue.Empty:
            continue
        if msg["parent_header"].get("msg_id") == msg_id and msg["msg_type"] == "stream":
            if text in msg["content"]["text"]:
                return
    raise TimeoutError(f"the cell never printed {text!r}")


def run_kernel(args, figures, rng):
    sys.path[:0] = [HERE, os.path.dirname(HERE)]
    from kernels import run_cell, started_kernel

    with tempfile.TemporaryDirectory() as home, started_kernel(Path(home)) as (km, kc):
        root = os.path.join(home, "caches")
        os.makedirs(root)
        run_cell(kc, KERNEL_SETUP.format(root=root), timeout=120)
        for r in range(args.rounds):
            sync = r % 3 == 2
            code = (
                KERNEL_SYNC.format(size=4 * 2**20, r=r)
                if sync
                else KERNEL_ASYNC.format(size=args.size, writes=args.writes, r=r)
            )
            msg_id = kc.execute(code)
            # The kernel stops a cell once it runs: an interrupt that comes before (while the kernel takes the
            # request) is ipykernel's own race, not what is tried here.
            _wait_printed(kc, msg_id, "go")
            time.sleep(rng.random() * (1.0 if sync else args.window))
            km.interrupt_kernel()
            start = time.monotonic()
            try:
                reply = kc.get_shell_msg(timeout=ROUND_TIMEOUT)
                assert reply["parent_header"]["msg_id"] == msg_id
                for _ in range(3):  # a request that came while the kernel aborted the interrupted cell's queue
                    _, msgs, check = run_cell(
                        kc, KERNEL_SYNC_CHECK if sync else KERNEL_ASYNC_CHECK, timeout=ROUND_TIMEOUT
                    )
                    if check["status"] != "aborted":
                        break
            except (queue.Empty, AssertionError, TimeoutError) as exc:
                figures["hangs"] += 1
                figures["hung_at"].append([r, repr(exc)[:200]])
                return
            elapsed = time.monotonic() - start
            if elapsed > 10:
                print(f"round {r} ({'sync' if sync else 'async'}) took {elapsed:.1f}s", file=sys.stderr)
            figures["max_elapsed"] = max(figures["max_elapsed"], elapsed)
            figures["rounds"] += 1
            figures["interrupted"] += reply["content"]["status"] == "error"
            if check["status"] != "ok":
                figures["bad_states"] += 1
                figures.setdefault("errors", []).append([check["status"], check.get("ename"), check.get("evalue")])
                continue
            result = _output(msgs)
            if sync:
                (state, free), (after, free_after) = result
                figures["bad_states"] += state == "UPDATING" or after != "CACHED"
                figures["locks_left"] += (not free) + (not free_after)
                figures["outcomes"][state] = figures["outcomes"].get(state, 0) + 1
            else:
                for state, free in result:
                    figures["writes"] += 1
                    figures["failed_untargeted"] += state != "CACHED"
                    figures["locks_left"] += not free
                    figures["outcomes"][state] = figures["outcomes"].get(state, 0) + 1


def run_sqlite(args, figures):
    """Forked writes while a thread of the process is always inside SQLite (a user's own database)."""
    import sqlite3
    import threading

    from IPython.core.interactiveshell import InteractiveShell

    import tavrin_core.components.snippet_node as snippet_node
    from tavrin_core.components.snippet_node import TavrinComponentSnippetNode

    sys.path[:0] = [HERE]
    from _disk_helpers import give_result

    snippet_node._WRITER_START_TIMEOUT = args.start_timeout
    stop = threading.Event()

    def busy():
        with sqlite3.connect(os.path.join(args.dir, "user.sqlite"), check_same_thread=False) as conn:
            conn.execute("CREATE TABLE IF NOT EXISTS t (v BLOB)")
            while not stop.is_set():
                conn.execute("INSERT INTO t SELECT randomblob(4096) FROM (SELECT 1 UNION SELECT 2)")
                conn.execute("SELECT count(*), sum(length(v)) FROM t").fetchall()
                conn.commit()

    thread = threading.Thread(target=busy, daemon=True)
    thread.start()
    shell = InteractiveShell.instance()
    try:
        for i in range(args.rounds):
            node = give_result(TavrinComponentSnippetNode(f"s{i}", f"s{i}", "x = 1", ipython_shell=shell))
            node.write_diskcache(os.path.join(args.dir, f"s{i}"), True)
            start = time.monotonic()
            node.join_diskcache_task()
            elapsed = time.monotonic() - start
            figures["writes"] += 1
            figures["rounds"] += 1
            figures["failed_untargeted"] += node._spill_state.name != "CACHED"
            figures["outcomes"][node._spill_state.name] = figures["outcomes"].get(node._spill_state.name, 0) + 1
            figures["max_elapsed"] = max(figures["max_elapsed"], elapsed)
            node._metadata.diskcache = False
    finally:
        stop.set()
        thread.join(60)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["sync", "alarm", "alarm-async", "cancel", "kernel", "sqlite"])
    parser.add_argument("--start-timeout", type=float, default=30.0, help="sqlite: the writers' start timer")
    parser.add_argument("--dir", required=True)
    parser.add_argument("--rounds", type=int, default=300)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--size", type=int, default=2 * 2**20, help="bytes of each kernel async write")
    parser.add_argument("--writes", type=int, default=6, help="async writes per kernel round")
    parser.add_argument("--window", type=float, default=1.5, help="seconds over which a kernel interrupt falls")
    parser.add_argument("--child", action="store_true")
    args = parser.parse_args()
    if args.child:
        random.seed(os.getpid())
        if args.mode.startswith("alarm"):
            alarm_child(os.path.join(args.dir, "cache"), args.rounds, 2 * 2**20, args.seed, args.mode == "alarm-async")
            return
        child(args.mode, os.path.join(args.dir, "cache"), args.rounds, 2 * 2**20)
        return
    rng = random.Random(args.seed)
    figures = {
        "mode": args.mode,
        "seed": args.seed,
        "rounds": 0,
        "interrupted": 0,
        "writes": 0,
        "hangs": 0,
        "hung_at": [],
        "locks_left": 0,
        "failed_untargeted": 0,
        "bad_states": 0,
        "sigint_swallowed": 0,
        "outcomes": {},
        "max_elapsed": 0.0,
    }
    if args.mode == "kernel":
        run_kernel(args, figures, rng)
    elif args.mode == "sqlite":
        run_sqlite(args, figures)
    else:
        run_process(args, figures, rng)
    figures["max_elapsed"] = round(figures["max_elapsed"], 2)
    print(json.dumps(figures))
    bad = figures["hangs"] or figures["locks_left"] or figures["failed_untargeted"] or figures["bad_states"]
    bad = bad or figures["sigint_swallowed"]
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
