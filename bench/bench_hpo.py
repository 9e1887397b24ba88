"""What the optimiser and its progress reports cost on top of a bare optuna study.

Prints, measured in this one run, for random and TPE search:
- 500 trials of a trivial objective through TavrinHPOptimizer, with the
  per-trial and early-stopping callbacks posting to a loopback server (a
  patience that never ends the run) and the completion report / a bare optuna
  study with the same sampler and no callbacks;
- where the optimiser's time goes: the HTTP posts, optuna's parameter
  importances, and the rest (trials, callbacks, result lists).

The report server runs in its own process, so that it does not share this
process's interpreter lock.
"""

import statistics
import subprocess
import sys
import time

import optuna
import requests
from timing import samples

from tavrin_core.callbacks import TavrinFlowHook
from tavrin_core.parameters_optimizer.optimizers import tuning_driver

TRIALS = 500
ROUNDS = 3

SERVER = """
import http.server

class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
"""

SAMPLERS = {"RandomSearch": optuna.samplers.RandomSampler, "TPESearch": optuna.samplers.TPESampler}


def objective(trial):
    x = trial.suggest_float("x", -1.0, 1.0)
    return x * x


class Stopwatch:
    """Wraps a function and adds up the time spent in it."""

    def __init__(self, fn):
        self.fn, self.seconds, self.calls = fn, 0.0, 0

    def __call__(self, *args, **kwargs):
        started = time.perf_counter()
        try:
            return self.fn(*args, **kwargs)
        finally:
            self.seconds += time.perf_counter() - started
            self.calls += 1


def bare(method):
    study = optuna.create_study(sampler=SAMPLERS[method](), directions=["minimize"])
    study.optimize(objective, n_trials=TRIALS)


def with_reports(method, url):
    optimizer = tuning_driver.TavrinHPOptimizer(method, [False], None, 10 * TRIALS, TavrinFlowHook(url))
    optimizer.create_study()
    optimizer.optimize(objective, TRIALS, ["value"])
    assert len(optimizer.optimization_log) == TRIALS


def main():
    optuna.logging.disable_default_handler()
    server = subprocess.Popen([sys.executable, "-c", SERVER], stdout=subprocess.PIPE, text=True)
    try:
        url = f"http://127.0.0.1:{int(server.stdout.readline())}/api/hpo"
        for _ in range(20):
            requests.post(url, data=b"{}", timeout=10)
        for method in SAMPLERS:
            bare(method)  # warm up
            base = statistics.median(samples(lambda: bare(method), ROUNDS))
            posts = Stopwatch(requests.post)
            importances = Stopwatch(tuning_driver.get_param_importances)
            requests.post, tuning_driver.get_param_importances = posts, importances
            try:
                full = statistics.median(samples(lambda: with_reports(method, url), ROUNDS))
            finally:
                requests.post, tuning_driver.get_param_importances = posts.fn, importances.fn
            post_s, importance_s = posts.seconds / ROUNDS, importances.seconds / ROUNDS
            rest = full - post_s - importance_s
            print(
                f"{method}, {TRIALS} trials: optimiser with reports / bare study: {full / base:.1f}x "
                f"({full:.2f} s vs {base:.2f} s)\n"
                f"  posts: {post_s:.2f} s ({posts.calls // ROUNDS} reports, {post_s / (posts.calls / ROUNDS) * 1e3:.2f} ms each)\n"
                f"  parameter importances: {importance_s:.2f} s\n"
                f"  trials, callbacks and results: {rest:.2f} s ({rest / base:.2f}x the bare study)"
            )
    finally:
        server.kill()
        server.wait(timeout=10)


if __name__ == "__main__":
    main()
