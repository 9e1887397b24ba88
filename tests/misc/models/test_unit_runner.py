from http import HTTPStatus

import cloudpickle
import pydantic
import pytest

from tavrin_core.misc.models import (
    TavrinCacheModel,
    TavrinCapturedModel,
    TavrinComponentOutputsSummaryModel,
    TavrinExecutionRequestModel,
    TavrinExecutionResponseModel,
    unit_runner,
)


def test_records_are_the_forwarded_classes_with_their_shape():
    assert unit_runner.TavrinExecutionRequestModel is TavrinExecutionRequestModel
    assert list(TavrinExecutionRequestModel.model_fields) == [
        "cell_code",
        "module_statements",
        "non_module_inputs",
        "parameters",
        "credentials",
    ]
    assert list(TavrinExecutionResponseModel.model_fields) == ["status", "result", "message"]
    request = TavrinExecutionRequestModel(cell_code="x = 1")
    assert (request.module_statements, request.non_module_inputs, request.parameters, request.credentials) == (
        None,
    ) * 4


@pytest.mark.parametrize(
    "make",
    [
        lambda: TavrinExecutionRequestModel(),
        lambda: TavrinExecutionRequestModel(cell_code=None),
        lambda: TavrinExecutionResponseModel(result=TavrinCacheModel()),
        lambda: TavrinExecutionResponseModel(status=HTTPStatus.OK),
        lambda: TavrinExecutionResponseModel(status=999, result=TavrinCacheModel()),
    ],
)
def test_refused_at_construction(make):
    with pytest.raises(pydantic.ValidationError):
        make()


def test_cache_record_forms():
    failed = TavrinCacheModel(exception_msg=["line"])
    assert failed.exception_msg == ["line"] and failed.captured is None
    ok = TavrinCacheModel(
        non_module_outputs={"a": 1}, captured=[], outputs_summary=TavrinComponentOutputsSummaryModel()
    )
    assert ok.exception_msg is None
    ok.non_module_outputs.pop("a")
    ok.captured.append(TavrinCapturedModel(type="clear_output"))
    ok.last_output = object
    assert ok.non_module_outputs == {} and len(ok.captured) == 1 and ok.last_output is object
    s1, s2 = TavrinComponentOutputsSummaryModel(), TavrinComponentOutputsSummaryModel()
    s1.classes.append("A")
    assert s2.classes == [] and s1.functions is not s1.objects


LOAD = """
import sys, cloudpickle
from http import HTTPStatus
obj = cloudpickle.loads(sys.stdin.buffer.read())
import tavrin_core.misc.models as m
print(type(obj) is m.TavrinExecutionResponseModel, type(obj) is m.TavrinExecutionRequestModel)
if type(obj) is m.TavrinExecutionResponseModel:
    r = obj.result
    print(obj.status is HTTPStatus.PARTIAL_CONTENT, obj.message)
    print(type(r) is m.TavrinCacheModel, type(r.outputs_summary) is m.TavrinComponentOutputsSummaryModel)
    print(all(type(c) is m.TavrinCapturedModel for c in r.captured), [c.text for c in r.captured])
    print(sorted(r.non_module_outputs), r.last_output, r.outputs_summary.objects)
else:
    print(obj.cell_code, obj.non_module_inputs, obj.credentials)
"""


def test_response_crosses_into_a_fresh_interpreter(run_python):
    response = TavrinExecutionResponseModel(
        status=HTTPStatus.OK,
        result=TavrinCacheModel(
            module_statements={"np": "numpy"},
            non_module_outputs={"a": 1, "b": [1, 2]},
            last_output={"x": 2},
            captured=[TavrinCapturedModel(type="stream", name="stdout", text="hi\n")],
            outputs_summary=TavrinComponentOutputsSummaryModel(objects=["a", "b"]),
        ),
        message=None,
    )
    # changes made after construction travel too
    response.status = HTTPStatus.PARTIAL_CONTENT
    response.message = "Warning"
    response.result.non_module_outputs.pop("b")
    response.result.captured.append(TavrinCapturedModel(type="stream", name="stderr", text="dropped"))
    out = run_python(LOAD, stdin=cloudpickle.dumps(response)).decode().splitlines()
    assert out == [
        "True False",
        "True Warning",
        "True True",
        "True ['hi\\n', 'dropped']",
        "['a'] {'x': 2} ['a', 'b']",
    ]


def test_request_with_credentials_crosses_into_a_fresh_interpreter(run_python):
    request = TavrinExecutionRequestModel(cell_code="y = x", non_module_inputs={"x": 1}, credentials={"token": "t"})
    out = run_python(LOAD, stdin=cloudpickle.dumps(request)).decode().splitlines()
    assert out == ["False True", "y = x {'x': 1} {'token': 't'}"]
