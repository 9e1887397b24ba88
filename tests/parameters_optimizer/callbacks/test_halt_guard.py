import math
import operator

import pytest
from hpo_studies import study_of

from tavrin_core.callbacks import TavrinFlowHook
from tavrin_core.parameters_optimizer.callbacks import TavrinHPOHaltGuardCallback

STOPPED = {
    "procedure": "hpo_early_stopped",
    "status": "successful",
    "msg": "The optimizing iteration was early stopped",
    "successful": None,
    "failed": None,
}


def test_stops_after_patience_without_improvement(report_server):
    guard = TavrinHPOHaltGuardCallback(TavrinFlowHook(report_server.url()), 3, "minimize")
    # best values 5, 5, 4, 4, 4, 4: the sixth trial is the third without improvement
    study = study_of(5.0, 5.0, 4.0, 4.0, 4.0, 4.0, 4.0, 4.0, callbacks=[guard])
    assert len(study.trials) == 6
    assert report_server.reports() == [STOPPED]
    assert (guard._iter, guard._score) == (3, 4.0)
    # a later trial without improvement stops and reports again
    study.optimize(lambda trial: 4.0, n_trials=3, callbacks=[guard])
    assert (len(study.trials), guard._iter) == (7, 4)
    assert report_server.reports() == [STOPPED, STOPPED]


@pytest.mark.parametrize("flow_hook", [None, print])
def test_maximising_without_a_connector(flow_hook, capsys):
    guard = TavrinHPOHaltGuardCallback(flow_hook=flow_hook, halt_guard_rounds=1, direction="maximize")
    study = study_of(1.0, 1.0, 2.0, directions=("maximize",), callbacks=[guard])
    assert len(study.trials) == 2
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "direction, compare, score",
    [
        ("minimize", operator.lt, math.inf),
        ("Minimize", operator.lt, math.inf),
        ("MINIMIZE", operator.lt, math.inf),
        ("maximize", operator.gt, -math.inf),
        ("", operator.gt, -math.inf),
        ("minimise", operator.gt, -math.inf),
    ],
)
def test_direction_text(direction, compare, score):
    guard = TavrinHPOHaltGuardCallback(None, 2, direction)
    assert (guard._operator, guard._score, guard._iter) == (compare, score, 0)


@pytest.mark.parametrize(
    "rounds, direction, error, message",
    [
        (True, "minimize", TypeError, "Argument 'halt_guard_rounds' has incorrect type (expected int, got bool)"),
        (3.0, "minimize", TypeError, "Argument 'halt_guard_rounds' has incorrect type (expected int, got float)"),
        (None, 1, TypeError, "Argument 'halt_guard_rounds' has incorrect type (expected int, got NoneType)"),
        (3, None, TypeError, "Argument 'direction' has incorrect type (expected str, got NoneType)"),
        (0, "minimize", ValueError, "'halt_guard_rounds' must be at least 1, got 0"),
        (-2, "minimize", ValueError, "'halt_guard_rounds' must be at least 1, got -2"),
    ],
)
def test_refused_arguments(rounds, direction, error, message):
    with pytest.raises(error) as caught:
        TavrinHPOHaltGuardCallback(None, rounds, direction)
    assert str(caught.value) == message


def test_each_study_has_its_own_count():
    guard = TavrinHPOHaltGuardCallback(None, 2, "minimize")
    first = study_of(5.0, 5.0, callbacks=[guard])
    assert len(first.trials) == 2
    # a new study is not measured against the first one's best value 5.0
    second = study_of(9.0, 9.0, callbacks=[guard])
    assert len(second.trials) == 2
    assert (guard._iter, guard._score) == (1, 9.0)
    # the same study again keeps its count: one more trial without improvement stops it
    second.optimize(lambda trial: 9.0, n_trials=5, callbacks=[guard])
    assert len(second.trials) == 3


NAN = math.nan


@pytest.mark.parametrize(
    "direction, patience, outcomes, ran",
    [
        # before the first complete trial there is no best value: failed, NaN and pruned trials are skipped
        ("minimize", 1, (NAN, "prune", "fail", 5.0, 4.0), 5),
        # afterwards each one is a round without improvement, like an equal value
        ("minimize", 1, (NAN, "prune", "fail", 5.0, NAN, 4.0), 5),
        ("minimize", 3, (1.0,) + (NAN,) * 19, 4),
        ("minimize", 2, (5.0, "fail", 4.0, "prune", "fail", 3.0), 5),
        ("maximize", 2, (5.0, NAN, 6.0, "prune", 6.0, 7.0), 5),
    ],
)
def test_trials_that_do_not_complete(direction, patience, outcomes, ran):
    guard = TavrinHPOHaltGuardCallback(None, patience, direction)
    study = study_of(*outcomes, directions=(direction,), callbacks=[guard])
    assert len(study.trials) == ran
