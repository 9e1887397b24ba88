"""A random sweep of pipelines: what each reading cell prints in the notebook
(its ancestors and itself run in the export's order in one namespace) beside
what it prints in the exported script run with python and in the Kubeflow
export run on kfp's local runner. Not a test (pytest does not collect it):

    python tests/misc/templates/sweep_exports.py [PIPELINES] [SEED] [JOBS]

Each pipeline is a random DAG of 3 to 7 cells (chains, diamonds, fan-ins,
nested diamonds), each cell 1 to 3 operations on a few names: sets, sets back
to a value the name may already hold, changes in place, deletions, functions
(an lru_cache one too), classes, two names for one object, a walrus in a
comprehension, `global` in a class body and in a function,
`globals().update`, `vars().update`, a dunder name, a lock (which cannot
travel to another step). Reading cells below the leaves and at fan-ins (both
parent orders) print every name with a stable rendering of its value.
Pipelines run in batches, each batch one script and one Kubeflow pipeline
of disjoint DAGs. Prints the counts of agreeing and differing readings per
export and, for each difference, its pipeline.
"""

import concurrent.futures
import contextlib
import io
import json
import os
import random
import re
import subprocess
import sys
import tempfile

from tavrin_core.misc.templates import KfpBlueprintPipeline, ScriptBlueprint

NAMES = ["a", "b", "c"]
BATCH = 10

LOCAL_RUN = """
import sys
from kfp import components, local

local.init(runner=local.SubprocessRunner(use_venv=False), pipeline_root=sys.argv[2])
components.load_component_from_file(sys.argv[1])()
"""

# Prints every name the cell sees (but its own helpers), each value rendered
# so that two runs compare: lists with the names that hold the same one.
READ = """\
def _show(_v):
    if isinstance(_v, type(_show)) or hasattr(_v, "cache_info"):
        return "function " + repr(_v(1))
    if isinstance(_v, type):
        return "class " + repr(_v.k)
    if type(_v).__name__ == "module":
        return "module " + _v.__name__
    if type(_v).__name__ == "lock":
        return "lock"
    if isinstance(_v, list):
        return repr(_v) + " shared with " + repr(sorted(k for k, w in globals().items() if w is _v))
    return repr(_v)


print(TAG, sorted((k, _show(v)) for k, v in list(globals().items()) if not k.startswith("_") or k == "__version__"))
del _show
"""


def operation(rng):
    """One random operation on one name, as code that never raises."""
    name, other, k = rng.choice(NAMES), rng.choice(NAMES), rng.randint(0, 2)
    forms = [
        f"{name} = {k}\n",
        f"{name} = {['train', 'eval'][k % 2]!r}\n",
        f"{name} = None\n",
        f"{name} = [{k}]\n",
        f"if isinstance(globals().get({name!r}), list):\n    {name}.append({k})\n",
        f"if {name!r} in globals():\n    del {name}\n",
        f"{name} = {k}\ndel {name}\n",
        f"def {name}(n):\n    return n + {k}\n",
        f"class {name}:\n    k = {k}\n",
        f"{name} = [{k}]\n{other} = {name}\n" if name != other else f"{name} = [{k}]\n",
        f"[{name} := {k} for _ in range(1)]\n",
        f"class _C:\n    global {name}\n    {name} = {k}\n\n\ndel _C\n",
        f"def _g():\n    global {name}\n    {name} = {k}\n\n\n_g()\ndel _g\n",
        f"globals().update({name}={k})\n",
        f"vars().update({{{name!r}: {k}}})\n",
        f"__version__ = '1.{k}'\n",
        f"import functools\n\n\n@functools.lru_cache\ndef {name}(n):\n    return n * {k + 2}\n\n\ndel functools\n",
    ]
    if rng.random() < 0.01:
        return f"import threading\n\n{name} = threading.Lock()\ndel threading\n"
    return rng.choice(forms)


def make_pipeline(rng, number):
    """A random DAG of cells, and reading cells below it; ids carry the pipeline's number."""
    cells = []
    for i in range(rng.randint(3, 7)):
        parents = sorted(rng.sample(range(i), min(i, rng.choice([1, 1, 2])))) if i else []
        code = "".join(operation(rng) for _ in range(rng.randint(1, 3)))
        rng.shuffle(parents)
        cells.append(
            {
                "id": f"p{number}-{i}",
                "name": f"P{number} {i}",
                "code": code,
                "parents": [f"p{number}-{p}" for p in parents],
            }
        )
    has_children = {parent for cell in cells for parent in cell["parents"]}
    readers = [[cell["id"]] for cell in cells if cell["id"] not in has_children]
    if len(cells) > 2:
        pair = rng.sample([cell["id"] for cell in cells], 2)
        readers += [pair, pair[::-1]]
    for j, parents in enumerate(readers):
        tag = f"p{number}-r{j}"
        cells.append({"id": tag, "name": tag, "code": READ.replace("TAG", repr(tag)), "parents": parents})
    return cells


def notebook(cells):
    """What each reading cell prints when it and its ancestors run in order in one namespace."""
    by_id = {cell["id"]: cell for cell in cells}
    printed = {}
    for cell in cells:
        if "-r" not in cell["id"]:
            continue
        wanted, todo = set(), [cell["id"]]
        while todo:
            current = todo.pop()
            if current not in wanted:
                wanted.add(current)
                todo += by_id[current]["parents"]
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            scope = {"__name__": "__main__"}
            for each in cells:
                if each["id"] in wanted:
                    exec(each["code"], scope)
        printed[cell["id"]] = out.getvalue().splitlines()[-1]
    return printed


def ancestors(cells, cell_id):
    by_id, found, todo = {cell["id"]: cell for cell in cells}, set(), [cell_id]
    while todo:
        current = todo.pop()
        if current not in found:
            found.add(current)
            todo += by_id[current]["parents"]
    return found


def reads_a_name_no_ancestor_set(cells, reader):
    """Whether a cell above the reader looks for a name (`'a' in globals()`, `globals().get('a')`) that a cell
    which ran before it in one namespace, but is none of its ancestors, set: one namespace shows it that name,
    the exports give each cell what its parents hold alone."""
    above = ancestors(cells, reader)
    ordered = [cell for cell in cells if cell["id"] in above and cell["id"] != reader]
    for index, cell in enumerate(ordered):
        own = ancestors(cells, cell["id"])
        looked_for = set(re.findall(r"globals\(\)\.get\('(\w+)'\)|'(\w+)' in globals\(\)", cell["code"]))
        looked_for = {name for pair in looked_for for name in pair if name}
        for before in ordered[:index]:
            if before["id"] not in own and any(re.search(rf"\b{name}\b", before["code"]) for name in looked_for):
                return True
    return False


def changed_in_place_by_no_ancestor(cells, reader):
    """Whether a cell that ran before the reader, but is none of its ancestors, changes a list in place: the
    script's cells share their objects in one process, as the notebook's do when every cell runs, so the script
    shows the change where the reader's ancestors alone would not."""
    above = ancestors(cells, reader)
    order = [cell["id"] for cell in cells]
    return any(
        ".append(" in cell["code"] and cell["id"] not in above and order.index(cell["id"]) < order.index(reader)
        for cell in cells
    )


def lock_left_behind(notebook_line, export_line):
    """The export's reading is the notebook's without the names that hold a lock."""
    if export_line is None:
        return False
    tag, names = notebook_line.split(" ", 1)
    kept = [pair for pair in eval(names) if pair[1] != "lock"]
    return export_line == f"{tag} {kept}"


def readings(text, tags):
    found = {}
    for line in text.splitlines():
        line = line.strip()
        tag = line.split(" ", 1)[0].strip("'")
        if tag in tags:
            found[tag] = line
    return found


def write_batch(batch, folder):
    """The batch's script and Kubeflow YAML (kfp compiles one pipeline at a time in a process)."""
    cells = [cell for pipeline in batch for cell in pipeline]
    os.makedirs(os.path.join(folder, "tmp"))
    with open(os.path.join(folder, "pipeline.py"), "w", encoding="utf-8") as file:
        file.write(ScriptBlueprint().render(pipeline_name="sweep", components=cells))
    with open(os.path.join(folder, "pipeline.yaml"), "w", encoding="utf-8") as file:
        file.write(KfpBlueprintPipeline().compile_to_yaml(pipeline_name="sweep", components=cells))
    return {cell["id"] for cell in cells if "-r" in cell["id"]}


def run_batch(tags, folder):
    """Each reading as the script and the Kubeflow run print it."""
    env = dict(os.environ, TMPDIR=os.path.join(folder, "tmp"))
    script, package = os.path.join(folder, "pipeline.py"), os.path.join(folder, "pipeline.yaml")
    done = subprocess.run([sys.executable, script], capture_output=True, text=True, timeout=600, cwd=folder, env=env)
    script_read = readings(done.stdout, tags) if done.returncode == 0 else {"failed": done.stderr[-2000:]}
    done = subprocess.run(
        [sys.executable, "-c", LOCAL_RUN, package, os.path.join(folder, "root")],
        capture_output=True,
        text=True,
        timeout=3600,
        cwd=folder,
        env=env,
    )
    kfp_read = readings(done.stdout, tags) if done.returncode == 0 else {"failed": (done.stdout + done.stderr)[-3000:]}
    return script_read, kfp_read


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 45
    jobs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    rng = random.Random(seed)
    pipelines = [make_pipeline(rng, number) for number in range(count)]
    expected = [notebook(pipeline) for pipeline in pipelines]
    batches = [list(range(start, min(start + BATCH, count))) for start in range(0, count, BATCH)]
    work = tempfile.mkdtemp(prefix="sweep-exports-")
    outcome = {
        export: {
            "agree": 0,
            "lock stays behind": 0,
            "reads a name no ancestor set": 0,
            "changed in place by no ancestor": 0,
            "differ": [],
        }
        for export in ("script", "kubeflow")
    }
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        folders = [os.path.join(work, f"batch{n}") for n in range(len(batches))]
        tags = [write_batch([pipelines[i] for i in batch], folder) for batch, folder in zip(batches, folders)]
        futures = {pool.submit(run_batch, *job): batch for job, batch in zip(zip(tags, folders), batches)}
        for future in concurrent.futures.as_completed(futures):
            batch = futures[future]
            for export, read in zip(("script", "kubeflow"), future.result()):
                for i in batch:
                    wrong = {tag: (line, read.get(tag)) for tag, line in expected[i].items() if read.get(tag) != line}
                    if not wrong:
                        outcome[export]["agree"] += 1
                    elif all(lock_left_behind(*lines) for lines in wrong.values()):
                        outcome[export]["lock stays behind"] += 1
                    elif all(reads_a_name_no_ancestor_set(pipelines[i], tag) for tag in wrong):
                        outcome[export]["reads a name no ancestor set"] += 1
                    elif export == "script" and all(
                        changed_in_place_by_no_ancestor(pipelines[i], tag) for tag in wrong
                    ):
                        outcome[export]["changed in place by no ancestor"] += 1
                    else:
                        outcome[export]["differ"].append(
                            {"pipeline": pipelines[i], "readings": wrong, "failed": read.get("failed")}
                        )
    with open(os.path.join(work, "outcome.json"), "w", encoding="utf-8") as file:
        json.dump(outcome, file, indent=1)
    for export, result in outcome.items():
        print(
            f"{export}: {result['agree']} of {count} pipelines agree with the notebook; "
            f"{result['lock stays behind']} differ only by a lock that cannot travel to another step (the step says "
            f"so, a cell that reads it fails saying why); {result['reads a name no ancestor set']} differ only where a "
            f"cell looks for a name that a cell which ran before it in one namespace, but is none of its ancestors, "
            f"set; {result['changed in place by no ancestor']} differ only by a list a cell that is none of the "
            f"reader's ancestors changed in place; {len(result['differ'])} differ otherwise"
        )
    print("details:", os.path.join(work, "outcome.json"))


if __name__ == "__main__":
    main()
