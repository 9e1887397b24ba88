"""The pipeline the export tests share, names that try to leave their literal, and
what an export could leave in the interpreter."""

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


def cells_with(change):
    """Three cells "A", "B" (below "A") and "C", with one thing changed."""
    cells = [
        {"id": "a", "name": "A", "code": "print('A ran')\n", "parents": []},
        {"id": "b", "name": "B", "code": "", "parents": ["a"]},
        {"id": "c", "name": "C", "code": "", "parents": []},
    ]
    index, key, value = change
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
