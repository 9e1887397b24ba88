import json

import pydantic
import pytest

from tavrin_core.misc.enums import TavrinFlowHookProcedure, TavrinFlowHookStatus
from tavrin_core.misc.models import TavrinFlowHookDataModel


def test_defaults_and_dump_order():
    record = TavrinFlowHookDataModel(
        procedure=TavrinFlowHookProcedure.HPO_COMPLETED, status=TavrinFlowHookStatus.SUCCESSFUL
    )
    assert (record.msg, record.successful, record.failed) == (None, None, None)
    dumped = json.loads(record.model_dump_json())
    assert list(dumped) == ["procedure", "status", "msg", "successful", "failed"]
    assert dumped["procedure"] == TavrinFlowHookProcedure.HPO_COMPLETED.value


@pytest.mark.parametrize(
    "kwargs",
    [
        {"procedure": TavrinFlowHookProcedure.HPO_ERROR},
        {"procedure": "no_such_step", "status": TavrinFlowHookStatus.SUCCESSFUL},
    ],
)
def test_refused(kwargs):
    with pytest.raises(pydantic.ValidationError):
        TavrinFlowHookDataModel(**kwargs)


def test_member_values_are_accepted():
    record = TavrinFlowHookDataModel(
        procedure=TavrinFlowHookProcedure.HPO_TRIAL_EXECUTED.value, status="successful", successful={"trial": 1}
    )
    assert record.procedure is TavrinFlowHookProcedure.HPO_TRIAL_EXECUTED
