import math

import optuna
import pytest
import tavrin_core.parameters_optimizer.optimizers.tuning_driver as tuning_driver
from hpo_studies import scripted
from report_server import down_url
from tavrin_core.parameters_optimizer.optimizers.tuning_driver import MAX_GRID_POINTS

from tavrin_core.callbacks import TavrinFlowHook
from tavrin_core.parameters_optimizer.callbacks import TavrinHPOHaltGuardCallback
from tavrin_core.parameters_optimizer.optimizers import TavrinHPOptimizer, get_search_space

NAN = math.nan


# ---- grid search space -------------------------------------------------------


@pytest.mark.parametrize(
    "parameters, space",
    [
        ({"x": {"low": 0, "high": 0.4, "interval": 0.1}}, {"x": [0.0, 0.1, 0.2, 0.3]}),
        # high is excluded and no point drifts, however the floats round
        ({"x": {"low": 0.1, "high": 0.4, "interval": 0.1}}, {"x": [0.1, 0.2, 0.3]}),
        ({"x": {"low": 10, "high": 10.3, "interval": 0.1}}, {"x": [10.0, 10.1, 10.2]}),
        ({"x": {"low": 0.3, "high": -0.05, "interval": -0.1}}, {"x": [0.3, 0.2, 0.1, 0.0]}),
        ({"x": {"low": 1e-20, "high": 4e-20, "interval": 1e-20}}, {"x": [1e-20, 2e-20, 3e-20]}),
        ({"x": {"low": -10, "high": 11, "interval": 1}}, {"x": [float(v) for v in range(-10, 11)]}),
        ({"x": {"low": "1", "high": " 3 ", "interval": "1"}}, {"x": [1.0, 2.0]}),
        (
            {"x": {"low": 3, "high": 1, "interval": -1}, "y": {"low": 2, "high": 1, "interval": 1}},
            {"x": [3.0, 2.0], "y": []},
        ),
        ({}, {}),
    ],
)
def test_search_space(parameters, space):
    result = get_search_space(parameters)
    assert result == space and list(result) == list(space)


@pytest.mark.parametrize(
    "description, message",
    [
        ({"low": 0, "high": 1, "interval": 0}, "The grid of parameter 'x' needs a non-zero 'interval'."),
        (
            {"low": NAN, "high": 1, "interval": 0.1},
            "The grid of parameter 'x' needs finite 'low', 'high' and 'interval', got nan, 1.0 and 0.1.",
        ),
        (
            {"low": 0, "high": "inf", "interval": 1},
            "The grid of parameter 'x' needs finite 'low', 'high' and 'interval', got 0.0, inf and 1.0.",
        ),
        (
            {"low": 0, "high": 1, "interval": NAN},
            "The grid of parameter 'x' needs finite 'low', 'high' and 'interval', got 0.0, 1.0 and nan.",
        ),
        (
            {"low": 0, "high": MAX_GRID_POINTS + 1, "interval": 1},
            f"The grid of parameter 'x' has more than {MAX_GRID_POINTS} values, above the limit of {MAX_GRID_POINTS} grid points.",
        ),
        (
            {"low": 0, "high": 1e300, "interval": 1e-300},
            f"The grid of parameter 'x' has more than {MAX_GRID_POINTS} values",
        ),
        ({"low": "abc", "high": 1, "interval": 1}, "could not convert string to float: 'abc'"),
        (
            {"low": 1, "high": 1.0000000000000004, "interval": 1e-16},
            "The grid of parameter 'x' repeats 1.0: its 'interval' 1e-16 is too small for floating-point numbers "
            "to tell its values apart.",
        ),
    ],
)
def test_search_space_refusals(description, message):
    with pytest.raises(ValueError) as caught:
        get_search_space({"x": description})
    assert str(caught.value).startswith(message)


@pytest.mark.parametrize("sign", [1, -1])
def test_one_decimal_grids_are_exact(sign):
    # every grid of tenths from 0.0 to 3.0, 1 to 45 steps long, both ways
    for start in range(31):
        for steps in range(1, 46):
            low, high = sign * start / 10, sign * (start + steps) / 10
            grid = get_search_space({"x": {"low": low, "high": high, "interval": sign * 0.1}})["x"]
            assert grid == [sign * (start + k) / 10 for k in range(steps)], (low, high)


def test_search_space_size_limit_spans_parameters():
    side = {"low": 0, "high": 1001, "interval": 1}
    get_search_space({"x": side, "y": {"low": 0, "high": 999, "interval": 1}})
    with pytest.raises(ValueError, match=f"The grid search space has more than {MAX_GRID_POINTS} points"):
        get_search_space({"x": side, "y": side})


def test_search_space_missing_key_and_wrong_type():
    with pytest.raises(ValueError) as caught:
        get_search_space({"x": {"low": 0, "high": 1}})
    assert str(caught.value) == "The information of parameter 'x' to get search space for grid search is not proper."
    assert isinstance(caught.value.__cause__, KeyError)
    with pytest.raises(TypeError, match=r"Argument 'parameters' has incorrect type \(expected dict, got NoneType\)"):
        get_search_space(None)


# ---- constructor -----------------------------------------------------------------

GRID = {"x": {"low": 0, "high": 1, "interval": 0.5}}


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (("RandomSearch", (1,)), {}, TypeError, "Argument 'directions' has incorrect type (expected list, got tuple)"),
        (
            ("RandomSearch", [1]),
            {"halt_guard_rounds": True},
            TypeError,
            "Argument 'halt_guard_rounds' has incorrect type (expected int, got bool)",
        ),
        (
            ("RandomSearch", [1]),
            {"parameters": []},
            TypeError,
            "Argument 'parameters' has incorrect type (expected dict, got list)",
        ),
        (("randomsearch", [1]), {}, ValueError, "Invalid input: optimization method 'randomsearch'"),
        (("GridSearch", []), {}, ValueError, "In GridSearch , 'parameters' must not be NoneType."),
        (("RandomSearch", []), {}, ValueError, "Invalid input: no optimization directions"),
        (
            ("GridSearch", [1]),
            {"parameters": {}},
            ValueError,
            "In GridSearch, 'parameters' must describe at least one parameter.",
        ),
        (
            ("GridSearch", [1]),
            {"parameters": {**GRID, "y": {"low": 1, "high": 1, "interval": 1}}},
            ValueError,
            "In GridSearch, the grid of parameter 'y' is empty: 'low' must lie before 'high' in the direction of 'interval'.",
        ),
        (
            ("GridSearch", [1]),
            {"parameters": {"x": {"low": 0, "high": 1, "interval": 0}}},
            ValueError,
            "The grid of parameter 'x' needs a non-zero 'interval'.",
        ),
        # a text is true: "minimize" would silently maximise
        (
            ("RandomSearch", ["minimize"]),
            {},
            TypeError,
            "Argument 'directions' must hold truth values (True to maximize, False to minimize), got 'minimize' (str) at index 0",
        ),
        (
            ("RandomSearch", [True, 2]),
            {},
            TypeError,
            "Argument 'directions' must hold truth values (True to maximize, False to minimize), got 2 (int) at index 1",
        ),
        (
            ("RandomSearch", [None]),
            {},
            TypeError,
            "Argument 'directions' must hold truth values (True to maximize, False to minimize), got None (NoneType) at index 0",
        ),
        (("RandomSearch", [1]), {"halt_guard_rounds": 0}, ValueError, "'halt_guard_rounds' must be at least 1, got 0"),
        (("RandomSearch",), {}, TypeError, "__init__() takes at least 3 positional arguments (2 given)"),
        (
            ("RandomSearch", [1], None, None, None, None),
            {},
            TypeError,
            "__init__() takes at most 6 positional arguments (7 given)",
        ),
    ],
)
def test_constructor_refusals(args, kwargs, error, message):
    with pytest.raises(error) as caught:
        TavrinHPOptimizer(*args, **kwargs)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "method, directions, rounds, sampler, names, guard",
    [
        ("RandomSearch", [1], None, optuna.samplers.RandomSampler, ["maximize"], None),
        ("TPESearch", [0, 1], 3, optuna.samplers.TPESampler, ["minimize", "maximize"], None),
        ("GridSearch", [False], 3, optuna.samplers.GridSampler, ["minimize"], "minimize"),
        ("RandomSearch", [True], 1, optuna.samplers.RandomSampler, ["maximize"], "maximize"),
        # with two or more objectives a patience is ignored, whatever it is
        ("TPESearch", [0, 1], 0, optuna.samplers.TPESampler, ["minimize", "maximize"], None),
        ("RandomSearch", [1, 0, 1], -1, optuna.samplers.RandomSampler, ["maximize", "minimize", "maximize"], None),
    ],
)
def test_constructor(method, directions, rounds, sampler, names, guard):
    optimizer = TavrinHPOptimizer(method, directions, GRID, rounds)
    assert isinstance(optimizer._sampler, sampler)
    assert optimizer._directions == names
    assert (optimizer.best_params, optimizer.best_values, optimizer.best_trials, optimizer.optimization_log) == (
        [],
        [],
        {},
        [],
    )
    halt_guard = optimizer._halt_guard_callback
    if guard is None:
        assert halt_guard is None
    else:
        assert isinstance(halt_guard, TavrinHPOHaltGuardCallback)
        assert (halt_guard._halt_guard_rounds, halt_guard._score) == (
            rounds,
            math.inf if guard == "minimize" else -math.inf,
        )


def test_optimize_before_create_study():
    with pytest.raises(AttributeError):
        TavrinHPOptimizer("RandomSearch", [1]).optimize(scripted(1.0), 1, [])


# ---- optimisation runs -------------------------------------------------------------


def run(method, directions, objective, n_trials, url=None, parameters=None, rounds=None, timeout=30):
    optimizer = TavrinHPOptimizer(method, directions, parameters, rounds, url and TavrinFlowHook(url, timeout=timeout))
    optimizer.create_study()
    optimizer.optimize(objective, n_trials, ["first", "second", "third"][: len(directions)])
    return optimizer


def completion(reports):
    (done,) = [r for r in reports if r["procedure"] == "hpo_completed"]
    assert (done["status"], done["msg"], done["failed"]) == ("successful", "", None)
    return done["successful"]


def quadratic(trial):
    x = trial.suggest_float("x", -2.0, 2.0)
    y = trial.suggest_float("y", -2.0, 2.0)
    return (x - 1) ** 2 + 0.1 * y


def test_random_search_single_objective(report_server):
    optimizer = run("RandomSearch", [False], quadratic, 12, report_server.url(), rounds=100)
    reports = report_server.reports()
    assert [r["procedure"] for r in reports] == ["hpo_trial_executed"] * 12 + ["hpo_completed"]
    study = optimizer._study
    (best,) = study.best_trials
    assert optimizer.best_params == [best.params] and optimizer.best_values == [best.values]
    assert optimizer.best_trials == {best.number: {"parameters": best.params, "values": best.values}}
    assert optimizer.optimization_log == [{"parameters": t.params, "values": t.values} for t in study.trials]
    payload = completion(reports)
    assert payload["best_trials"] == {str(best.number): {"parameters": best.params, "values": best.values}}
    assert payload["pareto_front_plot"] is None
    (importance,) = payload["parameter_importance"]
    assert set(importance) == {"x", "y"}
    # copies of the results, but the log itself
    assert optimizer.best_params is not optimizer.best_params
    optimizer.best_params.append("changed")
    optimizer.best_trials.clear()
    assert len(optimizer.best_params) == 1 and len(optimizer.best_trials) == 1
    assert optimizer.optimization_log is optimizer.optimization_log


def test_tpe_search_two_objectives(report_server):
    def objective(trial):
        x = trial.suggest_float("x", 0.0, 1.0)
        return x, (1 - x) ** 2 + trial.suggest_float("y", 0.0, 0.1)

    optimizer = run("TPESearch", [0, 0], objective, 15, report_server.url(), rounds=1)
    payload = completion(report_server.reports())
    front = optimizer._study.best_trials
    assert optimizer.best_values == [t.values for t in front]
    assert payload["pareto_front_plot"]["layout"]["xaxis"]["title"]["text"] == "first"
    assert len(payload["parameter_importance"]) == 2
    # a patience with two objectives builds no early stopping: every trial runs
    assert len(optimizer.optimization_log) == 15


def test_grid_search(report_server):
    grid = {"x": {"low": 1, "high": 1.3, "interval": 0.1}, "y": {"low": 1, "high": 3, "interval": 1}}
    optimizer = run("GridSearch", [1], quadratic, 10, report_server.url(), parameters=grid)
    tried = sorted((e["parameters"]["x"], e["parameters"]["y"]) for e in optimizer.optimization_log)
    assert tried == [(1.0, 1.0), (1.0, 2.0), (1.1, 1.0), (1.1, 2.0), (1.2, 1.0), (1.2, 2.0)]
    assert completion(report_server.reports())["best_trials"]


def test_early_stop_ends_the_run_with_a_completion_report(report_server):
    optimizer = run(
        "RandomSearch", [0], lambda trial: trial.suggest_float("x", 0, 1) * 0 + 1.0, 20, report_server.url(), rounds=2
    )
    procedures = [r["procedure"] for r in report_server.reports()]
    assert procedures == ["hpo_trial_executed"] * 3 + ["hpo_early_stopped", "hpo_completed"]
    assert len(optimizer.optimization_log) == 3


@pytest.mark.parametrize("outcomes", [(0.5,), (2.0, 2.0, 2.0), (NAN, 1.0)])
def test_completion_report_without_importances(report_server, outcomes):
    # one complete trial, a constant objective: optuna cannot rank the parameters
    run("RandomSearch", [0], scripted(*outcomes), len(outcomes), report_server.url())
    assert completion(report_server.reports())["parameter_importance"] == [{}]


@pytest.mark.parametrize(
    "directions, outcomes",
    [
        ([0], (NAN, NAN)),
        ([0], (None, None)),
        ([0], ((1.0, 2.0),)),
        ([0], ("prune", NAN)),
        ([0, 1], ((NAN, 1.0), (1.0,), None)),
    ],
)
def test_a_study_in_which_no_trial_completed_is_not_reported_successful(report_server, directions, outcomes):
    names = ["first", "second"][: len(directions)]
    optimizer = run("RandomSearch", directions, scripted(*outcomes), len(outcomes), report_server.url())
    (done,) = report_server.reports()[len(outcomes) :]
    assert (done["procedure"], done["status"]) == ("hpo_completed", "failed")
    assert done["msg"] == "Optimization failed because no trial completed"
    payload = done["successful"]
    assert (payload["best_trials"], optimizer.best_trials) == ({}, {})
    assert payload["parameter_importance"] == [{}] * len(directions)
    # once a trial of the study completes, the study is a success again
    optimizer.optimize(scripted((0.5,) * len(directions)), 1, names)
    assert completion(report_server.reports()[len(outcomes) + 1 :])["best_trials"]


def test_diverged_or_failed_trials_do_not_poison_the_study(report_server):
    optimizer = TavrinHPOptimizer("RandomSearch", [0], flow_hook=TavrinFlowHook(report_server.url()))
    optimizer.create_study()
    optimizer.optimize(scripted(1.0, math.inf, 2.0), 3, [])
    # the per-trial callback stopped the run and reported; the optimiser reports nothing more
    assert [r["procedure"] for r in report_server.reports()] == ["hpo_trial_executed", "hpo_error"]
    assert optimizer.optimization_log == []
    # an objective that raises fails its trial and the call, as optuna does
    with pytest.raises(RuntimeError, match="objective failed"):
        optimizer.optimize(scripted("fail"), 1, [])
    optimizer.optimize(scripted(NAN, 0.5, 0.25), 3, [])
    assert completion(report_server.reports()[2:])["best_trials"] == {
        "5": {"parameters": optimizer.best_params[0], "values": [0.25]}
    }
    log = optimizer.optimization_log
    assert [entry["values"] for entry in log] == [[1.0], [math.inf], None, None, [0.5], [0.25]]


@pytest.mark.parametrize("server", ["slow", "redirect", "down"])
def test_study_completes_whatever_the_server_does(make_server, server):
    target = {
        "slow": lambda: make_server(delay=5).url(),
        "redirect": lambda: make_server(redirect_to=make_server().url()).url(),
        "down": down_url,
    }[server]()
    optimizer = run("RandomSearch", [0], quadratic, 2, target, rounds=5, timeout=1)
    assert len(optimizer.optimization_log) == 2
    assert optimizer.best_trials


def test_connector_of_another_kind_gets_the_completion_record_only():
    received = []
    optimizer = TavrinHPOptimizer("RandomSearch", [1], flow_hook=received.append)
    optimizer.create_study()
    optimizer.optimize(quadratic, 3, [])
    (record,) = received
    assert record.procedure.value == "hpo_completed"
    assert list(record.successful) == ["best_trials", "pareto_front_plot", "parameter_importance"]


def test_early_stop_counts_trials_that_keep_failing(report_server):
    # 1.0, then NaN from every later trial: three rounds without improvement stop the run
    optimizer = run("RandomSearch", [0], scripted(1.0, *[NAN] * 19), 20, report_server.url(), rounds=3)
    assert [entry["values"] for entry in optimizer.optimization_log] == [[1.0], None, None, None]
    procedures = [r["procedure"] for r in report_server.reports()]
    assert procedures == ["hpo_trial_executed"] * 4 + ["hpo_early_stopped", "hpo_completed"]


# ---- objects of the wrong type where the optimiser reads by index ----------------------------------------------

# A study whose get_trials answers a tuple: read as a list it would be read out of bounds.
TUPLE_TRIALS = """
import optuna
from tavrin_core.parameters_optimizer.optimizers import TavrinHPOptimizer

optimizer = TavrinHPOptimizer("RandomSearch", [0])
optimizer.create_study()
study = optimizer._study
study.get_trials = lambda **kwargs: tuple(optuna.Study.get_trials(study, **kwargs))
try:
    optimizer.optimize(lambda trial: trial.suggest_float("x", 0, 1), 3, [])
except TypeError as exc:
    print("TypeError:", exc)
"""


def test_trials_that_are_not_a_list_are_refused(run_python):
    assert run_python(TUPLE_TRIALS).decode() == "TypeError: Expected list, got tuple\n"


@pytest.mark.parametrize("directions", [("minimize",), "minimize", None])
def test_replaced_directions_are_refused(directions):
    optimizer = TavrinHPOptimizer("RandomSearch", [0])
    optimizer.create_study()
    optimizer._directions = directions
    with pytest.raises(TypeError) as caught:
        optimizer.optimize(scripted(1.0, 2.0), 2, [])
    assert str(caught.value) == f"Expected list, got {type(directions).__name__}"


@pytest.mark.parametrize(
    "space, message",
    [
        (None, "Expected dict, got NoneType"),
        ([("x", [0.0, 0.5])], "Expected dict, got list"),
        ((("x", [0.0]),), "Expected dict, got tuple"),
        ({"x": 0.5}, "object of type 'float' has no len()"),
    ],
)
def test_a_replaced_search_space_function_is_checked(monkeypatch, space, message):
    monkeypatch.setattr(tuning_driver, "get_search_space", lambda parameters: space)
    with pytest.raises(TypeError) as caught:
        TavrinHPOptimizer("GridSearch", [0], GRID)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "name, stored, message",
    [
        ("best_params", ({"x": 1.0},), "Expected list, got tuple"),
        ("best_values", ([1.0],), "Expected list, got tuple"),
        ("best_trials", [(0, {})], "Expected dict, got list"),
        ("best_trials", {"a"}, "Expected dict, got set"),
        ("optimization_log", (), "Expected list, got tuple"),
    ],
)
def test_result_properties_check_the_stored_type(name, stored, message):
    optimizer = TavrinHPOptimizer("RandomSearch", [0])
    setattr(optimizer, "_" + name, stored)
    with pytest.raises(TypeError) as caught:
        getattr(optimizer, name)
    assert str(caught.value) == message
    setattr(optimizer, "_" + name, None)  # none passes
    assert getattr(optimizer, name) is None
