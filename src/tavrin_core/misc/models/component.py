"""The persistent form of a pipeline component and its settings."""

from typing import Dict, List, Optional

from pydantic import BaseModel

from ..enums import TavrinNodeState, TavrinSpillState
from .cache import TavrinComponentOutputsSummaryModel
from .captured import TavrinCapturedModel


class TavrinComponentRemoteConfigModel(BaseModel):
    """Where a component runs remotely: the celery result backend and broker URLs."""

    backend: str
    broker: str


class TavrinComponentMetadataModel(BaseModel):
    """A component's kind and its disk-cache and remote-execution settings."""

    componentType: Optional[str] = None
    diskcache: bool = False
    remoteExecution: Optional[TavrinComponentRemoteConfigModel] = None


class TavrinComponentModel(BaseModel):
    """A component as the pipeline keeps it between sessions."""

    identifier: str
    name: str
    code: str
    metadata: TavrinComponentMetadataModel
    execution_status: TavrinNodeState
    parents: List[Dict[str, str]] = []
    spill_state: TavrinSpillState = TavrinSpillState.UNCACHED
    diskcache_dir: Optional[str] = None
    imports: List[str] = []
    inputs: List[str] = []
    outputs: List[str] = []
    summary: TavrinComponentOutputsSummaryModel = TavrinComponentOutputsSummaryModel()
    captured: List[TavrinCapturedModel] = []
    last_execution: str = ""
