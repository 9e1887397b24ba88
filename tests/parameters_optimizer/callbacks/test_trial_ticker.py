import math
import time

import optuna
import pytest
from hpo_studies import scripted, study_of

from tavrin_core.callbacks import TavrinFlowHook
from tavrin_core.parameters_optimizer.callbacks import TavrinHPOHaltGuardCallback, TavrinHPOTrialTickerCallback

INF = math.inf


def executed(trial):
    return {
        "procedure": "hpo_trial_executed",
        "status": "successful",
        "msg": "",
        "successful": {"trials": trial.number, "parameters": trial.params, "values": trial.values},
        "failed": None,
    }


DIVERGED = {
    "procedure": "hpo_error",
    "status": "failed",
    "msg": "Optimization failed because the target value diverged",
    "successful": None,
    "failed": None,
}


def test_every_trial_is_reported_and_logged(report_server):
    ticker = TavrinHPOTrialTickerCallback(TavrinFlowHook(report_server.url()))
    live_log = ticker._live_log
    study = study_of((0.3, 1.0), (0.1, 2.0), directions=("minimize", "maximize"), callbacks=[ticker])
    assert report_server.reports() == [executed(t) for t in study.trials]
    last = study.trials[-1]
    assert ticker._live_log is live_log
    assert live_log == {"trials": 1, "parameters": last.params, "values": last.values}


@pytest.mark.parametrize(
    "directions, outcomes",
    [
        (("minimize",), (0.3, INF, 0.2)),
        (("minimize",), (0.3, -INF, 0.2)),
        (("minimize", "minimize"), ((0.3, 0.1), (0.5, INF), (0.2, 0.2))),
        (("minimize", "minimize"), ((0.3, 0.1), (-INF, INF), (0.2, 0.2))),
    ],
)
def test_divergence_stops_the_study_and_reports_a_failure(report_server, directions, outcomes):
    ticker = TavrinHPOTrialTickerCallback(flow_hook=TavrinFlowHook(report_server.url()))
    study = study_of(*outcomes, directions=directions, callbacks=[ticker])
    assert len(study.trials) == 2
    assert report_server.reports() == [executed(study.trials[0]), DIVERGED]
    assert ticker._live_log["trials"] == 0


@pytest.mark.parametrize("outcome, state", [(math.nan, "FAIL"), ("fail", "FAIL"), ("prune", "PRUNED")])
def test_trial_without_values_is_reported_and_skipped(report_server, outcome, state):
    ticker = TavrinHPOTrialTickerCallback(TavrinFlowHook(report_server.url()))
    study = study_of(0.2, outcome, 0.4, callbacks=[ticker])
    first, skipped, last = study.trials
    assert report_server.reports() == [
        executed(first),
        {
            "procedure": "hpo_trial_executed",
            "status": "failed",
            "msg": f"Trial 1 did not complete: {state}",
            "successful": None,
            "failed": {"trials": 1, "parameters": skipped.params, "state": state},
        },
        executed(last),
    ]
    assert ticker._live_log["trials"] == 2


def test_enqueued_trials_are_reported_as_themselves(report_server):
    ticker = TavrinHPOTrialTickerCallback(TavrinFlowHook(report_server.url()))
    study = optuna.create_study()
    study.enqueue_trial({"x": 0.5})
    study.enqueue_trial({"x": 0.25})
    study.optimize(scripted(0.3, 0.2, 0.1), n_trials=3, callbacks=[ticker])
    assert [t.params["x"] for t in study.trials[:2]] == [0.5, 0.25]
    assert report_server.reports() == [executed(t) for t in study.trials]


STOPPED = {
    "procedure": "hpo_early_stopped",
    "status": "successful",
    "msg": "The optimizing iteration was early stopped",
    "successful": None,
    "failed": None,
}


@pytest.mark.parametrize("stop", ["early", "diverged"])
def test_trials_in_threads_are_each_reported_once_and_the_stop_once(report_server, stop):
    # Four trials at a time: the study is stopped while others still run, and they finish and
    # are reported after the stop. How many trials run depends on the threads; the reports do not.
    def objective(trial):
        trial.suggest_float("x", 0.0, 1.0)
        time.sleep(0.01)
        return INF if stop == "diverged" and trial.number == 5 else 1.0

    hook = TavrinFlowHook(report_server.url())
    callbacks = [TavrinHPOTrialTickerCallback(hook)]
    if stop == "early":
        callbacks.append(TavrinHPOHaltGuardCallback(hook, 3, "minimize"))
    study = optuna.create_study()
    study.optimize(objective, n_trials=60, n_jobs=4, callbacks=callbacks)

    reports = report_server.reports()
    about = {}
    for report in reports:
        if report["procedure"] == "hpo_trial_executed":
            number = report["successful"]["trials"]
            assert number not in about
            about[number] = report
    stops = [r for r in reports if r["procedure"] != "hpo_trial_executed"]
    if stop == "early":
        assert stops == [STOPPED]
        assert about == {t.number: executed(t) for t in study.trials}
    else:
        assert stops == [DIVERGED]
        assert about == {t.number: executed(t) for t in study.trials if t.number != 5}
    assert len(study.trials) < 60


def test_a_divergence_is_not_reported_as_an_early_stop_too(report_server):
    hook = TavrinFlowHook(report_server.url())
    callbacks = [TavrinHPOTrialTickerCallback(hook), TavrinHPOHaltGuardCallback(hook, 1, "minimize")]
    study = study_of(1.0, INF, 0.5, callbacks=callbacks)
    assert report_server.reports() == [executed(study.trials[0]), DIVERGED]


def test_without_a_connector_nothing_is_posted_but_divergence_stops():
    calls = []
    for flow_hook in (None, calls.append):
        study = study_of(0.1, INF, 0.2, callbacks=[TavrinHPOTrialTickerCallback(flow_hook)])
        assert len(study.trials) == 2
    assert calls == []


def test_connector_is_required():
    with pytest.raises(TypeError) as caught:
        TavrinHPOTrialTickerCallback()
    assert str(caught.value) == "__init__() takes exactly 2 positional arguments (1 given)"
