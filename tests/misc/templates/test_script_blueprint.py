import runpy
import subprocess
import sys

import pytest
from _export_helpers import (
    AS_THE_NOTEBOOK,
    BAD_PARENTS,
    DIAMOND,
    DIAMOND_PRINTED,
    LOCKED,
    MALFORMED,
    MALFORMED_PIPELINES,
    MISSING_KEYS,
    PRINTED,
    REBOUND,
    hostile_name,
    malformed_cells,
    one_namespace,
)

from tavrin_core.misc.templates import ScriptBlueprint


def run_script(path):
    return subprocess.run([sys.executable, str(path)], capture_output=True, text=True, timeout=120, cwd=path.parent)


def test_the_script_runs_the_cells_in_order_on_their_parents_names(tmp_path, pipeline):
    script = tmp_path / "pipeline.py"
    script.write_text(ScriptBlueprint().render(pipeline_name="demo", components=pipeline), encoding="utf-8")
    done = run_script(script)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == PRINTED


def test_a_failing_cell_stops_the_script_with_its_name(tmp_path, pipeline):
    pipeline[1]["code"] = "value = value + undefined_name\n"
    script = tmp_path / "pipeline.py"
    script.write_text(ScriptBlueprint().render(pipeline_name="demo", components=pipeline), encoding="utf-8")
    done = run_script(script)
    assert done.returncode == 1
    assert done.stdout.splitlines() == ["load 41"]
    assert 'File "Grow", line 1' in done.stderr and "NameError: name 'undefined_name'" in done.stderr


def test_names_stay_in_their_literals(tmp_path, pipeline):
    marker = tmp_path / "marker"
    pipeline_name, cell_name = hostile_name(marker), "a\\b\nc é😀"
    pipeline[0]["name"], pipeline[2]["name"] = hostile_name(marker), cell_name
    script = tmp_path / "pipeline.py"
    script.write_text(ScriptBlueprint().render(pipeline_name=pipeline_name, components=pipeline), encoding="utf-8")

    # Loaded without running it: no cell runs, no name became code.
    assert runpy.run_path(str(script), run_name="loaded")["PIPELINE_NAME"] == pipeline_name
    assert not marker.exists()
    done = run_script(script)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == PRINTED and not marker.exists()


def test_a_name_with_a_nul_character(tmp_path, pipeline):
    # The name is the file name of the cell's code, which cannot hold NUL: it is written there as \0.
    pipeline[1]["name"] = "Gr\0ow"
    script = tmp_path / "pipeline.py"
    script.write_text(ScriptBlueprint().render(pipeline_name="de\0mo", components=pipeline), encoding="utf-8")
    done = run_script(script)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == PRINTED
    pipeline[1]["code"] += "undefined_name\n"
    script.write_text(ScriptBlueprint().render(pipeline_name="demo", components=pipeline), encoding="utf-8")
    done = run_script(script)
    assert done.returncode == 1 and done.stdout.splitlines() == ["load 41", "grow 42 3"]
    assert 'File "Gr\\0ow", line 4' in done.stderr and "NameError: name 'undefined_name'" in done.stderr


@pytest.mark.parametrize("case", BAD_PARENTS.values(), ids=BAD_PARENTS.keys())
def test_parents_no_run_order_satisfies_are_refused_before_rendering(case):
    change, message = case
    with pytest.raises(ValueError) as refused:
        ScriptBlueprint().render(pipeline_name="p", components=malformed_cells(change))
    assert str(refused.value) == message


def test_a_cell_sees_each_name_as_the_cell_that_set_it_last_left_it(tmp_path):
    script = tmp_path / "pipeline.py"
    script.write_text(ScriptBlueprint().render(pipeline_name="diamond", components=DIAMOND), encoding="utf-8")
    done = run_script(script)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["python3", *DIAMOND_PRINTED]


# Each case with what one namespace prints (None: what it prints is the answer).
AS_ONE_NAMESPACE = {
    **REBOUND,
    **{key: (cells, None) for key, cells in AS_THE_NOTEBOOK.items()},
    "a lock at a fan-in": (LOCKED, ["below lock"]),
}


@pytest.mark.parametrize("case", AS_ONE_NAMESPACE.values(), ids=AS_ONE_NAMESPACE.keys())
def test_the_script_prints_what_one_namespace_prints(tmp_path, case):
    cells, printed = case
    assert printed is None or one_namespace(cells) == printed
    script = tmp_path / "pipeline.py"
    script.write_text(ScriptBlueprint().render(pipeline_name="rebound", components=cells), encoding="utf-8")
    done = run_script(script)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == one_namespace(cells)


REFUSED = {**MISSING_KEYS, **MALFORMED}


@pytest.mark.parametrize("case", REFUSED.values(), ids=REFUSED.keys())
def test_a_malformed_cell_is_refused(case):
    change, message = case
    with pytest.raises(ValueError) as refused:
        ScriptBlueprint().render(pipeline_name="p", components=malformed_cells(change))
    assert str(refused.value) == message


@pytest.mark.parametrize("case", MALFORMED_PIPELINES.values(), ids=MALFORMED_PIPELINES.keys())
def test_a_malformed_pipeline_is_refused(case, pipeline):
    values, message = case
    with pytest.raises(ValueError) as refused:
        ScriptBlueprint().render(**{"pipeline_name": "p", "components": pipeline, **values})
    assert str(refused.value) == message
