"""What exporting a 50-cell pipeline costs on top of kfp's own compile.

Prints, measured in this one run (median of interleaved rounds):
- KfpBlueprintPipeline.compile_to_yaml of the pipeline (render, black, isort,
  writing, importing and reloading the generated module, kfp's compile);
- kfp's own compile of the same generated module, as its user would run it:
  import the module and call its compile_to_yaml;
- the ratio of what the export adds (the first minus the second) to kfp's
  compile, with the parts of it: render, black, isort;
- ScriptBlueprint.render of the same pipeline;
- what a cell's own code pays in the exported code: a top-level loop of 2
  million additions timed inside each cell of a chain (the best of three in
  the cell), under plain `python`
  (the same code at the top of a file), in the exported script and in the
  steps of the Kubeflow export on kfp's local runner, with the ratios to
  plain python (interleaved rounds).
"""

import importlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

from timing import samples

from tavrin_core.common.utils import format_with_black, format_with_isort
from tavrin_core.misc.templates import KfpBlueprintPipeline, ScriptBlueprint

CELLS = 50
ROUNDS = 7
LOOP_CELLS = 4
LOOP_ROUNDS = 4

# A cell whose own code is a top-level loop, timing itself: the best of three
# in the cell's process, so that a moment another process takes the CPU from
# it (the exported runs and the plain one are separate processes) counts less.
LOOP = (
    "import time\n"
    "took = []\n"
    "for attempt in range(3):\n"
    "    started = time.perf_counter()\n"
    "    total = 0\n"
    "    for i in range(2_000_000):\n"
    "        total += i\n"
    "    took.append(time.perf_counter() - started)\n"
    "print('loop took', min(took))\n"
)
LOCAL_RUN = """
import sys
from kfp import components, local

local.init(runner=local.SubprocessRunner(use_venv=False), pipeline_root=sys.argv[2])
components.load_component_from_file(sys.argv[1])()
"""


def pipeline():
    """A chain of cells, every fifth also reading the first cell's names."""
    components = []
    for i in range(CELLS):
        parents = [f"cell-{i - 1}"] if i else []
        if i > 1 and i % 5 == 0:
            parents.insert(0, "cell-0")
        code = f"import math\nvalue_{i} = math.sqrt({i})\nrows_{i} = [value_{i}] * 3\nprint('cell {i}', value_{i})\n"
        components.append({"id": f"cell-{i}", "name": f"Cell {i}", "code": code, "parents": parents})
    return {"pipeline_name": "bench export", "components": components}


def kfp_compile(code, work, round_no):
    """kfp's part alone: import the generated module, call its compile_to_yaml."""
    folder = os.path.join(work, f"round{round_no}")
    os.mkdir(folder)
    name = f"bench_export_{round_no}"
    with open(os.path.join(folder, name + ".py"), "w", encoding="utf-8") as file:
        file.write(code)
    sys.path.append(folder)
    try:
        [taken] = samples(
            lambda: importlib.import_module(name).compile_to_yaml(save_path=os.path.join(folder, name + ".yaml")), 1
        )
    finally:
        sys.path.remove(folder)
        sys.modules.pop(name, None)
    return taken


def loop_times(command, folder):
    """The loop times a command's cells print."""
    env = dict(os.environ, TMPDIR=os.path.join(folder, "tmp"))
    os.makedirs(env["TMPDIR"], exist_ok=True)
    done = subprocess.run(command, capture_output=True, text=True, cwd=folder, env=env, timeout=600, check=True)
    times = [float(found) for found in re.findall(r"loop took ([0-9.e-]+)", done.stdout)]
    assert len(times) == LOOP_CELLS, done.stdout + done.stderr
    return times


def cell_code_speed():
    """Loop times under plain python, in the exported script and in the Kubeflow steps, interleaved."""
    cells = [
        {"id": f"loop-{i}", "name": f"Loop {i}", "code": LOOP, "parents": [f"loop-{i - 1}"] if i else []}
        for i in range(LOOP_CELLS)
    ]
    values = {"pipeline_name": "bench loop", "components": cells}
    work = tempfile.mkdtemp(prefix="bench-export-loop-")
    try:
        paths = {name: os.path.join(work, name) for name in ("plain.py", "script.py", "pipeline.yaml")}
        with open(paths["plain.py"], "w", encoding="utf-8") as file:
            file.write(LOOP * LOOP_CELLS)
        with open(paths["script.py"], "w", encoding="utf-8") as file:
            file.write(ScriptBlueprint().render(**values))
        with open(paths["pipeline.yaml"], "w", encoding="utf-8") as file:
            file.write(KfpBlueprintPipeline().compile_to_yaml(**values))
        taken = {"plain python": [], "script": [], "Kubeflow step": []}
        for round_no in range(LOOP_ROUNDS):
            taken["plain python"] += loop_times([sys.executable, paths["plain.py"]], work)
            taken["script"] += loop_times([sys.executable, paths["script.py"]], work)
            root = os.path.join(work, f"root{round_no}")
            taken["Kubeflow step"] += loop_times([sys.executable, "-c", LOCAL_RUN, paths["pipeline.yaml"], root], work)
    finally:
        shutil.rmtree(work)
    return {key: statistics.median(values) for key, values in taken.items()}


def main():
    values = pipeline()
    blueprint, script = KfpBlueprintPipeline(), ScriptBlueprint()
    template = blueprint._template
    code = blueprint.render(**values)
    work = tempfile.mkdtemp(prefix="bench-export-")
    try:
        blueprint.compile_to_yaml(**values)  # warm up: kfp, black and isort loaded
        kfp_compile(code, work, -1)
        taken = {key: [] for key in ("export", "kfp", "render", "black", "isort", "script")}
        for round_no in range(ROUNDS):
            taken["export"] += samples(lambda: blueprint.compile_to_yaml(**values), 1)
            taken["kfp"].append(kfp_compile(code, work, round_no))
            raw = template.render(**values)
            taken["render"] += samples(lambda: template.render(**values), 1)
            taken["black"] += samples(lambda: format_with_black(code=raw), 1)
            black = format_with_black(code=raw)
            taken["isort"] += samples(lambda: format_with_isort(code=black), 1)
            taken["script"] += samples(lambda: script.render(**values), 1)
    finally:
        shutil.rmtree(work)

    median = {key: statistics.median(values) for key, values in taken.items()}
    added = median["export"] - median["kfp"]
    print(f"{CELLS}-cell pipeline, {code.count(chr(10))} lines of generated code, median of {ROUNDS} rounds")
    print(f"  export to YAML (compile_to_yaml)     {median['export'] * 1e3:8.1f} ms")
    print(f"  kfp's own compile of the same module {median['kfp'] * 1e3:8.1f} ms")
    print(f"  added by the export                  {added * 1e3:8.1f} ms = {added / median['kfp']:.2f}x kfp's compile")
    for part in ("render", "black", "isort"):
        print(f"    {part:<34} {median[part] * 1e3:8.1f} ms")
    print(
        f"    {'module handling (the rest)':<34} {(added - median['render'] - median['black'] - median['isort']) * 1e3:8.1f} ms"
    )
    print(f"  script export (render)               {median['script'] * 1e3:8.1f} ms")

    speed = cell_code_speed()
    plain = speed["plain python"]
    print(f"A cell's top-level loop of 2 million additions, median of {LOOP_ROUNDS * LOOP_CELLS} cells")
    for key, value in speed.items():
        print(f"  {key:<36} {value * 1e3:8.1f} ms = {value / plain:.2f}x plain python")


if __name__ == "__main__":
    main()
