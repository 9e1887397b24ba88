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


_spare_pool_worker_from_the_stop_button()

from .run_routines import SHELL_INIT_LOCALS, execute_in_process, execute_in_shell  # noqa: E402

__all__ = ["SHELL_INIT_LOCALS", "execute_in_process", "execute_in_shell"]
