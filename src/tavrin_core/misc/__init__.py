from .enums import (
    TavrinFlowHookProcedure,
    TavrinFlowHookStatus,
    TavrinFlowState,
    TavrinGraphMode,
    TavrinNodeState,
    TavrinSpillState,
)
