import json
import os
import pickle
import re
import subprocess
import sys

import pytest
from _export_helpers import (
    AS_THE_NOTEBOOK,
    BAD_PARENTS,
    DELETED,
    DIAMOND,
    DIAMOND_PRINTED,
    LOCKED,
    MALFORMED,
    MALFORMED_PIPELINES,
    MISSING_KEYS,
    PIPELINE,
    PRINTED,
    REBOUND,
    cells_with,
    export_traces,
    hostile_name,
    malformed_cells,
    one_namespace,
)
from kfp import components

from tavrin_core.misc.templates import KfpBlueprintBase, KfpBlueprintComponent, KfpBlueprintPipeline

# The compiled YAML, loaded with kfp's own loader and run on kfp's local
# subprocess runner in this interpreter's environment.
LOCAL_RUN = """
import sys
from kfp import components, local

local.init(runner=local.SubprocessRunner(use_venv=False), pipeline_root=sys.argv[2])
components.load_component_from_file(sys.argv[1])()
"""


def local_run_env(tmp_path):
    """The runner's environment: each task's command writes its program into a folder of `mktemp -d` and leaves it
    there, so the run gets a temporary folder of its own."""
    (tmp_path / "tmp").mkdir()
    return dict(os.environ, TMPDIR=str(tmp_path / "tmp"))


def export(blueprint_class, **values):
    return components.load_component_from_text(blueprint_class().compile_to_yaml(**values))


def tasks_of(loaded):
    return loaded.pipeline_spec.root.dag.tasks


def custom_blueprint(source):
    """A Kubeflow template class of its own (so an instance of its own) over a template text."""

    class Custom(KfpBlueprintBase):
        def __init__(self):
            super().__init__()
            self._template = self._template_env.from_string(source)

    return Custom()


def test_pipeline_yaml_names_the_pipeline_its_components_and_their_wiring(pipeline):
    loaded = export(KfpBlueprintPipeline, pipeline_name="Cells demo", components=pipeline)
    assert loaded.name == "cells-demo"
    assert loaded.pipeline_spec.pipeline_info.display_name == "Cells demo"
    assert sorted(loaded.pipeline_spec.components) == [
        "comp-component-0-load-data",
        "comp-component-1-grow",
        "comp-component-2-side",
        "comp-component-3-report",
    ]
    wiring = {
        task.task_info.name: {
            name: argument.task_output_artifact.producer_task for name, argument in task.inputs.artifacts.items()
        }
        for task in tasks_of(loaded).values()
    }
    assert wiring == {
        "Load data": {},
        "Grow": {"parent_0": "component-0-load-data"},
        "Side": {"parent_0": "component-0-load-data"},
        "Report": {"parent_0": "component-0-load-data", "parent_1": "component-1-grow"},
    }
    assert all(
        argument.task_output_artifact.output_artifact_key == "namespace"
        for task in tasks_of(loaded).values()
        for argument in task.inputs.artifacts.values()
    )


def test_component_yaml_takes_one_artifact_per_parent(pipeline):
    loaded = export(KfpBlueprintComponent, component=pipeline[3])
    assert loaded.name == "component-report"
    assert list(loaded.component_spec.inputs) == ["parent_0", "parent_1"]
    assert list(loaded.component_spec.outputs) == ["namespace"]
    assert {
        spec.type for spec in [*loaded.component_spec.inputs.values(), *loaded.component_spec.outputs.values()]
    } == {"system.Artifact@0.0.1"}


def test_the_pipeline_runs_on_kfps_local_runner(tmp_path, pipeline):
    package = tmp_path / "pipeline.yaml"
    package.write_text(KfpBlueprintPipeline().compile_to_yaml(pipeline_name="local run", components=pipeline))
    done, root = local_run(tmp_path, package)
    printed = [line.strip() for line in done.stdout.splitlines() if line.strip() in PRINTED]
    # "side" runs beside "grow" and "report", in an order kfp chooses.
    assert sorted(printed) == sorted(PRINTED) and printed.index("load 41") == 0
    assert printed.index("grow 42 3") < printed.index("report 42 grown")
    assert "Not passed on (they do not pickle): numbers (TypeError: " in done.stdout

    # Each name with the run order of the cell that set it and its module, a value's entry with one pickle of
    # them all; a value that does not pickle with why.
    [saved] = root.glob("local-run-*/component-3-report/namespace")
    with open(saved, "rb") as file:
        entries, values = pickle.load(file)
    assert {key: entry[:2] for key, entry in entries.items() if key != "__name__"} == {
        "math": (0, "math"),
        "value": (1, None),
        "label": (1, None),
        "numbers": (0, None),
    }
    assert entries["numbers"][2].startswith("cell 'Load data' could not pass it on: numbers (TypeError: ")
    assert entries["numbers"][2].endswith(") does not pickle")
    assert pickle.loads(values) == {"__name__": "__main__", "value": 42, "label": "grown"}


def test_a_cell_sees_each_name_as_the_cell_that_set_it_last_left_it(tmp_path):
    # Functions and classes travel by value; a 300-character cell name runs under its own name.
    package = tmp_path / "pipeline.yaml"
    package.write_text(KfpBlueprintPipeline().compile_to_yaml(pipeline_name="diamond", components=DIAMOND))
    done, _ = local_run(tmp_path, package)
    printed = [line.strip() for line in done.stdout.splitlines()]
    assert all(line in printed for line in ["python3", *DIAMOND_PRINTED]), done.stdout
    assert "Not passed on" not in done.stdout
    loaded = components.load_component_from_file(str(package))
    assert [task.task_info.name for task in tasks_of(loaded).values()].count("R" * 300) == 1
    assert export(KfpBlueprintComponent, component=DIAMOND[2]).name == "component-" + "r" * 40


# Texts a Kubeflow runner would fill in if they reached its command as they are.
PLACEHOLDERS = ["{{$}}", "{{$.outputs.artifacts['namespace'].path}}", "{{$.inputs.parameters['x']}}", "{{{{$}}}}"]


def local_run(tmp_path, package, succeeds=True):
    root = tmp_path / "root"
    done = subprocess.run(
        [sys.executable, "-c", LOCAL_RUN, str(package), str(root)],
        capture_output=True,
        text=True,
        timeout=300,
        cwd=tmp_path,
        env=local_run_env(tmp_path),
    )
    assert (done.returncode == 0) == succeeds, done.stdout + done.stderr
    return done, root


def test_code_and_names_reach_the_local_runner_unchanged(tmp_path, pipeline):
    # A cell's code, its name and the pipeline's name that hold the runner's placeholder syntax or a NUL
    # character run as written: the runner substitutes nothing in them, and the cell runs under its name.
    name = "odd {{$}} \0 name"
    pipeline = pipeline[:2]
    pipeline[0]["code"] = "".join(f"print({text!r})\n" for text in PLACEHOLDERS) + pipeline[0]["code"]
    pipeline[1]["name"] = name
    pipeline[1]["code"] += "import sys\nprint(sys._getframe().f_code.co_filename)\n"
    package = tmp_path / "pipeline.yaml"
    package.write_text(KfpBlueprintPipeline().compile_to_yaml(pipeline_name="odd {{$}} \0", components=pipeline))
    done, _ = local_run(tmp_path, package)
    printed = [line.strip() for line in done.stdout.splitlines()]
    assert all(text in printed for text in PLACEHOLDERS), done.stdout
    assert "load 41" in printed and "grow 42 3" in printed
    assert "odd {{$}} \\0 name" in printed  # the NUL in the file name of its code, written as \0


@pytest.mark.parametrize("kind", ["quotes and a line break", "no quotes"])
def test_names_stay_in_their_literals(tmp_path, pipeline, kind):
    marker = tmp_path / "marker"
    name = hostile_name(marker) if kind == "quotes and a line break" else "a\\b\nc é😀"
    pipeline[1]["name"] = pipeline[3]["name"] = name
    # The cell's code is code: it runs in its component, never at import.
    pipeline[2]["code"] = f"open({str(marker)!r}, 'w').close()\n"
    loaded = export(KfpBlueprintPipeline, pipeline_name=name, components=pipeline)
    assert loaded.pipeline_spec.pipeline_info.display_name == name
    assert [task.task_info.name for task in tasks_of(loaded).values()].count(name) == 2
    assert export(KfpBlueprintComponent, component=pipeline[3]).name.startswith("component-")
    assert not marker.exists()


def test_an_export_uses_and_removes_its_own_module_and_directory(tmp_path, own_tempdir, interpreter_state):
    log = tmp_path / "runs.log"
    blueprint = custom_blueprint(
        "import os\nimport sys\n\n"
        "with open({{ log|pprint }}, 'a', encoding='utf-8') as log:\n"
        "    log.write(repr((__name__, __file__)) + '\\n')\n\n\n"
        "def compile_to_yaml(save_path):\n"
        "    assert __name__ not in sys.modules and os.path.dirname(__file__) not in sys.path\n"
        "    assert save_path == __file__[: -len('.py')] + '.yaml'\n"
        "    with open(save_path, 'w', encoding='utf-8') as out:\n"
        "        out.write('name: é😀\\n')\n"
    )
    assert blueprint.compile_to_yaml(log=str(log)) == "name: é😀\n"
    assert blueprint.compile_to_yaml(log=str(log)) == "name: é😀\n"

    runs = [eval(line) for line in log.read_text(encoding="utf-8").splitlines()]
    assert len(runs) == 4 and runs[0] == runs[1] and runs[2] == runs[3]  # imported, then reloaded
    for name, file in runs:
        assert re.fullmatch(r"kfp_[0-9a-f]{8}", name)
        assert os.path.basename(file) == name + ".py"
        assert os.path.basename(os.path.dirname(file)).startswith("tavrin-kfp-")
    assert runs[0] != runs[2] and os.path.dirname(runs[0][1]) != os.path.dirname(runs[2][1])
    assert os.listdir(own_tempdir) == []
    assert export_traces() == interpreter_state


RELOAD_FAILS = (
    "try:\n    loaded_once\nexcept NameError:\n    loaded_once = True\n"
    "else:\n    raise RuntimeError('fails on reload')\n"
)
COMPILE_FAILS = "def compile_to_yaml(save_path):\n    raise ValueError('compile fails')\n"


IMPORT_FAILS = "raise RuntimeError('fails on import')\n"


@pytest.mark.parametrize(
    "blueprint, values, error",
    [
        (lambda: custom_blueprint(IMPORT_FAILS), {}, "fails on import"),
        (lambda: custom_blueprint(RELOAD_FAILS), {}, "fails on reload"),
        (lambda: custom_blueprint(COMPILE_FAILS), {}, "compile fails"),
        # A cell too large to start: the generated code refuses it before kfp compiles.
        (
            KfpBlueprintPipeline,
            {"components": [{"id": "a", "name": "A", "code": "#" * 140_000, "parents": []}]},
            "Cell 'A' is too large for Kubeflow",
        ),
    ],
    ids=["import", "reload", "compile", "a cell too large"],
)
def test_a_failed_export_leaves_the_interpreter_as_it_was(blueprint, values, error, own_tempdir, interpreter_state):
    values.setdefault("pipeline_name", "p")
    with pytest.raises(Exception, match=error):
        blueprint().compile_to_yaml(**values)
    assert export_traces() == interpreter_state
    assert os.listdir(own_tempdir) == []


def test_no_template_no_directory(own_tempdir):
    with pytest.raises(RuntimeError, match=r"^No Jinja2 templates loaded\.$"):
        KfpBlueprintBase().compile_to_yaml(pipeline_name="p", components=[])
    with pytest.raises(TypeError, match=r"compile_to_yaml\(\) takes exactly 1 positional argument \(2 given\)"):
        KfpBlueprintPipeline().compile_to_yaml({})
    assert os.listdir(own_tempdir) == []


# An interpreter where `hidden` (a module of kfp or kfp itself) cannot be found, as if it were not installed:
# every module of the package imports, the script export works, and each Kubeflow export fails with what
# it printed, leaving no generated module, search path entry or folder behind.
HIDDEN_KFP = r"""
import importlib, json, os, pkgutil, re, subprocess, sys, tempfile

hidden = sys.argv[1]


class Hide:
    def find_spec(self, name, path=None, target=None):
        if name == hidden or name.startswith(hidden + "."):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)


sys.meta_path.insert(0, Hide())
os.environ.setdefault("TAVRIN_REMOTE_BROKER", "memory://")
os.environ.setdefault("TAVRIN_REMOTE_BACKEND", "cache+memory://")
tempfile.tempdir = sys.argv[2]

import tavrin_core

for module in pkgutil.walk_packages(tavrin_core.__path__, "tavrin_core."):
    importlib.import_module(module.name)
from tavrin_core.misc.templates import KfpBlueprintComponent, KfpBlueprintPipeline, ScriptBlueprint

cell = {"id": "a", "name": "A", "code": "print('a ran')", "parents": []}
with open("script.py", "w", encoding="utf-8") as script:
    script.write(ScriptBlueprint().render(pipeline_name="p", components=[cell]))
ran = subprocess.run([sys.executable, "script.py"], capture_output=True, text=True, check=True).stdout
def traces():
    return list(sys.path), [name for name in sys.modules if re.fullmatch(r"kfp_[0-9a-f]{8}", name)]


before = traces()
errors = []
for export in (lambda: KfpBlueprintPipeline().compile_to_yaml(pipeline_name="p", components=[cell]),
               lambda: KfpBlueprintComponent().compile_to_yaml(component=cell)):
    try:
        export()
    except ModuleNotFoundError as error:
        cause = error.__cause__
        errors.append([str(error), error.name, type(cause).__name__ if cause else None])
print(json.dumps({"ran": ran, "errors": errors, "unchanged": traces() == before,
                  "temp": os.listdir(sys.argv[2])}))
"""

KFP_MISSING = (
    "The Kubeflow Pipelines export needs the kfp package, an optional dependency of tavrin_core that is not "
    "installed here: pip install 'tavrin_core[kfp]'"
)


@pytest.mark.parametrize(
    "hidden, error",
    [
        ("kfp", [KFP_MISSING, "kfp", "ModuleNotFoundError"]),
        # An installed kfp that misses a module of its own keeps its error: the extra is there.
        ("kfp.compiler", ["No module named 'kfp.compiler'", "kfp.compiler", None]),
    ],
)
def test_without_kfp_the_kubeflow_export_says_how_to_install_it(tmp_path, hidden, error):
    temp = tmp_path / "tmp"
    temp.mkdir()
    done = subprocess.run(
        [sys.executable, "-c", HIDDEN_KFP, hidden, str(temp)],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=tmp_path,
        env=dict(os.environ, JUPYTER_RUNTIME_DIR=str(tmp_path / "runtime")),
    )
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout.splitlines()[-1])
    assert outcome == {"ran": "a ran\n", "errors": [error, error], "unchanged": True, "temp": []}


@pytest.mark.parametrize("case", BAD_PARENTS.values(), ids=BAD_PARENTS.keys())
def test_parents_no_run_order_satisfies_are_refused_before_rendering(case, own_tempdir, interpreter_state):
    change, message = case
    with pytest.raises(ValueError) as refused:
        KfpBlueprintPipeline().compile_to_yaml(pipeline_name="p", components=cells_with(change))
    assert str(refused.value) == message
    assert os.listdir(own_tempdir) == [] and export_traces() == interpreter_state


# Each case with what one namespace prints (None: what it prints is the answer).
AS_ONE_NAMESPACE = {**REBOUND, **{key: (cells, None) for key, cells in AS_THE_NOTEBOOK.items()}}


@pytest.mark.parametrize("case", AS_ONE_NAMESPACE.values(), ids=AS_ONE_NAMESPACE.keys())
def test_the_steps_print_what_one_namespace_prints(tmp_path, case):
    # Branches run apart here, each on what its parents handed on.
    cells, printed = case
    assert printed is None or one_namespace(cells) == printed
    package = tmp_path / "pipeline.yaml"
    package.write_text(KfpBlueprintPipeline().compile_to_yaml(pipeline_name="rebound", components=cells))
    done, _ = local_run(tmp_path, package)
    lines = [line.strip() for line in done.stdout.splitlines()]
    assert all(line in lines for line in one_namespace(cells)), done.stdout
    assert "Not passed on" not in done.stdout


def test_a_component_takes_a_list_of_parents(own_tempdir):
    with pytest.raises(ValueError, match=r"^Cell 'B' \(id 'b'\): its parents must be a list of cell ids, not 'ac'$"):
        KfpBlueprintComponent().compile_to_yaml(component=cells_with((1, "parents", "ac"))[1])
    assert os.listdir(own_tempdir) == []


# kfp names a pipeline with its lower-case ASCII letters and digits, runs of other characters as "-", 1 to 128.
@pytest.mark.parametrize(
    "name, kfp_name",
    [
        ("数据管道", None),
        ("---", None),
        ("a" * 129, None),
        ("é" + "a" * 128, "a" * 128),
        ("数据 Pipeline 2", "pipeline-2"),
    ],
)
def test_a_pipeline_name_kubeflow_cannot_take_is_refused(name, kfp_name, own_tempdir):
    values = {"pipeline_name": name, "components": PIPELINE[:1]}
    if kfp_name is None:
        with pytest.raises(ValueError) as refused:
            KfpBlueprintPipeline().compile_to_yaml(**values)
        count = len(name) if name.isascii() and name.isalnum() else 0
        assert str(refused.value) == (
            f"pipeline_name {name!r} cannot name a Kubeflow pipeline: Kubeflow names it with its lower-case ASCII "
            f"letters and digits, each run of other characters a '-', and takes 1 to 128 of them; this one gives "
            f"{count}. The name itself stays the pipeline's display name."
        )
        assert os.listdir(own_tempdir) == []
    else:
        loaded = export(KfpBlueprintPipeline, **values)
        assert loaded.name == kfp_name and loaded.pipeline_spec.pipeline_info.display_name == name


def source_size(loaded, task):
    """Bytes of the longest argument of a task's command line."""
    container = loaded.pipeline_spec.deployment_spec["executors"][f"exec-{task}"]["container"]
    return max(len(argument.encode()) for argument in [*container["command"], *container["args"]])


def test_the_largest_cell_linux_can_start_runs_and_one_byte_more_is_refused(tmp_path):
    # Linux starts no program with a command-line argument of 131072 bytes or more (its closing NUL counted),
    # and a component's source, with its cell's code, is one.
    def cells(filler):
        code = f"# {'x' * filler}\nprint('big ran')\n"
        return [{"id": "big", "name": "Big", "code": code, "parents": []}]

    small = export(KfpBlueprintPipeline, pipeline_name="big", components=cells(1000))
    filler = 1000 + 131071 - source_size(small, "component-0-big")
    yaml_text = KfpBlueprintPipeline().compile_to_yaml(pipeline_name="big", components=cells(filler))
    assert source_size(components.load_component_from_text(yaml_text), "component-0-big") == 131071
    message = r"^Cell 'Big' is too large for Kubeflow: .* here 131073 bytes, and Linux allows at most 131072 bytes"
    with pytest.raises(ValueError, match=message):
        KfpBlueprintPipeline().compile_to_yaml(pipeline_name="big", components=cells(filler + 1))
    with pytest.raises(ValueError, match=r"^Cell 'Big' is too large for Kubeflow: "):
        KfpBlueprintComponent().compile_to_yaml(component=cells(filler + 1)[0])

    package = tmp_path / "pipeline.yaml"
    package.write_text(yaml_text)
    done, _ = local_run(tmp_path, package)
    assert "big ran" in [line.strip() for line in done.stdout.splitlines()]


def test_a_value_that_does_not_pickle_is_never_replaced_by_an_older_one(tmp_path):
    # The notebook's cell below sees the lock; its step cannot, and fails saying why rather than read the older 1.
    package = tmp_path / "pipeline.yaml"
    package.write_text(KfpBlueprintPipeline().compile_to_yaml(pipeline_name="locked", components=LOCKED))
    done, _ = local_run(tmp_path, package, succeeds=False)
    output = done.stdout + done.stderr
    assert "below int" not in output
    assert "Not passed on (they do not pickle): x (TypeError: cannot pickle '_thread.lock' object)" in output
    assert (
        "NameError: name 'x' is not defined here: cell 'Right' could not pass it on: x (TypeError: cannot pickle "
        "'_thread.lock' object) does not pickle" in output
    )


REFUSED = {**MISSING_KEYS, **MALFORMED}


@pytest.mark.parametrize("case", REFUSED.values(), ids=REFUSED.keys())
def test_a_malformed_cell_is_refused_before_anything_is_written(case, own_tempdir, interpreter_state):
    change, message = case
    cells = malformed_cells(change)
    with pytest.raises(ValueError) as refused:
        KfpBlueprintPipeline().compile_to_yaml(pipeline_name="p", components=cells)
    assert str(refused.value) == message
    # The same cell exported alone, which needs no id (it names no parent of its own).
    if change == (1, "id", DELETED):
        assert export(KfpBlueprintComponent, component=cells[1]).name == "component-b"
    elif change[0] == 1:
        with pytest.raises(ValueError) as refused:
            KfpBlueprintComponent().compile_to_yaml(component=cells[1])
        assert str(refused.value) == message
    assert os.listdir(own_tempdir) == [] and export_traces() == interpreter_state


@pytest.mark.parametrize("case", MALFORMED_PIPELINES.values(), ids=MALFORMED_PIPELINES.keys())
def test_a_malformed_pipeline_is_refused_before_anything_is_written(case, pipeline, own_tempdir, interpreter_state):
    values, message = case
    with pytest.raises(ValueError) as refused:
        KfpBlueprintPipeline().compile_to_yaml(**{"pipeline_name": "p", "components": pipeline, **values})
    assert str(refused.value) == message
    assert os.listdir(own_tempdir) == [] and export_traces() == interpreter_state
