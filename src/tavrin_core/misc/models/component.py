"""The persistent form of a pipeline component and its settings."""

import json
from typing import Dict, List, Optional
from urllib.parse import unquote, urlsplit, urlunsplit

from pydantic import BaseModel

from ..enums import TavrinNodeState, TavrinSpillState
from .cache import TavrinComponentOutputsSummaryModel
from .captured import TavrinCapturedModel


def _masked_url(url: str) -> str:
    """The URL as it is shown: a password in its user part or in its query reads "***". A value of several URLs
    (kombu's failover form "url1;url2") has each masked."""
    return ";".join(_masked_one_url(part) for part in url.split(";"))


def _secret_query_value(key: str, value: str) -> bool:
    # A key naming a password, or a value holding one (sentinel_kwargs={"password": ...}, URL-encoded JSON).
    return "password" in key.lower() or "password" in unquote(value).lower()


def _masked_one_url(url: str) -> str:
    try:
        parts = urlsplit(url)
    except ValueError:
        parts = None
    if parts is None or not parts.scheme or "@" in parts.path or "@" in parts.query:
        # Where its password would be cannot be told: nothing of it is shown.
        return "***"
    user, at, host = parts.netloc.rpartition("@")
    netloc = parts.netloc
    if at and ":" in user:
        netloc = user.split(":", 1)[0] + ":***@" + host
    pairs = [pair.partition("=") for pair in parts.query.split("&")] if parts.query else []
    query = "&".join(
        key + "=***" if _secret_query_value(key, value) else key + sep + value for key, sep, value in pairs
    )
    if netloc == parts.netloc and query == parts.query:
        return url
    return urlunsplit((parts.scheme, netloc, parts.path, query, parts.fragment))


def url_secrets(url: str) -> List[str]:
    """The pieces of a broker or backend URL (or of several, "url1;url2") that its masked form hides, as they may
    appear in a transport's error text: the URLs themselves, their passwords, and the query values that hold one
    (raw, decoded, and a password inside decoded JSON). A URL whose password cannot be located is hidden whole."""
    secrets = [url]
    for part in url.split(";"):
        secrets.append(part)
        if _masked_one_url(part) == "***":
            # Malformed: what stands right before its last "@" is taken as "user:password".
            login = part.rpartition("@")[0].rsplit("/", 1)[-1]
            secrets += [login, login.partition(":")[2]]
            continue
        parts = urlsplit(part)
        user = parts.netloc.rpartition("@")[0]
        if ":" in user:
            secrets.append(user.split(":", 1)[1])
        for key, _, value in (pair.partition("=") for pair in parts.query.split("&") if pair):
            if not _secret_query_value(key, value):
                continue
            secrets += [value, unquote(value)]
            try:
                inner = json.loads(unquote(value))
            except ValueError:
                continue
            if isinstance(inner, dict):
                secrets += [str(v) for k, v in inner.items() if "password" in str(k).lower() and v]
    return [secret for secret in secrets if secret]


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
