"""Hyper-parameter optimisation of pipelines over optuna studies."""
