"""The pipeline the export tests share, names that try to leave their literal, and
what an export could leave in the interpreter."""

import contextlib
import io
import re
import sys

# A small pipeline: "grow" and "side" both build on "load"; "side" rebinds
# `value`, which "report" (below "load" and "grow") must not see. Modules and
# plain values travel; a generator does not pickle.
PIPELINE = [
    {
        "id": "load",
        "name": "Load data",
        "code": "import math\nvalue = 41\nnumbers = (n for n in range(3))\nprint('load', value)\n",
        "parents": [],
    },
    {
        "id": "grow",
        "name": "Grow",
        "code": 'value = value + 1\nlabel = "grown"\nprint("grow", value, math.floor(math.pi))\n',
        "parents": ["load"],
    },
    {"id": "side", "name": "Side", "code": "value = 1000\nprint('side', value)\n", "parents": ["load"]},
    {"id": "report", "name": "Report", "code": "print('report', value, label)\n", "parents": ["load", "grow"]},
]

# What the cells print, in run order, when each sees its parents' names.
PRINTED = ["load 41", "grow 42 3", "side 1000", "report 42 grown"]


# Names that would end a literal early: both quotes, a line break, a
# backslash, and code that marks the file if it ever runs.
def hostile_name(marker):
    return f"x\"'\\\nopen({str(marker)!r}, 'w').close()\n#"


def export_traces():
    """The module search path, and the generated modules in the module table."""
    return list(sys.path), {name for name in sys.modules if re.fullmatch(r"kfp_[0-9a-f]{8}", name)}


# A diamond: "left" and "right" both build on "top", and two cells read both,
# naming them in either order. "left" rebinds `x` and `words`, and changes
# `rows` in place; "right" passes them on as it got them (`words`, a set of
# texts, may pickle in another order in another process) and sets `y`; both
# set `z`, "right" last. Whatever the order of their parents, both bottom
# cells see what the cell that set each name last left: also the function and
# the class that "top" defined, with the value it bound them to.
DIAMOND = [
    {
        "id": "top",
        "name": "Top",
        "code": (
            "x, rows, words, factor = 1, [1], {'a', 'b', 'c'}, 2\n"
            "def double(v):\n    return v * factor\n"
            "class Box:\n    pass\n"
            "box = Box()\n"
        ),
        "parents": [],
    },
    {
        "id": "left",
        # kfp's local runner puts its interpreter's path wherever a command holds "python3".
        "name": "Left python3",
        "code": "x = x + 10\nrows.append(2)\nwords = words | {'d'}\nz = 'left'\n",
        "parents": ["top"],
    },
    # A name far over what a file name may hold: Kubeflow names folders after cells.
    {"id": "right", "name": "R" * 300, "code": "y = 2\nz = 'right'\nprint('python3')\n", "parents": ["top"]},
]
DIAMOND += [
    {
        "id": f"bottom-{order}",
        "name": f"Bottom {order}",
        "code": f"print({order!r}, x, y, z, rows, sorted(words), double(x), isinstance(box, Box))\n",
        "parents": parents,
    }
    for order, parents in [("left-right", ["left", "right"]), ("right-left", ["right", "left"])]
]
DIAMOND_PRINTED = [f"{order} 11 2 right [1, 2] ['a', 'b', 'c', 'd'] 22 True" for order in ("left-right", "right-left")]


DELETED = object()


def cells_with(change):
    """Three cells "A", "B" (below "A") and "C", with one thing changed (or a key DELETED)."""
    cells = [
        {"id": "a", "name": "A", "code": "print('A ran')\n", "parents": []},
        {"id": "b", "name": "B", "code": "", "parents": ["a"]},
        {"id": "c", "name": "C", "code": "", "parents": []},
    ]
    index, key, value = change
    if value is DELETED:
        del cells[index][key]
    else:
        cells[index][key] = value
    return cells


# Parents that no run order can satisfy, and what the export says of them.
BAD_PARENTS = {
    "unknown": (
        (1, "parents", ["a", "ghost"]),
        "Cell 'B' (id 'b'): parent 'ghost' is the id of no cell of the pipeline",
    ),
    "own": ((1, "parents", ["b"]), "Cell 'B' (id 'b'): parent 'b' is the cell itself"),
    "later": (
        (1, "parents", ["c"]),
        "Cell 'B' (id 'b'): parent 'c' is cell 'C', which comes after it; the cells are listed in run order, "
        "each after its parents",
    ),
    "a text": ((1, "parents", "ac"), "Cell 'B' (id 'b'): its parents must be a list of cell ids, not 'ac'"),
    "none": ((1, "parents", None), "Cell 'B' (id 'b'): its parents must be a list of cell ids, not None"),
    "one id twice": (
        (2, "id", "a"),
        "Cell 'C' (id 'a'): cell 'A' before it has this id already; each cell needs an id of its own",
    ),
}


# Prints a cell's tag and the names it sees with their values, in name order.
def report(tag):
    return f"print({tag!r}, sorted((k, v) for k, v in globals().items() if not k.startswith('__')))\n"


def diamond(top, left, right):
    """A diamond: cells "top", "left" and "right" below it, in this run order, and two cells that read both
    (parents in either order) and print what they see."""
    return [
        {"id": "top", "name": "Top", "code": top, "parents": []},
        {"id": "left", "name": "Left", "code": left, "parents": ["top"]},
        {"id": "right", "name": "Right", "code": right, "parents": ["top"]},
        {"id": "lr", "name": "LR", "code": report("left-right"), "parents": ["left", "right"]},
        {"id": "rl", "name": "RL", "code": report("right-left"), "parents": ["right", "left"]},
    ]


# Cells that delete a name or set it back to the value it had, and what they
# print: what one namespace shows where the cells run in order.
RESETS = "mode, small, nothing, rows = 'train', 0, None, [1]\n"
REBOUND = {
    "del in a chain": (
        [
            {"id": "a", "name": "A", "code": "x = list(range(3))\nkeep = 1\n", "parents": []},
            {"id": "b", "name": "B", "code": "del x\n", "parents": ["a"]},
            {"id": "c", "name": "C", "code": report("c"), "parents": ["b"]},
            {"id": "d", "name": "D", "code": report("d"), "parents": ["c"]},
        ],
        ["c [('keep', 1)]", "d [('keep', 1)]"],
    ),
    "del in a diamond": (
        diamond("big = list(range(5))\nkeep = 1\n", "del big\n", "pass\n"),
        ["left-right [('keep', 1)]", "right-left [('keep', 1)]"],
    ),
    # The deletion travels on through a cell that does not touch the name.
    "del passed on to where branches meet": (
        [
            {"id": "a", "name": "A", "code": "big = 1\nkeep = 1\n", "parents": []},
            {"id": "b", "name": "B", "code": "del big\n", "parents": ["a"]},
            {"id": "c", "name": "C", "code": "pass\n", "parents": ["b"]},
            {"id": "e", "name": "E", "code": "pass\n", "parents": ["a"]},
            {"id": "ce", "name": "CE", "code": report("c-e"), "parents": ["c", "e"]},
            {"id": "ec", "name": "EC", "code": report("e-c"), "parents": ["e", "c"]},
        ],
        ["c-e [('keep', 1)]", "e-c [('keep', 1)]"],
    ),
    "del, then set again by the later sibling": (
        diamond("big = 1\n", "del big\n", "big = 2\n"),
        ["left-right [('big', 2)]", "right-left [('big', 2)]"],
    ),
    "set again, then del by the later sibling": (
        diamond("big = 1\n", "big = 2\n", "del big\n"),
        ["left-right []", "right-left []"],
    ),
    # A store the cell makes through a function's `global`, which its namespace does not note.
    "set to a new value by a function of the later sibling": (
        diamond("n = 0\n", "n = 1\n", "def bump():\n    global n\n    n = 7\n\n\nbump()\ndel bump\n"),
        ["left-right [('n', 7)]", "right-left [('n', 7)]"],
    ),
    "set back to the value it had by the later sibling": (
        diamond(RESETS, "mode, small, nothing, rows = 'eval', 1, 0, [2]\n", RESETS),
        [
            f"{tag} [('mode', 'train'), ('nothing', None), ('rows', [1]), ('small', 0)]"
            for tag in ("left-right", "right-left")
        ],
    ),
}


def one_namespace(cells):
    """What the cells print when they run in order in one namespace, as in the notebook."""
    out, scope = io.StringIO(), {"__name__": "__main__"}
    with contextlib.redirect_stdout(out):
        for cell in cells:
            exec(cell["code"], scope)
    return out.getvalue().splitlines()


# A cell without a key the export needs, and what the export says of it.
KEYS = "; each cell is {'id', 'name', 'code', 'parents'}"
MISSING_KEYS = {
    "id": ((1, "id", DELETED), "Cell 'B' (cell 2 of the pipeline): it has no 'id'" + KEYS),
    "code": ((1, "code", DELETED), "Cell 'B' (id 'b'): it has no 'code'" + KEYS),
    "parents": ((1, "parents", DELETED), "Cell 'B' (id 'b'): it has no 'parents'" + KEYS),
}


def chain(*codes):
    """Cells in a chain, each below the one before it."""
    return [
        {"id": f"c{i}", "name": f"C{i}", "code": code, "parents": [f"c{i - 1}"] if i else []}
        for i, code in enumerate(codes)
    ]


# Cells whose stores a namespace that notes them would miss, values that are
# one object, values that only travel by a reducer of their own, and names of
# Python's own form: what they print where the cells run in order in one
# namespace, which both exports must print too.
SIBLING_SETS_BACK = "x = 0\n", "x = 5\n"
AS_THE_NOTEBOOK = {
    "walrus in a comprehension": diamond(*SIBLING_SETS_BACK, "[x := 0 for _ in range(1)]\n"),
    "walrus in a generator expression": diamond(*SIBLING_SETS_BACK, "any((x := 0) for _ in range(1))\n"),
    "global in a class body": diamond(*SIBLING_SETS_BACK, "class C:\n    global x\n    x = 0\n\n\ndel C\n"),
    "globals().update": diamond(*SIBLING_SETS_BACK, "globals().update(x=0)\n"),
    "vars().update": diamond(*SIBLING_SETS_BACK, "vars().update({'x': 0})\n"),
    "globals()[...] =": diamond(*SIBLING_SETS_BACK, "globals()['x'] = 0\n"),
    "two names, one list": chain("a = [1]\nb = a\n", "a.append(2)\n", "print('shared', b, a is b)\n"),
    "a list and a dict holding it": chain(
        "rows = []\nindex = {'rows': rows}\n", "rows.append(1)\n", "print('shared', index, index['rows'] is rows)\n"
    ),
    "a function with an lru_cache": chain(
        "import functools\n\n\n@functools.lru_cache\ndef fib(n):\n    return n if n < 2 else fib(n - 1) + fib(n - 2)\n",
        "print('fib', fib(30), fib.cache_info().maxsize, fib.__name__)\n",
    ),
    "a dunder name": chain("__version__ = '1.0'\n", "print('version', __version__)\n"),
    # The cell's code runs in a plain dict, as under plain Python (and as fast), on names the compiler's own
    # (interned) strings find at once: one read back from a pickle would be compared by content at each look-up.
    "a plain namespace": chain(
        "x = 1\n", "import sys\n\nprint('plain', type(globals()) is dict, all(sys.intern(k) is k for k in globals()))\n"
    ),
}


# A later sibling sets `x` to a value that does not pickle: the notebook's
# cell below sees the lock, never the older 1.
LOCKED = diamond("x = 1\n", "pass\n", "import threading\n\nx = threading.Lock()\n")
LOCKED[3:] = [{"id": "lr", "name": "LR", "code": "print('below', type(x).__name__)\n", "parents": ["left", "right"]}]


# Values no export can run, and what both say of them, before anything is written.
MALFORMED = {
    "code None": ((1, "code", None), "Cell 'B' (id 'b'): its code must be a text, not None"),
    "code 5": ((1, "code", 5), "Cell 'B' (id 'b'): its code must be a text, not 5"),
    "parents a dict": (
        (1, "parents", {"a": 1}),
        "Cell 'B' (id 'b'): its parents must be a list of cell ids, not {'a': 1}",
    ),
    "parents a set": ((1, "parents", {"a"}), "Cell 'B' (id 'b'): its parents must be a list of cell ids, not {'a'}"),
    "a parent not an id": (
        (1, "parents", [["a"]]),
        "Cell 'B' (id 'b'): its parents must be a list of cell ids, not [['a']]",
    ),
    "id not a text": ((1, "id", 5), "Cell 'B' (id 5): its id must be a text, not 5"),
    "a surrogate in a name": (
        (1, "name", "B\ud800"),
        "Cell 'B\\ud800' (id 'b'): its name 'B\\ud800' holds a lone surrogate (half of a UTF-16 pair), "
        "which cannot be written as UTF-8",
    ),
    "a surrogate in an id": (
        (0, "id", "a\udcff"),
        "Cell 'A' (id 'a\\udcff'): its id 'a\\udcff' holds a lone surrogate (half of a UTF-16 pair), "
        "which cannot be written as UTF-8",
    ),
    "a surrogate in the code": (
        (2, "code", "print('\ud800')"),
        "Cell 'C' (id 'c'): its code holds a lone surrogate (half of a UTF-16 pair), which cannot be written as UTF-8",
    ),
    "a cell not a mapping": (
        (2, "name", DELETED),
        "Cell 3 of the pipeline is 'cell', not a cell; each cell is {'id', 'name', 'code', 'parents'}",
    ),
}
# Whole pipelines no export can run.
MALFORMED_PIPELINES = {
    "components None": (
        {"components": None},
        "components must be a list of cells, each {'id', 'name', 'code', 'parents'}, not None",
    ),
    "components a dict": (
        {"components": {"id": "a"}},
        "components must be a list of cells, each {'id', 'name', 'code', 'parents'}, not {'id': 'a'}",
    ),
    "no cells": (
        {"components": []},
        "The pipeline has no cells: components must list at least one, each {'id', 'name', 'code', 'parents'}",
    ),
    "a surrogate in the pipeline's name": (
        {"pipeline_name": "p\ud800"},
        "pipeline_name 'p\\ud800' holds a lone surrogate (half of a UTF-16 pair), which cannot be written as UTF-8",
    ),
}


def malformed_cells(change):
    cells = cells_with(change)
    if change == (2, "name", DELETED):
        cells[2] = "cell"
    return cells
