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

The values are pickled data, which diskcache writes under the process's umask
(readable by every local user under the usual 022). Here the database and the
value files are made readable by their owner only (0600), and so are the
folders the store makes (0700).
"""

import contextlib
import os

import diskcache as _diskcache
from diskcache import Lock, Timeout
from diskcache.core import DBNAME

__all__ = ["Cache", "DBNAME", "Disk", "EVICTION_POLICY", "Lock", "Timeout"]

EVICTION_POLICY = "none"
PRIVATE_FILE = 0o600
PRIVATE_FOLDER = 0o700


class Disk(_diskcache.Disk):
    """diskcache's serialisation, into private value files, removing one whose writing failed."""

    def _write(self, full_path, iterator, mode, encoding=None):
        # diskcache makes the file's two folders as needed: made private here
        # first, so that nobody else reaches the file before it is private too.
        full_dir = os.path.dirname(full_path)
        for folder in (os.path.dirname(full_dir), full_dir):
            with contextlib.suppress(OSError):  # there already
                os.mkdir(folder, PRIVATE_FOLDER)
        try:
            size = super()._write(full_path, iterator, mode, encoding)
            os.chmod(full_path, PRIVATE_FILE)
            return size
        except BaseException:
            # The file is a fresh random name ('x' mode): nobody else has it.
            with contextlib.suppress(OSError):
                os.remove(full_path)
            raise


class Cache(_diskcache.Cache):
    """A diskcache store that never evicts."""

    def __init__(self, directory=None, timeout=60, disk=Disk, **settings):
        policy = settings.pop("eviction_policy", EVICTION_POLICY)
        if policy != EVICTION_POLICY:
            raise ValueError(
                f"component stores never evict: eviction_policy must be {EVICTION_POLICY!r}, not {policy!r}"
            )
        if directory is not None:
            _make_private_database(os.path.expandvars(os.path.expanduser(str(directory))))
        super().__init__(directory, timeout, disk, eviction_policy=EVICTION_POLICY, **settings)

    def value_files(self):
        """The value files that the store's rows name, as paths relative to its directory."""
        rows = self._sql("SELECT filename FROM Cache WHERE filename IS NOT NULL").fetchall()
        return {filename for (filename,) in rows}


def _make_private_database(directory):
    """Makes the store's folder and an empty database file, private, when they are missing: SQLite then opens
    that file, and makes its journal files with the same mode."""
    with contextlib.suppress(OSError):
        os.makedirs(directory, PRIVATE_FOLDER, exist_ok=True)
    with contextlib.suppress(OSError):  # there already (kept as it is), or not to be made: diskcache says why
        os.close(
            os.open(os.path.join(directory, DBNAME), os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, PRIVATE_FILE)
        )
