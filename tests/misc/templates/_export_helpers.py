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
