"""Hyper-parameter optimisation of pipelines over optuna studies."""

import warnings

# optuna imports tqdm's automatic progress bar, which in a notebook kernel
# without ipywidgets warns "IProgress not found" as it is imported. The
# optimiser shows no progress bar, so that warning is about nothing it does;
# it is left out of this one import only.
with warnings.catch_warnings():
    warnings.filterwarnings("ignore", message="IProgress not found")
    import optuna

del optuna, warnings
