from .enums import (
    TavrinFlowHookProcedure,
    TavrinFlowHookStatus,
    TavrinFlowState,
    TavrinGraphMode,
    TavrinNodeState,
    TavrinSpillState,
)
from .pipeline_error import TavrinPipelineError
