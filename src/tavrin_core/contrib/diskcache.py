"""diskcache for the component stores, with eviction switched off and no
partial value files left behind.

diskcache's default policy drops the least recently stored keys once a store
grows past its size limit (1 GiB by default), while the component's "status"
key still says the store is complete: results would go missing without a
trace. Every store opened here keeps each key until it is deleted or the store
is cleared, also when the store was made elsewhere with another policy (the
setting is stored in the store and replaced at every opening).

A value too large for the database is written to a file of its own before its
row is added; diskcache leaves that file behind when writing it fails (a full
disk, an interrupt), so the space stays taken and every later write fails
too. Here the unfinished file is removed as the write fails.
"""

import os

import diskcache as _diskcache
from diskcache import Lock, Timeout
from diskcache.core import DBNAME

__all__ = ["Cache", "DBNAME", "Disk", "EVICTION_POLICY", "Lock", "Timeout"]

EVICTION_POLICY = "none"


class Disk(_diskcache.Disk):
    """diskcache's serialisation, removing a value file whose writing failed."""

    def _write(self, full_path, iterator, mode, encoding=None):
        try:
            return super()._write(full_path, iterator, mode, encoding)
        except BaseException:
            # The file is a fresh random name ('x' mode): nobody else has it.
            try:
                os.remove(full_path)
            except OSError:
                pass
            raise


class Cache(_diskcache.Cache):
    """A diskcache store that never evicts."""

    def __init__(self, directory=None, timeout=60, disk=Disk, **settings):
        policy = settings.pop("eviction_policy", EVICTION_POLICY)
        if policy != EVICTION_POLICY:
            raise ValueError(
                f"component stores never evict: eviction_policy must be {EVICTION_POLICY!r}, not {policy!r}"
            )
        super().__init__(directory, timeout, disk, eviction_policy=EVICTION_POLICY, **settings)

    def value_files(self):
        """The value files that the store's rows name, as paths relative to its directory."""
        rows = self._sql("SELECT filename FROM Cache WHERE filename IS NOT NULL").fetchall()
        return {filename for (filename,) in rows}
