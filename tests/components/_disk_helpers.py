"""What the disk-cache tests share: values whose pickling is slow or interrupts, a
component holding a result, readers of a store, bounded waits."""

import os
import pickle
import time

from tavrin_core.contrib import diskcache
from tavrin_core.misc import TavrinNodeState
from tavrin_core.misc.models import TavrinCacheModel, TavrinCapturedModel, TavrinComponentOutputsSummaryModel

MISSING = object()


class Slow:
    """Pickles after marking `marker` and sleeping `seconds`: a writer caught mid-write."""

    def __init__(self, marker, seconds):
        self.marker, self.seconds = str(marker), seconds

    def __reduce__(self):
        with open(self.marker, "a") as f:
            f.write("x")
        time.sleep(self.seconds)
        return (Slow, (self.marker, 0))

    def __eq__(self, other):
        return isinstance(other, Slow) and other.marker == self.marker


class Unpicklable:
    """Refused by pickle with a pickling error."""

    def __reduce__(self):
        raise pickle.PicklingError("not this one")


class Interrupting:
    """Pickling it is interrupted, as a Ctrl-C would."""

    def __reduce__(self):
        raise KeyboardInterrupt


def wait_for(predicate, timeout=30, what="condition"):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise TimeoutError(f"no {what} within {timeout}s")
        time.sleep(0.01)


def summary():
    return TavrinComponentOutputsSummaryModel(objects=["a", "b"])


def captured():
    return [TavrinCapturedModel(type="stream", name="stdout", text="hi\n")]


def give_result(node, outputs=None, last_output=42):
    """The component as a successful run leaves it, with its disk cache switched on."""
    node.use_diskcache = True
    node.load_memory_cache(
        TavrinCacheModel(
            module_statements={"json": "__import__('json')"},
            non_module_outputs={"a": 1, "b": [1, 2]} if outputs is None else outputs,
            last_output=last_output,
            captured=captured(),
            outputs_summary=summary(),
        )
    )
    assert node.status is TavrinNodeState.SUCCESSFUL
    return node


def contents(path):
    """(main store as a mapping, sorted keys of the sub-store)."""
    with diskcache.Cache(directory=str(path)) as store:
        main = {key: store.get(key) for key in store.iterkeys()}
    with diskcache.Cache(directory=os.path.join(str(path), "non_module_outputs")) as sub:
        return main, sorted(sub.iterkeys())


def status_of(path):
    with diskcache.Cache(directory=str(path)) as store:
        return store.get("status")


def lock_tag(path, key="lock:cid-1"):
    """The tag of the lock row on `key`, MISSING when the lock is free."""
    with diskcache.Cache(directory=str(path)) as store:
        value, tag = store.get(key, default=MISSING, tag=True)
        return MISSING if value is MISSING else tag
