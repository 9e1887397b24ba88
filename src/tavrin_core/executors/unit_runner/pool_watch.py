"""A component's run on a multiprocessing pool always ends: a lost run is told.

multiprocessing's pool does not report a worker that dies while it runs a task
(a crash, a SIGKILL, the out-of-memory killer, the pool's own terminate() when
a `with Pool(...)` block is left), nor a task that a terminated pool never
started: the task's handle never becomes ready, so its error callback never
runs (the component would read RUNNING for good) and `get()` without a
time-out waits for ever.

So each such run is watched from the process that submitted it. The worker
that runs it holds a POSIX record lock on a file of the run's own from the
moment it begins the run, and writes "done" into it before it answers. The
kernel holds no descriptor of that file between looks, and a record lock is
the process's own (a child the cell forks does not inherit it) and goes when
the process ends, however it ends: a file that can be locked and does not say
"done" is a run whose worker is gone before it answered. A run whose pool has
ended (its task and result threads are gone) is lost too, whether it started
or not, since nothing of the pool will ever deliver its answer.

A lost run is ended through its own handle, with an error that says so: the
handle's error callback (the component's, which marks it FAILED) runs and
`get()` raises that error. Ending the handle from here is sound only because
nothing of the pool can ever set it then: a worker puts a task's answer only
after the task's function has returned, which the missing "done" rules out,
and a pool whose threads have ended reads and sets nothing.
"""

import errno
import fcntl
import glob
import multiprocessing.pool
import multiprocessing.util
import os
import secrets
import threading
import time

# Seconds between two looks at the outstanding runs.
POLL_INTERVAL = 0.25

_DONE = b"done\n"


class TavrinPoolRunLostError(RuntimeError):
    """A component's run on a process pool was lost: the worker process running it ended before it answered, or the
    pool was ended before it started or delivered the run. The text says whether the cell may have run."""


# ---- in the worker ------------------------------------------------------------------------------------------------


class _WorkerRun:
    """The worker's side of one watched run: the file of the run, locked while the run lasts."""

    def __init__(self, path):
        self._fd = None
        # Made and locked under a name of its own, and renamed once locked: the
        # watcher never finds the run's file unlocked before the run has ended.
        new = f"{path}.{os.getpid()}.new"
        try:
            fd = os.open(new, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        except OSError:
            return  # the kernel's folder is gone: no one watches
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX)
            os.write(fd, f"{os.getpid()}\n".encode())
            os.rename(new, path)
        except OSError:
            os.close(fd)
            _remove(new)
            return
        self._fd = fd

    def end(self, answered):
        """The run ends: `answered` when the worker's pool will deliver what it answers (a result, or an exception
        the pool hands over); otherwise the worker itself is going, and the run is reported lost."""
        if self._fd is None:
            return
        fd, self._fd = self._fd, None
        try:
            if answered:
                os.write(fd, _DONE)
        except OSError:
            pass
        finally:
            os.close(fd)


def worker_run(path):
    """Begin the worker's side of a watched run (`path`: the run's file, named by the submitting process)."""
    return _WorkerRun(path)


# ---- in the process that submitted the run ------------------------------------------------------------------------


def _remove(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def _pool_ended(pool):
    """Whether nothing of the pool will ever deliver an answer again: its task and result threads have ended."""
    threads = (getattr(pool, "_task_handler", None), getattr(pool, "_result_handler", None))
    return all(isinstance(t, threading.Thread) and not t.is_alive() for t in threads)


def _worker_state(path):
    """Where the worker of a watched run is: "running" (the run's file is locked), "done", "gone" (unlocked without
    "done") or "not started" (no file yet)."""
    try:
        fd = os.open(path, os.O_RDWR)
    except FileNotFoundError:
        return "not started"
    try:
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as exc:
            if exc.errno in (errno.EACCES, errno.EAGAIN):
                return "running"
            raise
        content = os.pread(fd, 64, 0)
        return "done" if content.endswith(_DONE) else "gone"
    finally:
        os.close(fd)  # also releases the lock


class _Run:
    def __init__(self, pool, handle, path, name):
        self.pool, self.handle, self.path, self.name = pool, handle, path, name

    def lost(self):
        """The text of the error that ends the run, or None while it may still be answered."""
        state = _worker_state(self.path) if self.path is not None else "unknown"
        if state == "gone":
            return (
                f"The pool worker process running component '{self.name}' ended before the run did (it was killed, "
                "ran out of memory, or its pool was terminated); the cell may have run in part."
            )
        if state == "running" or not _pool_ended(self.pool):
            return None
        if state == "done":
            return (
                f"The process pool of component '{self.name}' was terminated after the run had ended and before its "
                "result arrived; the cell ran, but its result is lost."
            )
        if state == "unknown":
            return (
                f"The process pool of component '{self.name}' was terminated before it answered; the cell may have "
                "run in part."
            )
        return (
            f"The process pool of component '{self.name}' was terminated before the run started; the cell did not run."
        )

    def end(self, text):
        if text is not None and not self.handle.ready():
            # The handle's own error callback (the component's) runs here.
            self.handle._set(0, (False, TavrinPoolRunLostError(text)))
        if self.path is not None:
            _remove(self.path)
            if text is not None:
                for left in glob.glob(glob.escape(self.path) + ".*.new"):
                    _remove(left)


_lock = threading.Lock()
_runs = []
_watcher = None


def _forget_in_child():
    # A process forked while runs were outstanding has neither those runs nor
    # the thread that watched them; its own runs get a watch of their own.
    global _lock, _watcher
    _lock = threading.Lock()
    _runs.clear()
    _watcher = None


os.register_at_fork(after_in_child=_forget_in_child)


def _watch_loop():
    global _watcher
    while True:
        with _lock:
            if not _runs:
                _watcher = None
                return
            runs = list(_runs)
        for run in runs:
            try:
                text = None if run.handle.ready() else run.lost()
                if text is None and not run.handle.ready():
                    continue
                run.end(text)
            except Exception:  # noqa: BLE001 - a look that fails is tried again; the watch must go on
                continue
            with _lock:
                _runs.remove(run)
        time.sleep(POLL_INTERVAL)


def run_path(pool):
    """The file a watched run on `pool` will lock, or None when `pool` is not a multiprocessing pool (whose handles
    this cannot end)."""
    if not isinstance(pool, multiprocessing.pool.Pool):
        return None
    return os.path.join(multiprocessing.util.get_temp_dir(), f"tavrin-run-{secrets.token_hex(8)}")


def watch(pool, handle, path, name):
    """Watch the run that `handle` answers on `pool` (a multiprocessing pool), in the process that submitted it;
    `path` is its file (None for a run whose worker side keeps none: a remote run through the pool)."""
    global _watcher
    if not isinstance(pool, multiprocessing.pool.Pool) or not isinstance(handle, multiprocessing.pool.ApplyResult):
        return
    with _lock:
        _runs.append(_Run(pool, handle, path, str(name)))
        if _watcher is None:
            _watcher = threading.Thread(target=_watch_loop, name="tavrin-pool-watch", daemon=True)
            _watcher.start()
