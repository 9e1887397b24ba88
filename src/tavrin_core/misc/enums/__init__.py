from enum import Enum

from .flow_state import TavrinFlowState
from .graph_mode import TavrinGraphMode
from .node_state import TavrinNodeState
from .spill_state import TavrinSpillState


class TavrinFlowHookProcedure(str, Enum):
    """Which step of an optimisation run a progress report is about."""

    HPO_TRIAL_EXECUTED = "hpo_trial_executed"
    HPO_ERROR = "hpo_error"
    HPO_EARLY_STOPPED = "hpo_early_stopped"
    HPO_COMPLETED = "hpo_completed"


class TavrinFlowHookStatus(str, Enum):
    """Outcome of a reported step."""

    SUCCESSFUL = "successful"
    FAILED = "failed"
