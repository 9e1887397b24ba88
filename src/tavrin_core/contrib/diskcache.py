"""diskcache for the component stores, with eviction switched off.

diskcache's default policy drops the least recently stored keys once a store
grows past its size limit (1 GiB by default), while the component's "status"
key still says the store is complete: results would go missing without a
trace. Every store opened here keeps each key until it is deleted or the store
is cleared, also when the store was made elsewhere with another policy (the
setting is stored in the store and replaced at every opening).
"""

import diskcache as _diskcache
from diskcache import Disk, Lock, Timeout
from diskcache.core import DBNAME

__all__ = ["Cache", "DBNAME", "Disk", "EVICTION_POLICY", "Lock", "Timeout"]

EVICTION_POLICY = "none"


class Cache(_diskcache.Cache):
    """A diskcache store that never evicts."""

    def __init__(self, directory=None, timeout=60, disk=Disk, **settings):
        policy = settings.pop("eviction_policy", EVICTION_POLICY)
        if policy != EVICTION_POLICY:
            raise ValueError(f"component stores never evict: eviction_policy must be {EVICTION_POLICY!r}, not {policy!r}")
        super().__init__(directory, timeout, disk, eviction_policy=EVICTION_POLICY, **settings)
