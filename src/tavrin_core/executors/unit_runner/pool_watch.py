"""A component's run on a multiprocessing pool always ends: a lost run is told.

multiprocessing's pool does not report a worker that dies while it runs a task
(a crash, a SIGKILL, the out-of-memory killer, the pool's own terminate() when
a `with Pool(...)` block is left), nor a task that a terminated pool never
started: the task's handle never becomes ready, so its error callback never
runs (the component would read RUNNING for good) and `get()` without a
time-out waits for ever.

So each such run is watched from the process that submitted it. The worker
that runs it holds a POSIX record lock on a file of the run's own from the
moment it begins the run until its answer has left the worker, and writes
"done" into it then. The kernel holds no descriptor of that file between
looks, and a record lock is the process's own (a child the cell forks does not
inherit it) and goes when the process ends, however it ends: a file that can
be locked and does not say "done" is a run whose worker is gone before it
answered. A run whose pool has ended (its task and result threads are gone) is
lost too, whether it started or not, since nothing of the pool will ever
deliver its answer.

The answer leaves the worker through the pool's result pipe, which all its
workers share under one lock: a worker that dies while it writes a large
answer there leaves half a message in the pipe and the lock taken, and the
pool delivers nothing again (its terminate() then waits for ever). So the
worker writes the answer's bytes to a file beside the run's file and sends
only a note of it, a message short enough for one atomic write; the pool's
result thread reads the answer from the file when it takes the note (see
_handed_over). A worker killed at any moment of the handover leaves the pool
whole, and the run is told lost unless the note went out.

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
import multiprocessing.queues
import multiprocessing.reduction
import multiprocessing.util
import os
import secrets
import sys
import threading
import time

# Seconds between two looks at the outstanding runs.
POLL_INTERVAL = 0.25
# Seconds a run whose worker died in the instant it sent the note of its
# answer is given for the note to be read before the run counts as lost.
HANDOVER_GRACE = 10.0

_DONE = b"done\n"
_RAN = b"ran\n"  # the cell's run is over; its answer is being made ready
_SENDING = b"sending\n"  # the note of the answer is being written to the pool's pipe
# Bytes of the note above which a pipe write is no longer atomic (POSIX's least PIPE_BUF).
_ATOMIC_WRITE = 512


class TavrinPoolRunLostError(RuntimeError):
    """A component's run on a process pool was lost: the worker process running it ended before it answered, or the
    pool was ended before it started or delivered the run. The text says whether the cell may have run."""


# ---- in the worker ------------------------------------------------------------------------------------------------


class _WorkerRun:
    """The worker's side of one watched run: the file of the run, locked while the run lasts."""

    def __init__(self, path):
        self._fd = None
        self._path = path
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

    def _note(self, state):
        try:
            os.write(self._fd, state)
        except OSError:
            pass

    def _close(self):
        fd, self._fd = self._fd, None
        os.close(fd)

    def end(self, answered):
        """The run ends: `answered` when the worker's pool will deliver what it answers (a result, or an exception
        the pool hands over); otherwise the worker itself is going, and the run is reported lost. An answer the
        worker's pool sends through its result pipe is watched until it has been sent."""
        if self._fd is None:
            return
        if not answered:
            self._close()
            return
        handover = _Handover.of_this_task(self) if self._path is not None else None
        if handover is None:
            self._note(_DONE)
            self._close()
            return
        self._note(_RAN)
        handover.install()


class _Handover:
    """Stands in for the pool's result pipe for the one answer of a watched run. A multiprocessing pool worker's
    `put` pickles the answer, then writes it through `outqueue._writer.send_bytes` holding `outqueue._wlock`, the
    lock every worker of the pool writes under; while installed, the queue has no lock of its own, and the lock is
    taken here only around the write of the note."""

    def __init__(self, run, queue, job, index):
        self._run, self._queue, self._writer, self._wlock = run, queue, queue._writer, queue._wlock
        self._job, self._index = job, index

    @classmethod
    def of_this_task(cls, run):
        """The handover of the task this pool worker runs now, or None outside a process pool's worker."""
        frame = sys._getframe(1)
        code = multiprocessing.pool.worker.__code__
        while frame is not None and frame.f_code is not code:
            frame = frame.f_back
        if frame is None:
            return None
        names = frame.f_locals
        queue = names.get("outqueue")
        if not isinstance(queue, multiprocessing.queues.SimpleQueue) or getattr(queue, "_wlock", None) is None:
            return None
        return cls(run, queue, names.get("job"), names.get("i"))

    def install(self):
        self._queue._writer, self._queue._wlock = self, None

    def __getattr__(self, name):
        return getattr(self._writer, name)

    def send_bytes(self, buf, offset=0, size=None):
        self._queue._writer, self._queue._wlock = self._writer, self._wlock  # one answer only
        run = self._run
        answer = f"{run._path}.answer"
        note = self._note_of(
            memoryview(buf)[offset:] if size is None else memoryview(buf)[offset : offset + size], answer
        )
        run._note(_SENDING)
        try:
            with self._wlock:
                if note is None:
                    self._writer.send_bytes(buf, offset, size)
                else:
                    self._writer.send_bytes(note)
        except BaseException:
            _remove(answer)
            run._close()
            raise
        run._note(_DONE)
        run._close()

    def _note_of(self, answer_bytes, answer):
        """The answer's bytes written to the file `answer`, and the note that stands for them in the pipe; None
        when the file cannot be written (the answer then goes through the pipe itself)."""
        try:
            with open(answer, "wb") as f:
                f.write(answer_bytes)
            note = multiprocessing.reduction.ForkingPickler.dumps(
                _HandedOver(answer, self._job, self._index, len(answer_bytes))
            )
            if len(note) <= _ATOMIC_WRITE:
                return note
        except Exception:  # noqa: BLE001 - no room, say: the pipe as ever
            pass
        _remove(answer)
        return None


class _HandedOver:
    """The note of an answer a worker left in a file: read back (and the file removed) where the note is read."""

    def __init__(self, path, job, index, size):
        self.path, self.job, self.index, self.size = path, job, index, size

    def __reduce__(self):
        return _handed_over, (self.path, self.job, self.index, self.size)


def _handed_over(path, job, index, size):
    """The answer a worker handed over in the file `path`: what the pool's result thread takes from its pipe. The
    file is claimed first: when the watch has already told the run lost (it claims the file the same way), the
    answer counts as not arrived; the result thread then finds no run of the job to give it to."""
    claimed = f"{path}.taken"
    try:
        os.rename(path, claimed)
    except OSError:
        return (job, index, (False, TavrinPoolRunLostError("The pool worker's answer was lost before it arrived.")))
    try:
        with open(claimed, "rb") as f:
            data = f.read()
        if len(data) != size:
            raise OSError(f"the answer's file holds {len(data)} of its {size} bytes")
        return multiprocessing.reduction.ForkingPickler.loads(data)
    except Exception as exc:  # noqa: BLE001 - the result thread must go on: the run ends in this error
        return (job, index, (False, TavrinPoolRunLostError(f"The pool worker's answer could not be read: {exc}")))
    finally:
        _remove(claimed)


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
    """Whether nothing of the pool will ever deliver an answer again: its result thread has ended (terminated, or
    killed by an error of its own)."""
    thread = getattr(pool, "_result_handler", None)
    return isinstance(thread, threading.Thread) and not thread.is_alive()


def _worker_state(path):
    """Where the worker of a watched run is: "running" (the run's file is locked), "done" (its answer has left the
    worker), "ran" or "sending" (unlocked: the worker ended after the cell's run, before or while it handed the
    answer over), "gone" (unlocked during the run) or "not started" (no file yet)."""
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
        for state in (_DONE, _SENDING, _RAN):
            if content.endswith(state):
                return state.decode().strip()
        return "gone"
    finally:
        os.close(fd)  # also releases the lock


# When a worker that ended had got to in the run, by the state of the run's file, and what that means for the cell.
_WORKER_ENDED = {
    "gone": ("before the run did", "the cell may have run in part"),
    "ran": ("after the cell had run, before it handed the result over", "the cell ran, but its result is lost"),
    "sending": ("while it handed the result over", "the cell ran, but its result is lost"),
}


class _Run:
    def __init__(self, pool, handle, path, name):
        self.pool, self.handle, self.path, self.name = pool, handle, path, name
        self.handover_ended = None  # when the worker was first seen gone in the middle of sending the answer

    def lost(self):
        """The text of the error that ends the run, or None while it may still be answered."""
        state = _worker_state(self.path) if self.path is not None else "unknown"
        if state == "sending" and not _pool_ended(self.pool):
            # Sent in the instant before the worker went, the note of the
            # answer is still read by the pool's result thread.
            if self.handover_ended is None:
                self.handover_ended = time.monotonic()
            if time.monotonic() - self.handover_ended < HANDOVER_GRACE:
                return None
        if state in _WORKER_ENDED:
            when, outcome = _WORKER_ENDED[state]
            return (
                f"The pool worker process running component '{self.name}' ended {when} (it was killed, ran out of "
                f"memory, or its pool was terminated); {outcome}."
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
        if text is not None and self.path is not None:
            # Claimed before the run is ended: a note of it read later finds
            # no answer, and the pool's result thread no run to give it to.
            _remove(f"{self.path}.answer")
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
