"""What a component adds to the execution routines it runs through.

Prints, measured in this one run:
- execute of a trivial component / execute_in_shell of the same request on the
  same shell (the component's own work: status, request, result loading,
  disk-cache clearing, pushing its outputs into the shell); aim: at most 1.2x;
- execute_async on a process pool, waited for / execute_in_process submitted to
  the same pool directly, waited for and its response loaded (the component
  loads it too, in the pool's result callback); aim: at most 1.1x.

The two ways alternate round by round, so drift of the machine hits both.

Usage: python bench/bench_component.py [--rounds N] [--context fork|spawn]
"""

import argparse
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

from tavrin_core.components.snippet_node import TavrinComponentSnippetNode
from tavrin_core.executors.unit_runner import execute_in_process, execute_in_shell
from tavrin_core.misc.models import TavrinExecutionRequestModel

CELL = "x = 1\nx"
META = {"component_id": "bench", "component_name": "bench"}
TIMEOUT = 120


def alternate(a, b, rounds, warm_up=5):
    """Median seconds of a() and of b(), called in turn."""
    for _ in range(warm_up):
        a(), b()
    times_a, times_b = [], []
    for _ in range(rounds):
        times_a += samples(a, 1)
        times_b += samples(b, 1)
    return statistics.median(times_a), statistics.median(times_b)


def bench_shell(rounds):
    config = Config()
    config.HistoryManager.hist_file = ":memory:"
    shell = InteractiveShell(config=config)
    node = TavrinComponentSnippetNode("bench", "bench", CELL, ipython_shell=shell)
    request = TavrinExecutionRequestModel(cell_code=CELL, module_statements={}, non_module_inputs={}, parameters=None)

    def routine():
        execute_in_shell(ipython_shell=shell, request=request, send_to_front=True, verbose=False, metadata=META)

    result = alternate(node.execute, routine, rounds)
    shell.history_manager.end_session()
    return result


def bench_pool(pool, rounds):
    # No shell here: a shell made in this process before a fork would be the
    # worker kernel's incompatible singleton.
    node = TavrinComponentSnippetNode("bench", "bench", CELL, ipython_shell=object())
    payload = cloudpickle.dumps(TavrinExecutionRequestModel(cell_code=CELL))

    def component():
        node.execute_async(pool, 0).get(timeout=TIMEOUT)
        assert node.last_output == 1, node.exception_msg

    def direct():
        response = cloudpickle.loads(
            pool.apply_async(execute_in_process, (0, payload, True, False, META)).get(timeout=TIMEOUT)
        )
        assert response.result.last_output == 1

    return alternate(component, direct, rounds)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--context", choices=("fork", "spawn"), default="fork")
    args = parser.parse_args()
    # Worker kernels must leave nothing in the user's runtime dir.
    os.environ["JUPYTER_RUNTIME_DIR"] = tempfile.mkdtemp(prefix="tavrin-bench-runtime-")
    atexit.register(shutil.rmtree, os.environ["JUPYTER_RUNTIME_DIR"], ignore_errors=True)

    with multiprocessing.get_context(args.context).Pool(processes=1) as pool:
        pooled, direct = bench_pool(pool, args.rounds)
    component, routine = bench_shell(args.rounds)

    print(f"{args.rounds} rounds each, alternating")
    print(
        f"execute / execute_in_shell: {component * 1e3:.3f} ms / {routine * 1e3:.3f} ms = "
        f"{component / routine:.3f}x (aim <= 1.2x)"
    )
    print(
        f"execute_async on a {args.context} pool / execute_in_process on it: {pooled * 1e3:.3f} ms / "
        f"{direct * 1e3:.3f} ms = {pooled / direct:.3f}x (aim <= 1.1x)"
    )


if __name__ == "__main__":
    main()
