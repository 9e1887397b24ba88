"""The optimiser in a notebook: importing it and running studies of each kind warns about nothing."""

import json

from kernels import run_cell, started_kernel

# Every warning raised while the cell imports the optimiser and runs its studies is recorded, including those
# that Python's default filters would hide.
STUDIES = """
import json, warnings

with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    from tavrin_core.callbacks import TavrinFlowHook
    from tavrin_core.parameters_optimizer.optimizers import TavrinHPOptimizer

    def objective(trial):
        x = trial.suggest_float("x", 0.0, 2.0)
        return (x - 1) ** 2

    def two_objectives(trial):
        x = trial.suggest_float("x", 0.0, 2.0)
        return (x - 1) ** 2, x

    grid = {"x": {"low": 0.0, "high": 2.0, "interval": 0.25}}
    for method, directions, target, names in [
        ("TPESearch", [False], objective, ["loss"]),
        ("RandomSearch", [False, True], two_objectives, ["loss", "x"]),
        ("GridSearch", [False], objective, ["loss"]),
    ]:
        optimizer = TavrinHPOptimizer(method, directions, grid, 3, TavrinFlowHook(ENDPOINT, None, None))
        optimizer.create_study()
        optimizer.optimize(target, 12, names)

print(json.dumps([f"{w.category.__name__}: {w.message}" for w in caught]))
"""


def streams_and_errors(outputs):
    """The stream texts (name, text) and the error values of a cell's messages."""
    streams = [(m["content"]["name"], m["content"]["text"]) for m in outputs if m["msg_type"] == "stream"]
    errors = [m["content"]["evalue"] for m in outputs if m["msg_type"] == "error"]
    return streams, errors


def test_importing_the_optimiser_and_running_studies_warns_about_nothing(tmp_path, report_server):
    with started_kernel(tmp_path) as (_, kc):
        _, outputs, _ = run_cell(kc, f"ENDPOINT = {report_server.url()!r}\n" + STUDIES, timeout=120)
    streams, errors = streams_and_errors(outputs)
    assert errors == []
    assert [name for name, _ in streams] == ["stdout"], streams
    assert json.loads("".join(text for _, text in streams)) == []
    # The studies ran to their end: one completion report each (the TPE study may have stopped early).
    procedures = [report["procedure"] for report in report_server.reports()]
    assert procedures.count("hpo_completed") == 3, procedures
