"""What a cell run costs on top of the bare shell and the bare pool.

Prints, measured in this one run:
- execute_in_shell of a trivial cell / shell.run_cell of the same cell on the
  same shell, with 10 and with 10,000 names in the user namespace;
- execute_in_process through a process pool / apply_async of a no-op on the
  same pool.
"""

import atexit
import multiprocessing
import os
import shutil
import statistics
import tempfile

import cloudpickle
from IPython.core.interactiveshell import InteractiveShell
from timing import samples
from traitlets.config import Config

from tavrin_core.executors.unit_runner import execute_in_process, execute_in_shell
from tavrin_core.misc.models import TavrinExecutionRequestModel

CELL = "x = 1"
META = {"component_id": "bench", "component_name": "bench"}


# A no-op the pool can submit by reference: int() answers 0. (A function of
# this script would not do: the shell benchmark makes IPython take __main__.)
_noop = int


def _median_time(fn, repeat):
    return statistics.median(samples(fn, repeat))


def bench_shell(names, repeat):
    config = Config()
    config.HistoryManager.hist_file = ":memory:"
    shell = InteractiveShell(config=config)
    shell.user_ns.update({f"user_name_{i}": i for i in range(names)})
    request = TavrinExecutionRequestModel(cell_code=CELL)
    for _ in range(5):  # warm up both paths
        execute_in_shell(shell, request, send_to_front=False, metadata=META)
        shell.run_cell(raw_cell=CELL, store_history=False)
    routine = _median_time(lambda: execute_in_shell(shell, request, send_to_front=False, metadata=META), repeat)
    bare = _median_time(lambda: shell.run_cell(raw_cell=CELL, store_history=False), repeat)
    shell.history_manager.end_session()
    return routine, bare


def bench_pool(repeat):
    payload = cloudpickle.dumps(TavrinExecutionRequestModel(cell_code=CELL))
    with multiprocessing.get_context("fork").Pool(processes=1) as pool:
        for _ in range(3):
            pool.apply_async(execute_in_process, (0, payload, False, False, META)).get(timeout=120)
            pool.apply_async(_noop).get(timeout=60)
        routine = _median_time(
            lambda: pool.apply_async(execute_in_process, (0, payload, False, False, META)).get(timeout=120),
            repeat,
        )
        bare = _median_time(lambda: pool.apply_async(_noop).get(timeout=60), repeat)
    return routine, bare


def main():
    # Worker kernels write their connection files here, not into the user's runtime dir.
    runtime = tempfile.mkdtemp(prefix="tavrin-bench-runtime-")
    atexit.register(shutil.rmtree, runtime, ignore_errors=True)
    os.environ["JUPYTER_RUNTIME_DIR"] = runtime
    for names, repeat in ((10, 300), (10_000, 60)):
        routine, bare = bench_shell(names, repeat)
        print(
            f"execute_in_shell / run_cell, {names} names: {routine / bare:.2f}x "
            f"({routine * 1e3:.3f} ms vs {bare * 1e3:.3f} ms)"
        )
    routine, bare = bench_pool(40)
    print(
        f"execute_in_process via pool / no-op apply_async: {routine / bare:.1f}x "
        f"({routine * 1e3:.2f} ms vs {bare * 1e3:.3f} ms)"
    )


if __name__ == "__main__":
    main()
