import optuna
import pytest
from hpo_studies import study_of

from tavrin_core.parameters_optimizer.callbacks import ITavrinHPOCallback


class Counting(ITavrinHPOCallback):
    def __call__(self, study, trial):
        self.seen = super().__call__(study, trial), trial.number


def test_interface_is_abstract():
    class Incomplete(ITavrinHPOCallback):
        pass

    for cls in (ITavrinHPOCallback, Incomplete):
        with pytest.raises(TypeError, match="abstract"):
            cls()


@pytest.mark.parametrize("flow_hook", [None, print, 5])
def test_connector_is_stored_unchecked(flow_hook):
    callback = Counting() if flow_hook is None else Counting(flow_hook)
    assert callback._flow_hook is flow_hook


def test_base_call_does_nothing():
    callback = Counting(flow_hook=None)
    study = study_of(0.5, callbacks=[callback])
    assert callback.seen == (None, 0)
    assert [t.state for t in study.trials] == [optuna.trial.TrialState.COMPLETE]
