"""The README's code blocks, run as a notebook user runs them: in order, each as one cell of one real kernel
(jupyter_client), with every IOPub message of the cell read.

A block that needs outside services says so in the comment before it, `<!-- readme-test: needs NAME ... -->`,
naming the environment variables it reads; this test provides each of them (a loopback Redis with a remote
worker, a loopback report server) in the kernel's environment, and fails on a name it does not know. A block
that must not run would say `<!-- readme-test: skip: why -->`."""

import ast
import importlib.util
import os
import queue
import re
import time
from contextlib import ExitStack
from pathlib import Path

import psutil
import pytest
from kernels import run_cell, started_kernel

TESTS = Path(__file__).resolve().parent
README = TESTS.parent / "README.md"

BLOCK = re.compile(r"(?:<!-- readme-test: (?P<marker>[^\n]*?) -->\n)?```python\n(?P<code>.*?)```", re.S)
ENVIRON = re.compile(r"""os\.environ(?:\.get\(|\[)["'](\w+)["']""")
COOKIE = "_xsrf=readme-xsrf-token; session=readme-session"
AREA = "12.566370614359172"


def blocks():
    """(code, names it needs, skip reason or None) of every python block, in the README's order."""
    found = []
    for match in BLOCK.finditer(README.read_text(encoding="utf-8")):
        marker, needs, skip = (match["marker"] or "").strip(), [], None
        if marker.startswith("needs "):
            needs = marker.split()[1:]
        elif marker.startswith("skip:"):
            skip = marker[len("skip:") :].strip()
        else:
            assert not marker, f"unknown readme-test marker: {marker!r}"
        found.append((match["code"], needs, skip))
    return found


def anchor(heading):
    """The link target a Markdown renderer (GitHub's) gives a heading: lower case, punctuation dropped, spaces as
    hyphens; a repeated heading gets -1, -2, ..."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def test_the_contents_list_links_to_headings():
    text = README.read_text(encoding="utf-8")
    outside_code = re.sub(r"```.*?```", "", text, flags=re.S)
    targets, seen = set(), {}
    for heading in re.findall(r"^#{2,} (.+)$", outside_code, flags=re.M):
        slug = anchor(heading)
        targets.add(slug if slug not in seen else f"{slug}-{seen[slug]}")
        seen[slug] = seen.get(slug, 0) + 1
    links = re.findall(r"\]\(#([^)]+)\)", text)
    assert links, "the README has no contents list"
    assert sorted(set(links) - targets) == []


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Services:
    """What the blocks' variables name, started on first need and stopped at the end."""

    def __init__(self, stack, workdir):
        self.stack, self.workdir = stack, workdir
        self.env, self.report_server = {}, None

    def provide(self, name):
        if name in self.env:
            return
        if name in ("MY_BACKEND_URL", "MY_BROKER_URL"):
            services = load(
                "readme_loopback_services", TESTS / "executors" / "remote_executor" / "loopback_services.py"
            )
            for folder in ("redis", "worker"):
                (self.workdir / folder).mkdir()
            try:
                redis = self.stack.enter_context(services.redis_server(self.workdir / "redis"))
                broker, backend = redis.url(0), redis.url(1)
                worker = services.celery_worker(self.workdir / "worker", broker, backend, hostname="readme@localhost")
                self.stack.enter_context(worker)
            except services.ServiceStartError as exc:
                pytest.fail(str(exc))
            self.env.update(MY_BROKER_URL=broker, MY_BACKEND_URL=backend)
        elif name in ("MY_HPO_ENDPOINT", "MY_JUPYTER_COOKIE"):
            reports = load("readme_report_server", TESTS / "callbacks" / "report_server.py")
            self.report_server = self.stack.enter_context(reports.ReportServer())
            self.env.update(MY_HPO_ENDPOINT=self.report_server.url("/tavrin/hpo"), MY_JUPYTER_COOKIE=COOKIE)
        else:
            pytest.fail(f"a README block needs {name}, which this test does not provide")


def late_messages(kc, msg_id, seconds=1.0):
    """Messages of request msg_id that come after its idle status, within `seconds`."""
    late, deadline = [], time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        try:
            msg = kc.get_iopub_msg(timeout=left)
        except queue.Empty:
            break
        if msg["parent_header"].get("msg_id") == msg_id and msg["msg_type"] != "status":
            late.append(msg)
    return late


def shown(outputs):
    """Everything the notebook would show of the cell, as text."""
    texts = []
    for msg in outputs:
        content = msg["content"]
        if msg["msg_type"] == "stream":
            texts.append(content["text"])
        elif msg["msg_type"] in ("display_data", "execute_result"):
            texts.extend(str(value) for value in content["data"].values())
        elif msg["msg_type"] == "error":
            texts.append("\n".join(content["traceback"]))
    return "".join(texts)


def hpo_reports(services):
    server = services.report_server
    reports = server.reports()
    procedures = [report["procedure"] for report in reports]
    trial_values = [r["successful"]["values"] for r in reports if r["procedure"] == "hpo_trial_executed"]
    xsrf = {value for index in range(len(server.requests)) for value in server.header(index, "X-XSRFToken")}
    return procedures, trial_values, xsrf


def last_value(text):
    """The block's last expression, read back from what the notebook shows of it."""
    lines = text.splitlines()
    # The pretty printer may spread a long value over several lines: try the longest tail that reads.
    for start in range(len(lines)):
        try:
            return ast.literal_eval("\n".join(lines[start:]))
        except (ValueError, SyntaxError):
            continue
    return None


def early_stopped_study(text, services):
    """What the early-stopping study guarantees, whatever its sampler drew: an early stop and a completion
    report, fewer trials than asked for, the best value the smallest one reported, the login sent along."""
    shown_value = last_value(text)
    if not (isinstance(shown_value, tuple) and len(shown_value) == 3):
        return False
    best_params, best_values, trials = shown_value
    procedures, trial_values, xsrf = hpo_reports(services)
    return (
        "hpo_early_stopped" in procedures
        and procedures[-1] == "hpo_completed"
        and 0 < trials < 200
        and len(best_params) == len(best_values) >= 1
        and bool(trial_values)
        and all(values == min(trial_values) for values in best_values)
        and xsrf == {"readme-xsrf-token"}
    )


# What each block (found by a line of its code) shows when it worked. A block's own checks come on top of
# those every block passes (no error, no stderr, no warning).
EXPECTED = {
    # the installation check: the kernel's Python, where the package is imported from, kfp's version
    "kfp.__version__": lambda text, services: (
        "tavrin_core" in text and re.search(r" \d+\.\d+\.\d+\s*$", text) is not None
    ),
    # in the shell, from the worker through the relay, and as the remote run's captured item
    "runner.ping()": lambda text, services: text.count(f"area: {AREA}") == 3,
    "child.status, child.last_output": lambda text, services: "SUCCESSFUL" in text and AREA in text,
    "restored.spill_state, restored.last_output": lambda text, services: "CACHED" in text and AREA in text,
    "broken.status": lambda text, services: "FAILED" in text and "ZeroDivisionError" not in text,
    "broken.show_exception_msg()": lambda text, services: "ZeroDivisionError" in text,
    "halt_guard_rounds=10": early_stopped_study,
    '"GridSearch"': lambda text, services: "[{'x': 2}]" in text,
    "ScriptBlueprint().render": lambda text, services: f"area: {AREA}" in text,
    "local.init(": lambda text, services: "finished with status" in text and "SUCCESS" in text,
}


def kernel_children(pid):
    """The processes of the kernel's process group that it started: what ipykernel's shutdown waits for (sending
    SIGTERM for about 15 s, then SIGKILL for as long) before the kernel exits."""
    group = os.getpgid(pid)
    children = []
    for child in psutil.Process(pid).children(recursive=True):
        try:
            if os.getpgid(child.pid) == group:
                children.append(" ".join(child.cmdline()) or str(child))
        except (OSError, psutil.Error):
            pass  # gone meanwhile
    return children


def shut_down_as_a_front_end_does(km, home):
    """Shut the kernel down through jupyter_client, as a front end does; it must exit by itself, its components'
    finalisers removing their disk caches. A front end waits `shutdown_wait_time` (5 s) before it ends the kernel
    with a signal; this one waits longer, so that a loaded machine is given time, and checks instead that nothing is
    left for the kernel to wait for."""
    process = km.provisioner.process
    assert kernel_children(process.pid) == [], "the README's blocks leave processes the kernel's shutdown waits for"
    km.shutdown_wait_time = 120.0
    km.shutdown_kernel()
    assert process.returncode == 0, f"the kernel did not exit by itself (exit status {process.returncode})"
    # The folder a block gave its component goes with it, and no store is left anywhere.
    left = sorted(str(path.relative_to(home)) for path in home.rglob("cache.db*"))
    assert not (home / "c1-cache").exists() and left == [], f"disk caches outlived their kernel: {left}"


def test_the_readme_blocks_run_as_written_in_a_kernel(tmp_path):
    found = blocks()
    assert len(found) >= len(EXPECTED)
    for key in EXPECTED:
        assert sum(key in code for code, _, _ in found) == 1, f"{key!r} should name exactly one README block"
    for code, needs, _ in found:
        # A variable read but not declared would make the block depend on the machine that runs it.
        assert set(ENVIRON.findall(code)) <= set(needs), f"declare what this block reads:\n{code}"

    home = tmp_path / "notebook"
    home.mkdir()
    with ExitStack() as stack:
        services = Services(stack, tmp_path)
        for _, needs, skip in found:
            for name in needs if skip is None else ():
                services.provide(name)
        # The kernel's temporary files (pools, kfp's runner) stay in the test's folder (started_kernel's home/tmp).
        with started_kernel(home, **services.env) as (km, kc):
            ran = 0
            for code, _, skip in found:
                if skip is not None:
                    continue
                msg_id, outputs, reply = run_cell(kc, code)
                text = shown(outputs)
                assert reply["status"] == "ok", f"{text}\n--- in the block:\n{code}"
                assert [m for m in outputs if m["msg_type"] == "error"] == []
                stderr = [
                    m["content"]["text"]
                    for m in outputs
                    if m["msg_type"] == "stream" and m["content"]["name"] == "stderr"
                ]
                assert stderr == [], f"{stderr}\n--- in the block:\n{code}"
                assert "Warning" not in text, f"{text}\n--- in the block:\n{code}"
                for key, check in EXPECTED.items():
                    if key in code:
                        # What a worker run called without a component prints may still be on its way.
                        deadline = time.monotonic() + 10
                        while not check(text, services) and time.monotonic() < deadline:
                            outputs += late_messages(kc, msg_id)
                            text = shown(outputs)
                        assert check(text, services), f"{text}\n--- in the block:\n{code}"
                ran += 1
            run_cell(kc, "relay.close()")
            shut_down_as_a_front_end_does(km, home)
    assert ran == len(found) - sum(skip is not None for _, _, skip in found)
