"""A short tour of tavrin_core: the records a component run produces, their
notebook and byte forms, and the states they move through."""

import subprocess
import sys
from http import HTTPStatus

import cloudpickle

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


if __name__ == "__main__":
    main()
