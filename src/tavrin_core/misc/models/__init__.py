from .captured import TavrinCapturedModel
from .cache import TavrinCacheModel, TavrinComponentOutputsSummaryModel
from .flow_hook import TavrinFlowHookDataModel
from .unit_runner import TavrinExecutionRequestModel, TavrinExecutionResponseModel
from .component import (
    TavrinComponentMetadataModel,
    TavrinComponentModel,
    TavrinComponentRemoteConfigModel,
)
