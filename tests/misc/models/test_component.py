import pytest

from tavrin_core.misc import TavrinNodeState, TavrinSpillState
from tavrin_core.misc.models import (
    TavrinCapturedModel,
    TavrinComponentMetadataModel,
    TavrinComponentModel,
    TavrinComponentOutputsSummaryModel,
    TavrinComponentRemoteConfigModel,
)

FIELDS = [
    "identifier",
    "name",
    "code",
    "metadata",
    "execution_status",
    "parents",
    "spill_state",
    "diskcache_dir",
    "imports",
    "inputs",
    "outputs",
    "summary",
    "captured",
    "last_execution",
]


def test_metadata_record():
    assert TavrinComponentMetadataModel(componentType="SnippetNode") == TavrinComponentMetadataModel(
        componentType="SnippetNode"
    )
    record = TavrinComponentMetadataModel()
    assert (record.componentType, record.diskcache, record.remoteExecution) == (None, False, None)
    remote = TavrinComponentRemoteConfigModel(backend="redis://127.0.0.1/1", broker="redis://127.0.0.1/0")
    record.diskcache, record.remoteExecution = 0, remote  # assigned after construction, as given
    assert record.diskcache == 0 and record.remoteExecution is remote
    assert record != TavrinComponentMetadataModel()


@pytest.mark.parametrize("status, spill", [(TavrinNodeState.FAILED, TavrinSpillState.CACHED), ("failed", "cached")])
def test_component_record_through_json(status, spill):
    model = TavrinComponentModel(
        identifier="cid",
        name="comp",
        code="x = 1",
        metadata=TavrinComponentMetadataModel(
            componentType="SnippetNode",
            diskcache=True,
            remoteExecution=TavrinComponentRemoteConfigModel(backend="b", broker="k"),
        ),
        execution_status=status,
        parents=[{"id": "p1", "name": "one"}],
        spill_state=spill,
        diskcache_dir="/d",
        imports=["import os"],
        inputs=["a"],
        outputs=["b"],
        summary=TavrinComponentOutputsSummaryModel(objects=["b"]),
        captured=[TavrinCapturedModel(type="stream", name="stderr", text="A\nB")],
        last_execution="",
    )
    assert list(TavrinComponentModel.model_fields) == FIELDS
    again = TavrinComponentModel.model_validate_json(model.model_dump_json())
    assert again == model
    assert TavrinNodeState[again.execution_status.upper()] is TavrinNodeState.FAILED
    assert TavrinSpillState[again.spill_state.upper()] is TavrinSpillState.CACHED
    assert (again.captured[0].type, again.captured[0].name, again.captured[0].text) == ("stream", "stderr", "A\nB")
