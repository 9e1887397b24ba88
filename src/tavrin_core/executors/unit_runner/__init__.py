"""Run routines: in an interactive shell, or in a worker process."""


def _spare_pool_worker_from_the_stop_button():
    # The notebook's stop button sends SIGINT to the kernel's whole process
    # group, the workers of its process pools included, and a pool drops the
    # task of a worker that SIGINT ended. A run in a worker ignores SIGINT from
    # its start (execute_in_process), but a spawned worker first imports this
    # package to unpickle its first task, which takes a good part of a second:
    # an interrupt then would cost the run. So a pool worker that loads this
    # package ignores SIGINT from here on (as a run's engine host has it).
    import sys
    import threading

    pool = sys.modules.get("multiprocessing.pool")
    if pool is None or threading.current_thread() is not threading.main_thread():
        return
    process = sys.modules["multiprocessing.process"].current_process()
    if getattr(process, "_target", None) is pool.worker:
        import signal

        signal.signal(signal.SIGINT, signal.SIG_IGN)


def _spare_forked_pool_worker_from_the_stop_button():
    # A worker that a pool forks from this process is spared from its birth:
    # right after the fork it takes its first run off the queue, and the
    # copy-on-write faults of a fresh child make the moment before the run
    # begins (and ignores SIGINT) long enough for an interrupt to land there.
    # Runs in the child, in the frame of multiprocessing's fork launcher,
    # which holds the process being started.
    import sys

    pool = sys.modules.get("multiprocessing.pool")
    launcher = sys._getframe(1)
    if pool is None or launcher.f_code.co_name != "_launch":
        return
    process = launcher.f_locals.get("process_obj")
    if getattr(process, "_target", None) is pool.worker:
        import signal

        signal.signal(signal.SIGINT, signal.SIG_IGN)


_spare_pool_worker_from_the_stop_button()
__import__("os").register_at_fork(after_in_child=_spare_forked_pool_worker_from_the_stop_button)

from .run_routines import SHELL_INIT_LOCALS, execute_in_process, execute_in_shell  # noqa: E402

__all__ = ["SHELL_INIT_LOCALS", "execute_in_process", "execute_in_shell"]
