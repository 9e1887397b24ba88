"""A short tour of tavrin_core: the records a component run produces, their
notebook and byte forms, and the states they move through."""

import multiprocessing
import subprocess
import sys
from http import HTTPStatus

import cloudpickle
from IPython.core.interactiveshell import InteractiveShell

from tavrin_core.misc import TavrinNodeState, TavrinSpillState
from tavrin_core.misc.models import (
    TavrinCacheModel,
    TavrinCapturedModel,
    TavrinComponentOutputsSummaryModel,
    TavrinExecutionRequestModel,
    TavrinExecutionResponseModel,
)


def main():
    request = TavrinExecutionRequestModel(
        cell_code="total = sum(values)\nprint(total)",
        module_statements={"np": "__import__('numpy')"},
        non_module_inputs={"values": [1, 2, 3]},
    )
    print("request:", request.cell_code.splitlines(), request.non_module_inputs)

    # What a notebook front end shows, read into captured items and back.
    outputs = [
        {"output_type": "stream", "name": "stdout", "text": ["6\n"]},
        {"output_type": "display_data", "data": {"text/plain": "6"}, "metadata": {}},
    ]
    captured = [TavrinCapturedModel.from_ipynb_output(o) for o in outputs]
    response = TavrinExecutionResponseModel(
        status=HTTPStatus.OK,
        result=TavrinCacheModel(
            module_statements={"np": "__import__('numpy')"},
            non_module_outputs={"total": 6},
            last_output=None,
            captured=captured,
            outputs_summary=TavrinComponentOutputsSummaryModel(objects=["total"]),
        ),
    )
    for item in response.result.captured:
        print("captured:", item.to_ipynb_output())

    # The byte form that crosses to worker processes, loaded in a fresh interpreter.
    payload = cloudpickle.dumps(response)
    loaded = subprocess.run(
        [sys.executable, "-c", "import sys, cloudpickle; r = cloudpickle.loads(sys.stdin.buffer.read());"
         " print(type(r).__module__, r.status.name, r.result.non_module_outputs)"],
        input=payload, capture_output=True, check=True, timeout=60,
    ).stdout.decode().strip()
    print(f"response: {len(payload)} bytes, loaded elsewhere as:", loaded)

    state = TavrinNodeState["SUCCESSFUL"]
    print("states:", state, TavrinSpillState(TavrinSpillState.CACHED.value))

    run_components()


def run_components():
    """A parent component and a child that takes the parent's outputs as inputs,
    run in this process's IPython shell and in a worker of a process pool."""
    from tavrin_core.executors.unit_runner import execute_in_process, execute_in_shell

    shell = InteractiveShell.instance()
    parent = execute_in_shell(
        shell,
        TavrinExecutionRequestModel(cell_code="import math\nradius = 2.0\nprint('parent ran')"),
        send_to_front=False,
        metadata={"component_id": "parent", "component_name": "Parent"},
    )
    result = parent.result
    print("parent:", parent.status.name, result.module_statements, result.non_module_outputs)
    print("parent printed:", [c.text for c in result.captured])

    child_request = TavrinExecutionRequestModel(
        cell_code="area = math.pi * radius ** 2\nround(area, 3)",
        module_statements=result.module_statements,
        non_module_inputs=result.non_module_outputs,
    )
    child = execute_in_shell(shell, child_request, send_to_front=False,
                             metadata={"component_id": "child", "component_name": "Child"})
    print("child in the shell:", child.result.non_module_outputs["area"], "last output", child.result.last_output)
    print("the shell's namespace is left as it was:", "radius" in shell.user_ns, "area" in shell.user_ns)

    # The same child in a worker process: the request and response travel as bytes.
    with multiprocessing.get_context("spawn").Pool(processes=1) as pool:
        payload = pool.apply_async(
            execute_in_process,
            (0, cloudpickle.dumps(child_request), False, False, {"component_id": "child", "component_name": "Child"}),
        ).get(timeout=120)
    response = cloudpickle.loads(payload)
    print("child in a pool worker:", response.status.name, response.result.non_module_outputs["area"])


if __name__ == "__main__":
    main()
