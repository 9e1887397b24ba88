"""The persistent form of a pipeline component and its settings."""

from typing import Dict, List, Optional
from urllib.parse import urlsplit, urlunsplit

from pydantic import BaseModel

from ..enums import TavrinNodeState, TavrinSpillState
from .cache import TavrinComponentOutputsSummaryModel
from .captured import TavrinCapturedModel


def _masked_url(url: str) -> str:
    """The URL as it is shown: a password in its user part or in its query reads "***". A value of several URLs
    (kombu's failover form "url1;url2") has each masked."""
    return ";".join(_masked_one_url(part) for part in url.split(";"))


def _masked_one_url(url: str) -> str:
    try:
        parts = urlsplit(url)
    except ValueError:
        # Where its password would be cannot be told: nothing of it is shown.
        return "***"
    user, at, host = parts.netloc.rpartition("@")
    netloc = parts.netloc
    if at and ":" in user:
        netloc = user.split(":", 1)[0] + ":***@" + host
    pairs = parts.query.split("&") if parts.query else []
    query = "&".join(
        pair.split("=", 1)[0] + "=***" if "password" in pair.split("=", 1)[0].lower() else pair for pair in pairs
    )
    if netloc == parts.netloc and query == parts.query:
        return url
    return urlunsplit((parts.scheme, netloc, parts.path, query, parts.fragment))


class TavrinComponentRemoteConfigModel(BaseModel):
    """Where a component runs remotely: the celery result backend and broker URLs.

    The fields keep the URLs as given (a stored record reconnects with them); its repr and str, and so the
    records that hold it, show them with their passwords masked, so that a cell showing a component's settings
    puts no password into the notebook."""

    backend: str
    broker: str

    def __repr_args__(self):
        for name, value in super().__repr_args__():
            yield name, _masked_url(value) if name in ("backend", "broker") and isinstance(value, str) else value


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
