"""What the component's disk cache costs against the plain ways of storing the same values.

Prints, measured in this one run, for a result of (a) one 200 MB numpy array and
(b) 10,000 small objects (one output each):
- write_diskcache in the caller's thread, then reading the outputs back through
  the result properties;
- the same through the forked writer (write_diskcache(async_true=True) and
  join_diskcache_task);
- against the same values set into and read from a diskcache Cache directly,
  and against pickle to one file and back.
Ratios are component / diskcache alone.
"""

import os
import pickle
import shutil
import statistics
import sys
import tempfile

import numpy as np
from IPython.core.interactiveshell import InteractiveShell
from timing import samples
from traitlets.config import Config

from tavrin_core.components.snippet_node import TavrinComponentSnippetNode
from tavrin_core.contrib import diskcache
from tavrin_core.misc.models import TavrinCacheModel


def shapes():
    yield "one 200 MB array", {"arr": np.random.default_rng(0).random(200 * 2**20 // 8)}, 7
    yield "10,000 small objects", {f"v{i}": {"i": i, "name": f"item-{i}", "xs": [i, i + 1]} for i in range(10_000)}, 9


class Fresh:
    """A new directory for each round, removed after it."""

    def __init__(self, root):
        self.root, self.n = root, 0

    def __call__(self):
        self.n += 1
        return os.path.join(self.root, f"d{self.n}")


def component_round(shell, outputs, fresh, forked):
    def run():
        node = TavrinComponentSnippetNode("bench", "bench", "x = 1", ipython_shell=shell)
        node.use_diskcache = True
        node.load_memory_cache(
            TavrinCacheModel(module_statements={}, non_module_outputs=outputs, last_output=None, captured=[])
        )
        path = fresh()
        if forked:
            node.write_diskcache(path, async_true=True)
            node.join_diskcache_task()
        else:
            node.write_diskcache(path)
        node.clear_memory_cache()  # the properties now read the disk
        back = node.non_module_outputs
        assert back.keys() == outputs.keys()
        node._metadata.diskcache = False  # keep the finaliser off the timing
        shutil.rmtree(path)

    return run


def diskcache_round(outputs, fresh):
    def run():
        path = fresh()
        with diskcache.Cache(directory=path) as store:
            for key, value in outputs.items():
                store.set(key=key, value=value)
        with diskcache.Cache(directory=path) as store:
            back = {key: store.get(key=key) for key in store.iterkeys()}
        assert back.keys() == outputs.keys()
        shutil.rmtree(path)

    return run


def pickle_round(outputs, fresh):
    def run():
        path = fresh()
        with open(path, "wb") as f:
            pickle.dump(outputs, f, protocol=pickle.HIGHEST_PROTOCOL)
        with open(path, "rb") as f:
            back = pickle.load(f)
        assert back.keys() == outputs.keys()
        os.remove(path)

    return run


def main():
    config = Config()
    config.HistoryManager.hist_file = ":memory:"
    shell = InteractiveShell.instance(config=config)
    root = tempfile.mkdtemp(prefix="bench-diskcache-", dir=sys.argv[1] if len(sys.argv) > 1 else None)
    fresh = Fresh(root)
    try:
        for title, outputs, rounds in shapes():
            runs = {
                "component, in the caller's thread": component_round(shell, outputs, fresh, forked=False),
                "component, forked writer": component_round(shell, outputs, fresh, forked=True),
                "diskcache Cache alone": diskcache_round(outputs, fresh),
                "pickle to one file": pickle_round(outputs, fresh),
            }
            for run in runs.values():  # warm up every path once
                run()
            # Rounds interleave the four ways, so that the disk's own drift (page cache, write-back) falls on all.
            times = {name: [] for name in runs}
            for _ in range(rounds):
                for name, run in runs.items():
                    times[name] += samples(run, 1)
            taken = {name: statistics.median(seconds) for name, seconds in times.items()}
            base = taken["diskcache Cache alone"]
            print(f"{title}: write and read back, median of {rounds}")
            for name, seconds in taken.items():
                print(f"  {name:36s} {seconds:8.3f} s   {seconds / base:5.2f}x diskcache")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
