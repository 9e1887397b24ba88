"""The formatters behind every export: black, then isort in black's style, the
same output whatever the working directory holds."""

import json

import pytest

from tavrin_core.common.utils import format_with_black, format_with_isort
from tavrin_core.misc.templates import KfpBlueprintComponent, KfpBlueprintPipeline, ScriptBlueprint

# A folder named like an imported package makes isort's defaults call that
# package first-party; the configuration files ask for another layout.
SOURCE = (
    "import sys, os\n"
    "import kfp\n"
    "import numpy\n"
    "from collections import OrderedDict, defaultdict, namedtuple, ChainMap, Counter, deque, UserDict\n"
    "x = [1111111, 2222222, 3333333]\n"
)
FORMATTED = (
    "import os\n"
    "import sys\n"
    "from collections import (\n"
    "    ChainMap,\n"
    "    Counter,\n"
    "    OrderedDict,\n"
    "    UserDict,\n"
    "    defaultdict,\n"
    "    deque,\n"
    "    namedtuple,\n"
    ")\n"
    "\n"
    "import kfp\n"
    "import numpy\n"
    "\n"
    "x = [1111111, 2222222, 3333333]\n"
)
FORMAT = """
import json, sys
from tavrin_core.common.utils import format_with_black, format_with_isort
code = sys.stdin.read()
print(json.dumps(format_with_isort(code=format_with_black(code=code))))
"""


def hostile_folder(root):
    (root / "kfp").mkdir(parents=True)
    (root / "kfp" / "__init__.py").write_text("")
    (root / "src" / "numpy").mkdir(parents=True)
    (root / ".isort.cfg").write_text("[settings]\nforce_single_line=True\nline_length=20\nprofile=google\n")
    (root / "pyproject.toml").write_text("[tool.isort]\nforce_single_line = true\n[tool.black]\nline-length = 20\n")
    return root


def test_output_is_the_same_in_any_working_directory(run_python, tmp_path):
    plain = tmp_path / "plain"
    plain.mkdir()
    here = json.loads(run_python(FORMAT, cwd=plain, stdin=SOURCE.encode()))
    there = json.loads(run_python(FORMAT, cwd=hostile_folder(tmp_path / "project"), stdin=SOURCE.encode()))
    assert here == there == FORMATTED


def test_isort_leaves_what_black_accepts():
    sorted_code = format_with_isort(code=format_with_black(code=SOURCE))
    assert sorted_code == FORMATTED
    assert format_with_black(code=sorted_code) == sorted_code


@pytest.mark.parametrize(
    "blueprint, values",
    [
        (ScriptBlueprint, lambda p: {"pipeline_name": "demo", "components": p}),
        (KfpBlueprintPipeline, lambda p: {"pipeline_name": "demo", "components": p}),
        (KfpBlueprintComponent, lambda p: {"component": p[3]}),
    ],
)
def test_exports_are_stable_under_black_and_isort(blueprint, values, pipeline):
    code = blueprint().render(**values(pipeline))
    assert format_with_black(code=code) == code
    assert format_with_isort(code=code) == code
    compile(code, "export", "exec")
