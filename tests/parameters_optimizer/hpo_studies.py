"""Objectives that play a script of outcomes, for real optuna studies."""

import optuna


def scripted(*outcomes):
    """Each trial suggests x and then takes the next outcome: a number or a
    tuple of numbers is returned, "prune" reports 1.0 and prunes (the trial
    keeps that value but does not complete), "fail" raises RuntimeError (run
    the study with catch=(RuntimeError,))."""
    queue = list(outcomes)

    def objective(trial):
        trial.suggest_float("x", 0.0, 1.0)
        outcome = queue.pop(0)
        if outcome == "prune":
            trial.report(1.0, 0)
            raise optuna.TrialPruned()
        if outcome == "fail":
            raise RuntimeError("objective failed")
        return outcome

    return objective


def study_of(*outcomes, directions=("minimize",), callbacks=(), n_trials=None):
    """A new in-memory study run on the scripted outcomes with the callbacks."""
    study = optuna.create_study(directions=list(directions))
    study.optimize(
        scripted(*outcomes),
        n_trials=len(outcomes) if n_trials is None else n_trials,
        callbacks=list(callbacks),
        catch=(RuntimeError,),
    )
    return study
