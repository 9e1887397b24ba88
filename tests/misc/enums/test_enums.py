import pickle

import pytest
from tavrin_core.misc.enums.flow_state import TavrinFlowState
from tavrin_core.misc.enums.graph_mode import TavrinGraphMode
from tavrin_core.misc.enums.node_state import TavrinNodeState
from tavrin_core.misc.enums.spill_state import TavrinSpillState

from tavrin_core.misc import TavrinNodeState as misc_node_state

TEXT_ENUMS = [TavrinNodeState, TavrinSpillState, TavrinFlowState]


@pytest.mark.parametrize("enum", TEXT_ENUMS)
def test_text_members_are_lower_case_names_and_round_trip_by_name(enum):
    for member in enum:
        assert member.value == member.name.lower() and member == member.value
        assert enum[member.value.upper()] is member and enum(member.value) is member


def test_shapes():
    assert [m.name for m in TavrinSpillState] == ["UNCACHED", "UPDATING", "CACHED", "FAILED"]
    assert [m.name for m in TavrinNodeState] == ["INVALID", "RUNNING", "SUCCESSFUL", "FAILED"]
    assert [(m.name, m.value) for m in TavrinGraphMode] == [
        ("SINGLE_THREAD", 0),
        ("MULTI_THREAD", 1),
        ("MULTI_PROCESS", 2),
        ("SERVER_DISPATCH", 3),
    ]
    assert TavrinGraphMode.MULTI_PROCESS == 2 and isinstance(TavrinGraphMode.SINGLE_THREAD, int)
    assert TavrinSpillState.CACHED == "cached" and isinstance(TavrinSpillState.CACHED, str)
    assert TavrinFlowState.RUNNING not in TavrinNodeState
    assert misc_node_state is TavrinNodeState
    with pytest.raises(KeyError):
        TavrinNodeState["DONE"]
    with pytest.raises(ValueError):
        TavrinSpillState("done")


def test_pickled_members_load_as_the_same_members_in_another_process(run_python):
    members = [
        TavrinSpillState.CACHED,
        TavrinNodeState.FAILED,
        TavrinFlowState.RUNNING,
        TavrinGraphMode.SERVER_DISPATCH,
    ]
    data = pickle.dumps(members)
    # the stored form names the module path: disk caches written earlier depend on it
    assert b"tavrin_core.misc.enums.spill_state" in data
    out = run_python(
        """
        import pickle, sys
        from tavrin_core.misc.enums.spill_state import TavrinSpillState
        from tavrin_core.misc.enums.graph_mode import TavrinGraphMode
        loaded = pickle.loads(sys.stdin.buffer.read())
        print(loaded[0] is TavrinSpillState.CACHED, loaded[3] is TavrinGraphMode.SERVER_DISPATCH, [m.name for m in loaded])
        sys.stdout.buffer.write(pickle.dumps(TavrinSpillState.UPDATING))
        """,
        stdin=data,
    )
    first, _, rest = out.partition(b"\n")
    assert first.decode() == "True True ['CACHED', 'FAILED', 'RUNNING', 'SERVER_DISPATCH']"
    assert pickle.loads(rest) is TavrinSpillState.UPDATING
