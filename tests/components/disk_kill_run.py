"""Kill run of the component disk cache: writers, clearers and loaders in several
processes and threads over one parent directory, SIGKILLed at random moments;
then a fresh process checks every store.

    python disk_kill_run.py --dir DIR [--kills 300] [--workers 6] [--threads 2] [--stores 6] [--seed N]

Each write stores one token everywhere (outputs, last output, captured text), so a
store read as cached with the content of two writes, or with a part missing, is
seen. Prints one JSON line of figures; exits 1 when a store read as cached held
wrong or missing content, a lock was not recovered, or an operation hung.
"""

import argparse
import json
import logging
import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
OP_TIMEOUT = 60  # seconds without progress that count as a hang


# ---- in a worker process -------------------------------------------------------------------------------------


def _shell():
    from IPython.core.interactiveshell import InteractiveShell
    from traitlets.config import Config

    config = Config()
    config.HistoryManager.hist_file = ":memory:"
    return InteractiveShell.instance(config=config)


def expected_outputs(token):
    return {"v": token, "w": [token, token + 1], "big": token.to_bytes(8, "little", signed=True) * 5000}


def component(shell, store_id, code="x = 1"):
    from tavrin_core.components.snippet_node import TavrinComponentSnippetNode

    node = TavrinComponentSnippetNode(f"comp-{store_id}", f"comp {store_id}", code, ipython_shell=shell)
    node.use_diskcache = True
    return node


def with_result(node, token):
    from tavrin_core.misc.models import TavrinCacheModel, TavrinCapturedModel, TavrinComponentOutputsSummaryModel

    node.load_memory_cache(
        TavrinCacheModel(
            module_statements={},
            non_module_outputs=expected_outputs(token),
            last_output=token,
            captured=[TavrinCapturedModel(type="stream", name="stdout", text=str(token))],
            outputs_summary=TavrinComponentOutputsSummaryModel(objects=["big", "v", "w"]),
        )
    )
    return node


def forget(node):
    """Drops a component without its finaliser removing the store."""
    node._metadata.diskcache = False


def check_loaded(node, quiet):
    """'ok' when the attached store answers one write's content; else what is wrong. Each read must answer one
    write's whole content. While other processes write and clear the same store (`quiet` false), two reads may
    answer two writes, or nothing once the store is cleared ('changed'); with nobody else at work (`quiet`) all
    reads answer the same write."""
    outputs, last, captured = node.non_module_outputs, node.last_output, node.captured
    if not quiet and (outputs is None or last is None or captured is None):
        return "changed"
    if not isinstance(outputs, dict) or not isinstance(outputs.get("v"), int):
        return f"outputs {type(outputs).__name__}: {sorted(outputs) if isinstance(outputs, dict) else outputs!r}"
    token = outputs["v"]
    if outputs != expected_outputs(token):
        return f"outputs of several writes: {sorted(outputs)}"
    if not isinstance(last, int) or not captured or len(captured) != 1 or captured[0].text != str(captured[0].text):
        return f"last output {last!r}, captured {captured!r}"
    if last == token and captured[0].text == str(token):
        return "ok"
    return "results of several writes" if quiet else "changed"


def worker(root, stores, threads, seed):
    shell = _shell()
    rng = random.Random(seed)
    lock = threading.Lock()
    results = {"ops": 0, "loaded": 0, "wrong": []}

    def one_op(r):
        store_id = r.randrange(stores)
        path = os.path.join(root, f"s{store_id}")
        op = r.random()
        if op < 0.4:
            node = with_result(component(shell, store_id), r.getrandbits(48))
            try:
                if r.random() < 0.5:
                    node.write_diskcache(path)
                else:
                    node.write_diskcache(path, True)
                    node.join_diskcache_task()
            finally:
                forget(node)
        elif op < 0.75:
            node = component(shell, store_id)
            try:
                if node.load_diskcache(path):
                    verdict = check_loaded(node, quiet=False)
                    with lock:
                        if verdict == "ok":
                            results["loaded"] += 1
                        elif verdict != "changed":
                            results["wrong"].append(verdict)
            finally:
                forget(node)
        elif op < 0.9:
            node = with_result(component(shell, store_id), 0)
            node._diskcache_dir = path
            node.clear_diskcache()
            forget(node)
        else:
            node = with_result(component(shell, store_id), 0)
            node._diskcache_dir = path
            del node  # the finaliser clears the store and removes it

    def loop(r):
        while True:
            try:
                one_op(r)
            except Exception as exc:  # a refused or failed write is allowed; note it
                print(f"error {type(exc).__name__}: {exc}"[:300], file=sys.stderr, flush=True)
            with lock:
                results["ops"] += 1
                wrong = list(results["wrong"])
                results["wrong"].clear()
                loaded, results["loaded"] = results["loaded"], 0
            for verdict in wrong:
                print("wrong " + verdict, flush=True)
            print("op", flush=True)
            if loaded:
                print("loaded", flush=True)

    for i in range(threads):
        threading.Thread(target=loop, args=(random.Random(rng.getrandbits(64)),), daemon=True).start()
    print("ready", flush=True)
    while True:
        time.sleep(3600)


# ---- the final check, in a fresh process ---------------------------------------------------------------------


class _Noted(logging.Handler):
    """Keeps the component module's warnings: why a store was refused."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.texts = []

    def emit(self, record):
        self.texts.append(record.getMessage())


def final_check(root, stores):
    from tavrin_core.contrib import diskcache
    from tavrin_core.misc import TavrinNodeState

    shell = _shell()
    noted = _Noted()
    logging.getLogger("tavrin_core.components.snippet_node").addHandler(noted)
    figures = {
        "stores": 0,
        "cached": 0,
        "cached_wrong": 0,
        "cached_refused": 0,
        "locks_left": 0,
        "locks_recovered": 0,
        "locks_stuck": 0,
        "refused_why": [],
    }
    for store_id in range(stores):
        path = os.path.join(root, f"s{store_id}")
        if not os.path.isfile(os.path.join(path, "cache.db")):
            continue
        figures["stores"] += 1
        with diskcache.Cache(directory=path) as store:
            status = store.get("status")
        for where in (path, os.path.join(path, "non_module_outputs")):
            if os.path.isfile(os.path.join(where, "cache.db")):
                with diskcache.Cache(directory=where) as store:
                    figures["locks_left"] += sum(1 for k in store.iterkeys() if str(k).startswith("lock:"))
        node = component(shell, store_id)
        if status == "cached":
            figures["cached"] += 1
            if node.load_diskcache(path):
                if check_loaded(node, quiet=True) != "ok":
                    figures["cached_wrong"] += 1
            else:
                figures["cached_refused"] += 1
                figures["refused_why"].append(noted.texts[-1:] or "no warning")
                shutil.copytree(path, path + ".refused")  # as it was, to look at
        # Every lock a dead process left is taken over: a clear of the store ends in bounded time.
        node._status, node._diskcache_dir = TavrinNodeState.SUCCESSFUL, path
        done = threading.Event()
        threading.Thread(target=lambda: (node.clear_diskcache(), done.set()), daemon=True).start()
        if done.wait(OP_TIMEOUT):
            figures["locks_recovered"] += 1
        else:
            figures["locks_stuck"] += 1
        forget(node)
    print(json.dumps(figures), flush=True)


# ---- the run -------------------------------------------------------------------------------------------------


def _env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([HERE, env.get("PYTHONPATH", "")])
    env.pop("PYTEST_CURRENT_TEST", None)
    return env


def start_worker(root, args, seed, logs):
    return subprocess.Popen(
        [
            sys.executable,
            __file__,
            "--dir",
            root,
            "--role",
            "worker",
            "--stores",
            str(args.stores),
            "--threads",
            str(args.threads),
            "--seed",
            str(seed),
        ],
        stdout=subprocess.PIPE,
        stderr=logs,
        text=True,
        env=_env(),
        start_new_session=True,
    )


def descendants(pid):
    """The processes below pid (forked writers among them)."""
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        kids = []
        try:
            for task in os.listdir(f"/proc/{parent}/task"):
                with open(f"/proc/{parent}/task/{task}/children") as f:
                    kids += [int(k) for k in f.read().split()]
        except OSError:
            pass
        found += kids
        todo += kids
    return found


def orphans(root):
    """Writers forked by this run's workers that are still alive: a forked process keeps its parent's argv."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z" and b"worker" in argv and os.fsencode(root) in argv and os.fsencode(__file__) in argv:
            found.append(int(pid))
    return found


def where_stuck(pid):
    """What a stuck process waits in: its kernel wait channel and, when gdb is there, its C stack."""
    try:
        with open(f"/proc/{pid}/wchan") as f:
            wchan = f.read()
    except OSError:
        wchan = "?"
    try:
        stack = subprocess.run(
            ["gdb", "-p", str(pid), "-batch", "-ex", "bt 25"], capture_output=True, text=True, timeout=60
        ).stdout
        stack = [line for line in stack.splitlines() if line.startswith("#")]
    except (OSError, subprocess.TimeoutExpired):
        stack = []
    return {"pid": pid, "wchan": wchan, "stack": stack}


def wait_for_orphans(root):
    """(how many writers were still alive when the workers were gone, seconds until none was), the seconds None
    when some were still there after OP_TIMEOUT."""
    start = time.monotonic()
    alive = orphans(root)
    count = len(alive)
    while alive:
        if time.monotonic() - start > OP_TIMEOUT:
            return count, None
        time.sleep(0.05)
        alive = orphans(root)
    return count, round(time.monotonic() - start, 2)


class Reader(threading.Thread):
    """Counts a worker's progress lines and collects its reports of wrong content."""

    def __init__(self, proc, figures):
        super().__init__(daemon=True)
        self.proc, self.figures, self.ready, self.last = proc, figures, threading.Event(), time.monotonic()

    def run(self):
        for line in self.proc.stdout:
            self.last = time.monotonic()
            if line == "ready\n":
                self.ready.set()
            elif line == "op\n":
                self.figures["ops"] += 1
            elif line == "loaded\n":
                self.figures["loads_checked"] += 1
            elif line.startswith("wrong "):
                self.figures["loads_wrong"] += 1
                self.figures["wrong_examples"] = (self.figures["wrong_examples"] + [line[6:].strip()])[:5]


def run(args):
    root = os.path.abspath(args.dir)
    os.makedirs(root, exist_ok=True)
    rng = random.Random(args.seed)
    figures = {
        "kills": 0,
        "writer_kills": 0,
        "ops": 0,
        "loads_checked": 0,
        "loads_wrong": 0,
        "hangs": 0,
        "wrong_examples": [],
    }
    logs = open(os.path.join(root, "workers.log"), "w")
    workers = []

    def spawn():
        proc = start_worker(root, args, rng.getrandbits(32), logs)
        reader = Reader(proc, figures)
        reader.start()
        if not reader.ready.wait(120):
            raise RuntimeError("a worker did not start within 120 s")
        return proc, reader

    def stop(proc):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(timeout=60)

    try:
        workers = [spawn() for _ in range(args.workers)]
        while figures["kills"] < args.kills:
            time.sleep(rng.uniform(0.02, 0.3))
            i = rng.randrange(len(workers))
            proc, reader = workers[i]
            if time.monotonic() - reader.last > OP_TIMEOUT:
                figures["hangs"] += 1
            victims = descendants(proc.pid)
            if victims and rng.random() < 0.5:  # a forked writer, or the worker itself
                try:
                    os.kill(rng.choice(victims), signal.SIGKILL)
                    figures["writer_kills"] += 1
                except ProcessLookupError:
                    pass
                continue
            stop(proc)
            figures["kills"] += 1
            workers[i] = spawn()
    finally:
        for proc, _ in workers:
            stop(proc)
        logs.close()
    # Writers left orphaned by a killed worker (they leave its process group) finish or die on their own; the
    # check waits for them, as one of them still writing would make a store read CACHED, then UPDATING.
    figures["orphans_at_check"], figures["orphans_waited"] = wait_for_orphans(root)
    if figures["orphans_waited"] is None:  # a writer that never ends is a hang
        figures["hangs"] += 1
        for pid in orphans(root):
            figures.setdefault("stuck_writers", []).append(where_stuck(pid))
            os.kill(pid, signal.SIGKILL)
    check = subprocess.run(
        [sys.executable, __file__, "--dir", root, "--role", "check", "--stores", str(args.stores)],
        capture_output=True,
        text=True,
        env=_env(),
        timeout=600,
    )
    if check.returncode != 0:
        raise RuntimeError(check.stderr[-3000:])
    figures.update(json.loads(check.stdout.strip().splitlines()[-1]))
    print(json.dumps(figures), flush=True)
    bad = figures["loads_wrong"] + figures["cached_wrong"] + figures["cached_refused"] + figures["locks_stuck"]
    return 1 if bad or figures["hangs"] else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--role", default="run", choices=["run", "worker", "check"])
    parser.add_argument("--kills", type=int, default=300)
    parser.add_argument("--workers", type=int, default=6)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--stores", type=int, default=6)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    args = parser.parse_args()
    if args.role == "worker":
        worker(args.dir, args.stores, args.threads, args.seed)
    elif args.role == "check":
        final_check(args.dir, args.stores)
    else:
        sys.exit(run(args))


if __name__ == "__main__":
    main()
