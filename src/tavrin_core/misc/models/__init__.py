from .cache import TavrinCacheModel, TavrinComponentOutputsSummaryModel
from .captured import TavrinCapturedModel
from .component import (
    TavrinComponentMetadataModel,
    TavrinComponentModel,
    TavrinComponentRemoteConfigModel,
)
from .flow_hook import TavrinFlowHookDataModel
from .unit_runner import TavrinExecutionRequestModel, TavrinExecutionResponseModel
