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


SECRET = "s3cr3t-pw"


@pytest.mark.parametrize(
    "backend, broker, shown_backend, shown_broker",
    [
        (
            f"redis://:{SECRET}@127.0.0.1:6379/1",
            f"redis://user:{SECRET}@127.0.0.1:6379/0",
            "redis://:***@127.0.0.1:6379/1",
            "redis://user:***@127.0.0.1:6379/0",
        ),
        # a password holding "@" and ":", a password in the query, several URLs in one value
        (
            f"rediss://:{SECRET}@x:y@host/0?ssl_cert_reqs=none",
            f"sentinel://:{SECRET}@a:26379;sentinel://b:26379/0?sentinel_password={SECRET}&db=0",
            "rediss://:***@host/0?ssl_cert_reqs=none",
            "sentinel://:***@a:26379;sentinel://b:26379/0?sentinel_password=***&db=0",
        ),
        # an address that cannot be parsed is not shown at all
        (f"redis://:{SECRET}@[::1/0", "redis://127.0.0.1/0", "***", "redis://127.0.0.1/0"),
        # a password inside a query value (URL-encoded JSON)
        (
            "sentinel://a:26379/0?sentinel_kwargs=%7B%22password%22%3A%20%22" + SECRET + "%22%7D&db=0",
            "redis://127.0.0.1/0",
            "sentinel://a:26379/0?sentinel_kwargs=***&db=0",
            "redis://127.0.0.1/0",
        ),
        # malformed: no scheme, a password in the path
        (f":{SECRET}@127.0.0.1:6379/1", f"redis:/:{SECRET}@127.0.0.1:6379/0", "***", "***"),
    ],
)
def test_the_remote_settings_show_no_password_and_keep_their_values(backend, broker, shown_backend, shown_broker):
    from IPython.lib.pretty import pretty

    remote = TavrinComponentRemoteConfigModel(backend=backend, broker=broker)
    metadata = TavrinComponentMetadataModel(componentType="SnippetNode", remoteExecution=remote)
    component = TavrinComponentModel(
        identifier="cid", name="comp", code="", metadata=metadata, execution_status=TavrinNodeState.INVALID
    )
    assert repr(remote) == f"TavrinComponentRemoteConfigModel(backend={shown_backend!r}, broker={shown_broker!r})"
    assert str(remote) == f"backend={shown_backend!r} broker={shown_broker!r}"
    # however the record, or a record holding it, is shown in a cell
    for shown in (repr(remote), str(remote), pretty(remote), repr(metadata), str(metadata), repr(component)):
        assert SECRET not in shown
        assert shown_backend in shown
    # the values stay as given: a stored record reconnects with them
    assert (remote.backend, remote.broker) == (backend, broker)
    assert remote.model_dump() == {"backend": backend, "broker": broker}
    again = TavrinComponentModel.model_validate_json(component.model_dump_json())
    assert again.metadata.remoteExecution.backend == backend and again == component
