import ast
import asyncio
import json
import re
import signal
import sys
from collections import OrderedDict
from http import HTTPStatus
from types import SimpleNamespace

import cloudpickle
import pytest

from tavrin_core.common import utils
from tavrin_core.executors import unit_runner
from tavrin_core.executors.unit_runner import run_routines as rr
from tavrin_core.misc.models import (
    TavrinCapturedModel,
    TavrinExecutionRequestModel,
    TavrinExecutionResponseModel,
)

META = {"component_id": "c-1", "component_name": "comp"}
ESCAPE = re.compile(r"\x1b\[")


def request(cell_code, **fields):
    return TavrinExecutionRequestModel(cell_code=cell_code, **fields)


def snapshot(shell):
    return dict(shell.user_ns)


def assert_restored(shell, saved):
    """The namespace holds exactly the saved names, bound to the saved objects."""
    ns = shell.user_ns
    assert set(ns) == set(saved)
    changed = [name for name, value in saved.items() if ns[name] is not value]
    assert changed == []


def stream_text(captured, name):
    return "".join(item.text for item in captured if item.type == "stream" and item.name == name)


# ---- the names a fresh shell holds -------------------------------------------------------


def test_shell_init_locals():
    """The names every strip keeps; the package entry hands out the module's own objects."""
    assert rr.SHELL_INIT_LOCALS == [
        "__name__",
        "__doc__",
        "__package__",
        "__loader__",
        "__spec__",
        "__builtin__",
        "__builtins__",
        "__annotations__",
        "_ih",
        "_oh",
        "_dh",
        "In",
        "Out",
        "get_ipython",
        "exit",
        "quit",
        "open",
    ]
    assert type(rr.SHELL_INIT_LOCALS) is list
    assert unit_runner.SHELL_INIT_LOCALS is rr.SHELL_INIT_LOCALS
    assert unit_runner.execute_in_shell is rr.execute_in_shell
    assert unit_runner.execute_in_process is rr.execute_in_process


# ---- code utilities the routine relies on ---------------------------------------------------


def test_code_utilities():
    assert utils.format_code("\n    x = 1\n    if x:\n        y = 2\n\n") == "x = 1\nif x:\n    y = 2"
    import email.mime.text
    import os

    statements = utils.convert_modules_to_statements({"o": os, "mt": email.mime.text})
    assert {k: eval(v, {}) for k, v in statements.items()} == {"o": os, "mt": email.mime.text}
    ns = {}
    exec("\n".join(f"{k} = {v}" for k, v in statements.items()), ns)
    assert ns["o"] is os and ns["mt"] is email.mime.text
    with pytest.raises(TypeError):
        utils.convert_modules_to_statements({"x": 1})
    assert utils.format_with_black(code="x=( 1,2 )") == "x = (1, 2)\n"
    assert utils.format_with_isort(code="import sys\nimport os\n") == "import os\nimport sys\n"


# ---- execute_in_shell: success ---------------------------------------------------------


def test_success_collects_classifies_and_restores(shell):
    saved = snapshot(shell)
    code = """
import json
import xml.dom as dom
print("hello")
class K: pass
def f(): return 1
g = lambda: 2
b = len
obj = {"n": 1}
_ = 1; __ = 2; _1 = 3; _i2 = 4; _ii3 = 5; _i_x = 6; _word = 7
keep_me = "rebound"
(obj, osp.sep)
"""
    response = rr.execute_in_shell(
        shell,
        request(
            code,
            module_statements={"osp": "__import__('os').path", "pkg.mod": "import string"},
            non_module_inputs={"inp": [1], "param": "input value"},
            parameters={"param": 5, "alpha": 0.1},
            credentials={"token": "s3cret"},
        ),
        metadata=META,
    )
    assert isinstance(response, TavrinExecutionResponseModel)
    assert response.status == HTTPStatus.OK and response.message is None
    result = response.result
    assert result.exception_msg is None
    outputs = result.non_module_outputs
    # History names are skipped, parameters and credentials are never collected,
    # inputs are collected like anything else the cell left.
    assert list(outputs) == ["inp", "K", "f", "g", "b", "obj", "_i_x", "_word", "keep_me"]
    assert outputs["inp"] == [1]
    assert outputs["keep_me"] == "rebound"
    assert result.last_output == ({"n": 1}, shell.user_ns["__builtins__"].__import__("os").sep)
    summary = result.outputs_summary
    assert summary.classes == ["K"]
    assert summary.functions == ["f", "g"]
    assert summary.objects == ["b", "obj", "_i_x", "_word", "keep_me"]  # "inp" came back unchanged
    # "osp" came from the request; "string" was imported by the replayed text of "pkg.mod".
    assert summary.modules == ["string", "json", "dom"]
    # Modules turned back into statements that evaluate to the module object.
    statements = result.module_statements
    assert list(statements) == ["osp", "string", "json", "dom"]
    import os.path
    import string
    import xml.dom

    for symbol, module in {"osp": os.path, "string": string, "json": json, "dom": xml.dom}.items():
        assert eval(statements[symbol], {}) is module
    assert stream_text(result.captured, "stdout").startswith("hello\n")
    assert all(isinstance(item, TavrinCapturedModel) for item in result.captured)
    # The run's names are gone, the user's are back.
    assert_restored(shell, saved)
    assert shell.user_ns["keep_me"] == [1, 2]


def test_converted_statements_replay_in_a_child(shell):
    """A parent's module statements drive a child's replay (symbol = text, text alone for dotted keys)."""
    first = rr.execute_in_shell(shell, request("import os.path as p\nimport json as js"))
    statements = dict(first.result.module_statements)
    statements["x.y"] = "import string"
    second = rr.execute_in_shell(
        shell, request("out = (p.join('a', 'b'), js.dumps(1), string.digits)", module_statements=statements)
    )
    assert second.status == HTTPStatus.OK
    assert second.result.non_module_outputs["out"] == ("a/b", "1", "0123456789")
    assert second.result.outputs_summary.modules == ["string"]  # bound by the dotted key's text


def test_request_with_cell_code_only(shell):
    saved = snapshot(shell)
    calls = []
    real_run_cell = rr._run_cell

    def spy(**kwargs):
        calls.append(kwargs["cell_code"])
        return real_run_cell(**kwargs)

    rr_globals = vars(rr)
    rr_globals["_run_cell"] = spy
    try:
        response = rr.execute_in_shell(shell, request("y = keep_me if 'keep_me' in dir() else 'stripped'"))
    finally:
        rr_globals["_run_cell"] = real_run_cell
    assert calls == ["", "y = keep_me if 'keep_me' in dir() else 'stripped'"]
    assert response.result.non_module_outputs == {"y": "stripped"}  # the cell ran on a stripped namespace
    assert response.result.module_statements == {}
    assert response.result.last_output is None
    assert_restored(shell, saved)


class _RaisingEq:
    def __eq__(self, other):
        raise RuntimeError("no comparing")


class _Ambiguous:
    def __eq__(self, other):
        return self

    def __bool__(self):
        raise ValueError("no truth")


@pytest.mark.parametrize(
    "value, cell, listed",
    [
        ([1, 2], "pass", None),  # unchanged
        ([1, 2], "inp = [3]", "objects"),  # rebound to an unequal value
        ([1, 2], "inp.append(3)", None),  # changed in place: compared with itself
        (_RaisingEq(), "pass", None),  # comparison raises
        (_Ambiguous(), "pass", None),  # truth test of the comparison raises
        (float("nan"), "pass", "objects"),  # not equal to itself
        (1, "inp = lambda: 1", "functions"),
        (1, "class inp: pass", "classes"),
    ],
)
def test_inputs_compared_with_what_was_pushed(shell, value, cell, listed):
    response = rr.execute_in_shell(shell, request(cell, non_module_inputs={"inp": value}))
    assert response.status == HTTPStatus.OK
    assert "inp" in response.result.non_module_outputs
    summary = response.result.outputs_summary
    lists = {kind: getattr(summary, kind) for kind in ("classes", "functions", "objects", "modules")}
    assert {kind for kind, names in lists.items() if "inp" in names} == ({listed} if listed else set())


def test_parameters_and_credentials_are_pushed_not_collected(shell):
    response = rr.execute_in_shell(
        shell,
        request(
            "seen = (same, tok)",
            non_module_inputs={"same": "input"},
            parameters={"same": "param"},
            credentials={"tok": "secret"},
        ),
    )
    assert response.result.non_module_outputs == {"seen": ("param", "secret")}


def test_input_named_like_a_module_symbol_wins(shell):
    response = rr.execute_in_shell(
        shell,
        request(
            "kind = type(js).__name__",
            module_statements={"js": "__import__('json')"},
            non_module_inputs={"js": "not a module"},
        ),
    )
    assert response.result.non_module_outputs["kind"] == "str"
    assert response.result.module_statements == {}


def test_metadata_none_reaches_the_tap(shell, monkeypatch):
    seen = []
    real_tap = rr.TavrinOutputTap

    def tap(**kwargs):
        seen.append(kwargs)
        return real_tap(**kwargs)

    monkeypatch.setitem(vars(rr), "TavrinOutputTap", tap)
    rr.execute_in_shell(shell, request("1"))
    rr.execute_in_shell(shell, request("1"), metadata=META)
    assert [kw["metadata"] for kw in seen] == [None, META]
    assert seen[1]["metadata"] is META and seen[0]["ipython_shell"] is shell


# ---- execute_in_shell: failures ------------------------------------------------------------


def test_failed_replay_runs_nothing_else(shell, monkeypatch):
    saved = snapshot(shell)
    touched = []
    monkeypatch.setitem(vars(rr), "format_code", lambda code: touched.append("format") or code)
    monkeypatch.setitem(vars(rr), "TavrinOutputTap", lambda **kw: touched.append("tap"))
    response = rr.execute_in_shell(
        shell,
        request(
            "x = 1",
            module_statements={"ok": "__import__('json')", "bad": "__import__('no_such_mod_xyz')"},
            non_module_inputs={"pushed": 1},
        ),
    )
    assert response.status == HTTPStatus.INTERNAL_SERVER_ERROR
    lines = response.result.exception_msg
    assert isinstance(lines, list) and "ModuleNotFoundError" in "".join(lines)
    assert response.message == shell.InteractiveTB.stb2text(lines)
    assert response.result.captured is None and response.result.non_module_outputs is None
    assert touched == []
    assert_restored(shell, saved)


def test_failed_cell(shell, capfd):
    saved = snapshot(shell)
    stdout_write, stderr_write = sys.stdout.write, sys.stderr.write
    response = rr.execute_in_shell(shell, request("print('before')\nnew = 1\n1 / 0"), metadata=META)
    assert response.status == HTTPStatus.INTERNAL_SERVER_ERROR
    lines = response.result.exception_msg
    text = "".join(lines)
    assert "ZeroDivisionError" in text and "Traceback (most recent call last)" in text
    assert ESCAPE.search(text)  # the shell's coloured lines
    assert response.message == shell.InteractiveTB.stb2text(lines)
    # What the cell printed before its error stays with the failed run.
    assert stream_text(response.result.captured, "stdout") == "before\n"
    assert response.result.non_module_outputs is None and response.result.module_statements is None
    assert sys.stdout.write == stdout_write and sys.stderr.write == stderr_write
    assert_restored(shell, saved)
    # Not verbose: nothing is logged through the tap.
    assert "[TavrinComponentName=" not in capfd.readouterr().err


def test_failed_cell_reports_its_own_error_when_run_from_an_except_block(shell):
    try:
        raise KeyError("the caller's")
    except KeyError:
        response = rr.execute_in_shell(shell, request("1 / 0"), metadata=META)
    text = ESCAPE.sub("", "".join(response.result.exception_msg))
    assert "ZeroDivisionError" in text and "KeyError" not in text


def test_failed_cell_verbose_logs_plain_traceback(shell, capfd):
    response = rr.execute_in_shell(shell, request("raise KeyError('k9')"), verbose=True, metadata=META)
    assert response.status == HTTPStatus.INTERNAL_SERVER_ERROR
    err = capfd.readouterr().err
    logged = [line for line in err.splitlines() if line.startswith("[TavrinComponentName=comp] ")]
    assert any("KeyError: 'k9'" in line for line in logged)
    assert not ESCAPE.search("\n".join(logged))
    assert ESCAPE.search(response.message)  # the message keeps its colours


def test_syntax_error_uses_the_syntax_formatter(shell):
    response = rr.execute_in_shell(shell, request("def broken(:\n    pass"))
    text = "".join(response.result.exception_msg)
    assert "SyntaxError" in text
    assert "Traceback (most recent call last)" not in text  # not the InteractiveTB layout


def test_get_last_traceback_unpacks_exactly_three(shell, monkeypatch):
    monkeypatch.setattr(shell, "_get_exc_info", lambda: (ValueError, ValueError("x")))
    with pytest.raises(ValueError, match=r"^need more than 2 values to unpack$"):
        rr._get_last_traceback(shell)
    monkeypatch.setattr(shell, "_get_exc_info", lambda: (1, 2, 3, 4))
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 3\)$"):
        rr._get_last_traceback(ipython_shell=shell)


def test_run_cell_strips_after_a_failure_only(shell):
    ok = rr._run_cell(shell, "a_name = 5\na_name * 2")
    assert ok == (True, 10, None)
    assert shell.user_ns["a_name"] == 5
    failed = rr._run_cell(ipython_shell=shell, cell_code="boom = 1\nraise OSError('e')")
    assert failed[:2] == (False, None) and "OSError" in "".join(failed[2])
    assert set(shell.user_ns) <= set(rr.SHELL_INIT_LOCALS)


# ---- execute_in_shell: the order of the steps ---------------------------------------------


def _record_steps(shell, monkeypatch):
    """Log the routine's calls on its collaborators, one label per call."""
    log, active = [], [True]

    def spy(label, fn):
        def wrapper(*args, **kwargs):
            if active[0]:
                log.append(label(*args, **kwargs) if callable(label) else label)
            return fn(*args, **kwargs)

        return wrapper

    real_run_cell = rr._run_cell

    def run_cell(**kwargs):
        log.append("run replay" if kwargs["cell_code"].startswith("js = ") else "run cell")
        active[0] = False  # the shell's own traceback printing is not the routine's
        try:
            return real_run_cell(**kwargs)
        finally:
            active[0] = True

    class Tap:
        def __init__(self, **kwargs):
            log.append("tap")
            self.logger = SimpleNamespace(error=lambda text: log.append("logger.error"))

        def wrap_methods(self, **kwargs):
            log.append("wrap")

        def unwrap_methods(self):
            log.append("unwrap")

    for name in (
        "format_code",
        "convert_modules_to_statements",
        "TavrinComponentOutputsSummaryModel",
        "TavrinCacheModel",
        "TavrinExecutionResponseModel",
    ):
        monkeypatch.setitem(vars(rr), name, spy(name, getattr(rr, name)))
    monkeypatch.setitem(vars(rr), "_run_cell", run_cell)
    monkeypatch.setitem(vars(rr), "TavrinOutputTap", Tap)
    monkeypatch.setattr(shell, "push", spy(lambda m: "push saved" if "keep_me" in m else "push inputs", shell.push))
    monkeypatch.setattr(shell.InteractiveTB, "stb2text", spy("stb2text", shell.InteractiveTB.stb2text))
    return log


FAILED_CELL_END = ["unwrap", "push saved", "TavrinCacheModel", "stb2text", "TavrinExecutionResponseModel"]
CELL_START = ["run replay", "push inputs", "tap", "wrap", "format_code", "run cell"]


@pytest.mark.parametrize(
    "statement, cell, verbose, steps",
    [
        (
            "__import__('json')",
            "x = 1\ny = 2",
            False,
            CELL_START
            + [
                "unwrap",
                "convert_modules_to_statements",
                "TavrinComponentOutputsSummaryModel",
                "TavrinCacheModel",
                "push saved",
                "TavrinExecutionResponseModel",
            ],
        ),
        (
            "__import__('no_such_mod_xyz')",
            "x = 1",
            False,
            ["run replay", "push saved", "TavrinCacheModel", "stb2text", "TavrinExecutionResponseModel"],
        ),
        ("__import__('json')", "x = 1\n1 / y", False, CELL_START + FAILED_CELL_END),
        ("__import__('json')", "x = 1\n1 / y", True, CELL_START + ["stb2text", "logger.error"] + FAILED_CELL_END),
    ],
    ids=["success", "failed-replay", "failed-cell", "failed-cell-verbose"],
)
def test_order_of_steps(shell, monkeypatch, statement, cell, verbose, steps):
    log = _record_steps(shell, monkeypatch)
    rr.execute_in_shell(
        shell,
        request(cell, module_statements={"js": statement}, non_module_inputs={"y": 0}),
        verbose=verbose,
        metadata=META,
    )
    assert log == steps


# ---- execute_in_shell: whatever escapes leaves the namespace and streams as they were ---------


def _raise(exc):
    def fn(*args, **kwargs):
        raise exc

    return fn


class _NoTruth:
    def __bool__(self):
        raise RuntimeError("no truth value")


def _push_that_fails_for_inputs(shell):
    real_push = shell.push

    def push(mapping, *args, **kwargs):
        if "boom_input" in mapping:
            raise RuntimeError("push failed")
        return real_push(mapping, *args, **kwargs)

    return push


@pytest.mark.parametrize(
    "where, exc_type, match",
    [
        ("format_code", RuntimeError, "format failed"),
        ("format_code_interrupt", KeyboardInterrupt, None),
        ("convert_modules_to_statements", RuntimeError, "convert failed"),
        ("convert_bad_value", Exception, "validation error"),  # the result record refuses it
        ("push", RuntimeError, "push failed"),
        ("format_code_none", TypeError, r"'cell_code'"),  # refused by _run_cell
        ("format_code_int", TypeError, r"^Expected unicode, got int$"),
        ("convert_list", TypeError, r"^Expected dict, got list$"),
        ("convert_none", TypeError, r"^'NoneType' object is not iterable$"),
        ("run_cell_lines_text", TypeError, r"^Expected list, got str$"),
    ],
)
def test_escaping_exception_restores_namespace_and_unwraps(shell, monkeypatch, where, exc_type, match):
    saved = snapshot(shell)
    logger = __import__("logging").getLogger("tavrin_core.capture.output_tap.TavrinOutputTap")
    before = (sys.stdout.write, sys.stderr.write, logger.info, logger.error)
    patches = {
        "format_code": ("format_code", _raise(RuntimeError("format failed"))),
        "format_code_interrupt": ("format_code", _raise(KeyboardInterrupt())),
        "convert_modules_to_statements": ("convert_modules_to_statements", _raise(RuntimeError("convert failed"))),
        "convert_bad_value": ("convert_modules_to_statements", lambda modules: {"m": 1}),
        "format_code_none": ("format_code", lambda code: None),
        "format_code_int": ("format_code", lambda code: 7),
        "convert_list": ("convert_modules_to_statements", lambda modules: []),
        "convert_none": ("convert_modules_to_statements", lambda modules: None),
        # the lines are tested before the success flag's truth
        "run_cell_lines_text": ("_run_cell", lambda **kwargs: (_NoTruth(), None, "lines")),
    }
    if where == "push":
        monkeypatch.setattr(shell, "push", _push_that_fails_for_inputs(shell))
    else:
        name, value = patches[where]
        monkeypatch.setitem(vars(rr), name, value)
    with pytest.raises(exc_type, match=match):
        rr.execute_in_shell(
            shell,
            request(
                "created = 1\nkeep_me = 0\ndel boom_input",
                non_module_inputs={"boom_input": 1},
                module_statements={"js": "__import__('json')"},
            ),
            metadata=META,
        )
    assert (sys.stdout.write, sys.stderr.write, logger.info, logger.error) == before
    assert_restored(shell, saved)


def test_namespace_restored_when_push_of_the_saved_copy_fails_too(shell, monkeypatch):
    saved = snapshot(shell)

    def push(mapping, *args, **kwargs):
        raise RuntimeError("push broken")

    monkeypatch.setattr(shell, "push", push)
    with pytest.raises(RuntimeError, match="push broken"):
        rr.execute_in_shell(shell, request("x = 1"))
    assert_restored(shell, saved)


# ---- the run shows nothing itself: its response carries the last output and the traceback ----------


DISPLAY_HOOK_STEPS = {
    "start_displayhook",
    "write_output_prompt",
    "compute_format_data",
    "update_user_ns",
    "finish_displayhook",
}


@pytest.mark.parametrize(
    "cell, fields, printed, shown",
    [
        ("print('p')\n40 + 2", {}, "p\n", "42"),  # the display hook's "Out[..]: 42"
        ("print('p')\n1 / 0", {}, "p\n", "ZeroDivisionError"),
        ("def broken(:\n    pass", {}, "", "SyntaxError"),
        ("print('p')", {"module_statements": {"bad": "__import__('no_such_mod_xyz')"}}, "", "ModuleNotFoundError"),
    ],
    ids=["last-output", "failed-cell", "syntax-error", "failed-replay"],
)
def test_plain_shell_run_prints_only_what_the_cell_prints(shell, capfd, cell, fields, printed, shown):
    capfd.readouterr()
    response = rr.execute_in_shell(shell, request(cell, **fields), send_to_front=True, metadata=META)
    out, err = capfd.readouterr()
    assert (out, err) == (printed, "")
    if response.status == HTTPStatus.OK:
        assert response.result.last_output == 42
        assert stream_text(response.result.captured, "stdout") == printed
    else:
        assert shown in "".join(response.result.exception_msg)
    # the shell shows its own cells again
    assert not DISPLAY_HOOK_STEPS & set(vars(shell.displayhook))
    assert "_showtraceback" not in vars(shell)
    shell.run_cell("6 * 7\n", store_history=True)
    shell.run_cell("1 / 0\n", store_history=True)
    out = capfd.readouterr().out
    assert "Out[1]: 42" in out and "ZeroDivisionError" in out


def test_run_leaves_the_output_history_alone(shell):
    shell.run_cell("1", store_history=True)
    out = dict(shell.user_ns["Out"])
    response = rr.execute_in_shell(shell, request("'the run'"))
    assert response.result.last_output == "the run"
    assert shell.user_ns["Out"] == out and shell.user_ns["_"] == 1
    shell.run_cell("2", store_history=True)
    assert (shell.user_ns["_"], shell.user_ns["__"]) == (2, 1)  # `_` still follows the user's cells


# ---- a cell that awaits, and a value hidden with ';' ------------------------------------------------

AWAITING = """
import asyncio
async def double(x):
    await asyncio.sleep(0)
    return 2 * x
print('before')
loop = asyncio.get_running_loop()
left = asyncio.ensure_future(asyncio.sleep(1000))
answer = await double(21)
print('after')
answer
"""


def run_with_loop_running(fn):
    """fn() called from a coroutine on a running event loop (as a kernel calls a run), the loop then still the running
    one; answer fn's result."""

    async def inside():
        outer = asyncio.get_running_loop()
        result = fn()
        assert asyncio.get_running_loop() is outer
        return result

    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(inside())
    finally:
        loop.close()


@pytest.mark.parametrize("loop_running", [False, True], ids=["no-loop", "loop-running"])
@pytest.mark.parametrize(
    "cell, status, last",
    [(AWAITING, HTTPStatus.OK, 42), (AWAITING + "\n1 / 0", HTTPStatus.INTERNAL_SERVER_ERROR, None)],
    ids=["awaits", "fails-after-awaiting"],
)
def test_a_cell_that_awaits_runs_on_a_loop_of_its_own(shell, loop_running, cell, status, last):
    saved = snapshot(shell)
    runner, sigint = shell.loop_runner, signal.getsignal(signal.SIGINT)

    def run():
        return rr.execute_in_shell(shell, request(cell), send_to_front=False, metadata=META)

    response = run_with_loop_running(run) if loop_running else run()
    assert response.status == status, response.message
    if status == HTTPStatus.OK:
        result = response.result
        assert (result.last_output, result.non_module_outputs["answer"]) == (42, 42)
        assert stream_text(result.captured, "stdout") == "before\nafter\n"
        # the run's loop is closed, and what the cell left pending on it was cancelled
        outputs = result.non_module_outputs
        assert outputs["loop"].is_closed() and outputs["left"].cancelled()
    else:
        assert "ZeroDivisionError" in response.result.exception_msg[-1]
    assert_restored(shell, saved)
    assert shell.loop_runner is runner and "should_run_async" not in vars(shell)
    assert signal.getsignal(signal.SIGINT) is sigint
    # the shell's own awaiting cells run with its own runner again
    assert shell.run_cell("import asyncio\nawait asyncio.sleep(0, 5)").result == 5


@pytest.mark.parametrize(
    "cell, last",
    [
        ("x = [1, 2]\nlen(x);", None),
        ("x = [1, 2]\nlen(x) ;  # hidden", None),
        ("import asyncio\nawait asyncio.sleep(0, 7);", None),
        ("x = [1, 2]\nlen(x); x", [1, 2]),
        ("x = [1, 2]\nlen(x)", 2),
    ],
    ids=["hidden", "hidden-before-a-comment", "hidden-awaited", "shown-after-a-semicolon", "shown"],
)
def test_a_trailing_semicolon_of_the_run_hides_its_last_value(shell, cell, last):
    # The shell's last cell ended in ';': that hides its own value, not the run's.
    shell.run_cell("1;", store_history=True)
    assert rr.execute_in_shell(shell, request(cell), send_to_front=False).result.last_output == last
    assert "quiet" not in vars(shell.displayhook)
    assert shell.run_cell("3;", store_history=True).result is None  # and the shell's own ';' still hides
    assert shell.run_cell("4", store_history=True).result == 4


@pytest.mark.parametrize("where", ["success", "failed-replay", "failed-cell", "escaping"])
def test_hidden_names_are_restored(shell, monkeypatch, where):
    shell.push({"helper": len}, interactive=False)  # a name the user hid
    hidden = shell.user_ns_hidden
    before = dict(hidden)
    assert {"In", "Out", "get_ipython", "exit", "quit", "helper"} <= set(before)
    cell, fields = "x = 1\nkeep_me = 2\nx", {"non_module_inputs": {"In": 1, "helper": 2}}
    if where == "failed-replay":
        fields["module_statements"] = {"bad": "__import__('no_such_mod_xyz')"}
    elif where == "failed-cell":
        cell += "\n1 / 0"
    elif where == "escaping":
        monkeypatch.setitem(vars(rr), "convert_modules_to_statements", _raise(RuntimeError("convert failed")))
    try:
        rr.execute_in_shell(shell, request(cell, **fields))
    except RuntimeError:
        assert where == "escaping"
    assert shell.user_ns_hidden is hidden
    assert dict(shell.user_ns_hidden) == before
    assert all(shell.user_ns_hidden[name] is value for name, value in before.items())


# In a kernel, the shell's display hook and traceback display send "execute_result" and "error" messages
# straight to the front end; the run must not.
KERNEL_PRELUDE = """
import json
from tavrin_core.executors.unit_runner import execute_in_shell
from tavrin_core.misc.models import TavrinExecutionRequestModel
sh = get_ipython()

def own_attributes():
    # the kernel application binds the shell's own _showtraceback as an instance attribute
    return dict(vars(sh.displayhook)), vars(sh).get("_showtraceback")

def run(cell_code, send_to_front, **fields):
    hidden, before = dict(sh.user_ns_hidden), own_attributes()
    response = execute_in_shell(sh, TavrinExecutionRequestModel(cell_code=cell_code, **fields),
                                send_to_front=send_to_front, metadata={"component_id": "c-1", "component_name": "comp"})
    hook, showtraceback = own_attributes()
    left = sorted(set(hook) ^ set(before[0])) + ([] if showtraceback is before[1] else ["_showtraceback"])
    return json.dumps({
        "status": int(response.status),
        "last_output": response.result.last_output,
        "lines": "".join(response.result.exception_msg or []),
        "hidden_kept": dict(sh.user_ns_hidden) == hidden and len(hidden) > 10,
        "left": left,
    })
"""


@pytest.fixture(scope="module")
def kernel_run(kernel):
    _, reply = kernel(KERNEL_PRELUDE)
    assert reply["status"] == "ok", reply

    def run(cell, send_to_front, fields):
        msgs, reply = kernel(f"out = run({cell!r}, {send_to_front}, **{fields!r})", user_expressions={"r": "out"})
        assert reply["status"] == "ok", reply
        value = reply["user_expressions"]["r"]
        assert value["status"] == "ok", value
        return [m for m in msgs if m["msg_type"] != "execute_input"], json.loads(
            ast.literal_eval(value["data"]["text/plain"])
        )

    return run


@pytest.mark.parametrize("send_to_front", [False, True])
@pytest.mark.parametrize(
    "cell, fields, printed, status, shown",
    [
        ("print('p')\n40 + 2", {}, "p\n", 200, None),
        ("print('p')\n1 / 0", {}, "p\n", 500, "ZeroDivisionError"),
        ("def broken(:\n    pass", {}, "", 500, "SyntaxError"),
        ("print('p')", {"module_statements": {"bad": "__import__('no_such_mod_xyz')"}}, "", 500, "ModuleNotFoundError"),
    ],
    ids=["last-output", "failed-cell", "syntax-error", "failed-replay"],
)
def test_kernel_run_sends_only_what_the_tap_forwards(kernel_run, send_to_front, cell, fields, printed, status, shown):
    msgs, r = kernel_run(cell, send_to_front, fields)
    if send_to_front:
        assert {m["msg_type"] for m in msgs} <= {"display_data", "stream"}
        shown_data = [m["content"] for m in msgs if m["msg_type"] == "display_data"]
        assert "".join(c["data"]["application/vnd.jupyter.stdout"] for c in shown_data) == printed
        assert all(c["metadata"] == META for c in shown_data)
        assert "".join(m["content"]["text"] for m in msgs if m["msg_type"] == "stream") == printed
    else:
        assert [m["msg_type"] for m in msgs] == []
    # the response keeps what the run produced; the shell is as it was
    assert (r["status"], r["left"], r["hidden_kept"]) == (status, [], True)
    if status == 200:
        assert r["last_output"] == 42
    else:
        assert shown in r["lines"]


def test_kernel_cells_show_their_own_results_after_a_run(kernel, kernel_run):
    kernel_run("1 / 0", True, {})
    msgs, _ = kernel("6 * 7")
    (result,) = [m["content"] for m in msgs if m["msg_type"] == "execute_result"]
    assert result["data"]["text/plain"] == "42"
    msgs, reply = kernel("1 / 0")
    assert reply["status"] == "error"
    assert [m["content"]["ename"] for m in msgs if m["msg_type"] == "error"] == ["ZeroDivisionError"]


# ---- wrong arguments are refused before anything is touched --------------------------------
# (the binder's messages are the runtime's, tested with it; the texts here are the body's own)


def _bare_request(**fields):
    values = dict(cell_code="x", module_statements=None, non_module_inputs=None, parameters=None, credentials=None)
    values.update(fields)
    return SimpleNamespace(**values)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda sh: rr.execute_in_shell(), None),
        (lambda sh: rr.execute_in_shell(sh), None),
        (lambda sh: rr.execute_in_shell(sh, request("1"), True, False, None, 6), None),
        (lambda sh: rr.execute_in_shell(sh, request("1"), color=1), None),
        (lambda sh: rr.execute_in_shell(sh, request("1"), metadata=OrderedDict()), None),
        (lambda sh: rr.execute_in_shell(sh, request("1"), metadata=[]), None),
        (lambda sh: rr._run_cell(sh), None),
        (lambda sh: rr._run_cell(sh, None), None),
        (lambda sh: rr._get_last_traceback(), None),
        # the request's fields, tested by the body before the namespace is stripped
        (lambda sh: rr.execute_in_shell(sh, _bare_request(cell_code=b"x")), r"^Expected unicode, got bytes$"),
        (
            lambda sh: rr.execute_in_shell(sh, _bare_request(non_module_inputs=OrderedDict())),
            r"^Expected dict, got collections.OrderedDict$",
        ),
        (lambda sh: rr.execute_in_shell(sh, _bare_request(credentials=[])), r"^Expected dict, got list$"),
    ],
)
def test_wrong_arguments_touch_nothing(shell, monkeypatch, call, message):
    saved = snapshot(shell)
    touched = []
    monkeypatch.setattr(shell, "run_cell", lambda *a, **kw: touched.append("run_cell"))
    monkeypatch.setattr(shell, "push", lambda *a, **kw: touched.append("push"))
    monkeypatch.setattr(shell, "_get_exc_info", lambda: touched.append("_get_exc_info"))
    monkeypatch.setitem(vars(rr), "TavrinOutputTap", lambda **kw: touched.append("tap"))
    with pytest.raises(TypeError, match=message):
        call(shell)
    assert touched == []
    assert_restored(shell, saved)


class _NoEngine:
    @classmethod
    def instance(cls):
        raise AssertionError("the engine host must not be touched")


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((True, b""), {}),
        ((None, b""), {}),
        ((0, bytearray(b"x")), {}),
        ((0, "x"), {}),
        ((0, None), {}),
        ((0, b"", True, False, OrderedDict()), {}),
        ((0,), {}),
        ((0, b"", 1, 2, 3, 4), {}),
        ((0, b""), {"extra": 1}),
    ],
)
def test_execute_in_process_refuses_before_the_engine_starts(monkeypatch, args, kwargs):
    monkeypatch.setitem(vars(rr), "TavrinIPEngineHost", _NoEngine)
    with pytest.raises(TypeError):
        rr.execute_in_process(*args, **kwargs)


# ---- execute_in_process in the calling process, around a recording engine host ----------------


class _RecordingHost:
    calls = []
    shell = None

    @classmethod
    def instance(cls):
        return cls()

    def initialize(self, **kwargs):
        type(self).calls.append(kwargs)


@pytest.mark.parametrize(
    "port, key, argv_port, mode",
    [
        (0, None, "0", "bind"),
        (-3, None, "0", "bind"),
        (0, b"k" * 16, "0", "bind"),
        (5555, b"k" * 16, "5555", "connect"),
        # a port without the key of its relay: nothing would be shown, so the worker connects nowhere
        (5555, None, "0", "bind"),
    ],
)
def test_worker_arguments_and_metadata(shell, monkeypatch, port, key, argv_port, mode):
    host = type("Host", (_RecordingHost,), {"calls": [], "shell": shell})
    seen = []
    real = rr.execute_in_shell

    def spy(**kwargs):
        seen.append(kwargs)
        return real(**kwargs)

    monkeypatch.setitem(vars(rr), "TavrinIPEngineHost", host)
    monkeypatch.setitem(vars(rr), "execute_in_shell", spy)
    out = rr.execute_in_process(
        port, cloudpickle.dumps(request("import threading\nlock = threading.Lock()")), relay_key=key
    )
    expected = {"argv": ["--shell=0", f"--iopub={argv_port}", "--control=0", "--stdin=0"], "iopub_mode": mode}
    if mode == "connect":
        expected["relay_key"] = key
    assert host.calls == [expected]
    assert seen[0]["metadata"] == {} and seen[0]["ipython_shell"] is shell
    assert seen[0]["send_to_front"] is True and seen[0]["verbose"] is False
    response = cloudpickle.loads(out)
    assert response.status == HTTPStatus.PARTIAL_CONTENT
    assert 'component "" cannot be serialized. ' in response.message  # no component name given


def test_a_run_outside_a_pool_worker_leaves_sigint_to_its_process(shell, monkeypatch):
    # Only a pool worker ignores the stop button from the first moment of a run; a process that calls the routine
    # itself (this one, a remote worker's task) keeps its own SIGINT handling.
    host = type("Host", (_RecordingHost,), {"calls": [], "shell": shell})
    monkeypatch.setitem(vars(rr), "TavrinIPEngineHost", host)
    before = signal.getsignal(signal.SIGINT)
    rr.execute_in_process(0, cloudpickle.dumps(request("pass")))
    assert signal.getsignal(signal.SIGINT) is before


def _running(pid):
    """Whether process pid runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


# spawn: a child forked from the test process, which has threads of earlier tests, may hang on a lock one of them
# held.
CHILDREN = """
import multiprocessing, time
ctx = multiprocessing.get_context('spawn')
done = ctx.Process(target=abs, args=(-1,))
done.start()
done.join(60)
exitcode = done.exitcode
left = ctx.Process(target=time.sleep, args=(600,))
left.start()
left_pid = left.pid
del ctx, done, left
"""


@pytest.mark.parametrize("daemonic", [True, False], ids=["daemonic worker", "worker"])
def test_a_worker_run_may_start_processes_and_ends_those_it_leaves(shell, monkeypatch, daemonic):
    import multiprocessing
    import time

    host = type("Host", (_RecordingHost,), {"calls": [], "shell": shell})
    monkeypatch.setitem(vars(rr), "TavrinIPEngineHost", host)
    # A child the worker had before the run is not the run's: it is left alone.
    own = multiprocessing.get_context("spawn").Process(target=time.sleep, args=(600,))
    own.start()
    config = multiprocessing.current_process()._config
    monkeypatch.setitem(config, "daemon", daemonic)
    hooks = multiprocessing.util._afterfork_registry
    try:
        out = cloudpickle.loads(rr.execute_in_process(0, cloudpickle.dumps(request(CHILDREN)), metadata=dict(META)))
        assert out.status == HTTPStatus.OK, out.message
        outputs = out.result.non_module_outputs
        assert outputs["exitcode"] == 0
        assert not _running(outputs["left_pid"]) and own.is_alive()
        assert config["daemon"] is daemonic and multiprocessing.util._afterfork_registry is hooks
    finally:
        own.kill()
        own.join(30)


def test_warning_item_starts_a_missing_captured_list(shell, monkeypatch):
    import threading

    from tavrin_core.misc.models import TavrinCacheModel

    host = type("Host", (_RecordingHost,), {"calls": [], "shell": shell})
    response = TavrinExecutionResponseModel(
        status=HTTPStatus.OK,
        result=TavrinCacheModel(
            module_statements={}, non_module_outputs={"lock": threading.Lock(), "n": 1}, last_output=None, captured=None
        ),
        message=None,
    )
    monkeypatch.setitem(vars(rr), "TavrinIPEngineHost", host)
    monkeypatch.setitem(vars(rr), "execute_in_shell", lambda **kwargs: response)
    out = cloudpickle.loads(rr.execute_in_process(0, cloudpickle.dumps(request("pass")), metadata=dict(META)))
    assert out.status == HTTPStatus.PARTIAL_CONTENT
    assert out.result.non_module_outputs == {"n": 1}
    assert [(c.type, c.name, c.text) for c in out.result.captured] == [("stream", "stderr", out.message)]


# ---- execute_in_process through real pools ------------------------------------------------------------

WARNING = (
    "Warning: Tavrin pipeline does not support non-serializable objects by policy in order to pass "
    'objects from a parent component to a child component. Objects {names} in component "{component}" '
    "cannot be serialized. so these are only available in the component in which they have been declared. "
    "If necessary, please redefine the objects in the child components\n"
)

POOL_JOBS = {
    "first": dict(
        request=request(
            "import os\nfirst_var = 41 + secret_in\npid = os.getpid()\nfirst_var", non_module_inputs={"secret_in": 1}
        ),
        metadata=dict(META),
    ),
    "second": dict(
        request=request(
            "import os\npid = os.getpid()\nleftover = sorted(k for k in globals() if not k.startswith('_'))"
        ),
        metadata=dict(META),
    ),
    "last_only": dict(request=request("import threading\nok = 1\nthreading.Lock()"), metadata=dict(META)),
    "outputs_only": dict(
        request=request(
            "import threading\nclass Fine: pass\nlock = threading.Lock()\n"
            "gen = (i for i in range(3))\nkeep = [1]\nprint('printed')"
        ),
        metadata=dict(META),
    ),
    "both": dict(request=request("import threading\nlock = threading.Lock()\nlock"), metadata=None),
    "all_fine": dict(request=request("value = {'a': 1}\nvalue"), metadata=dict(META)),
    "failed": dict(
        request=request("import threading\nlock = threading.Lock()\nprint('loaded 42 rows')\nraise ValueError('bad')"),
        metadata=dict(META),
    ),
    # A function, a class and a lambda that read the cell's import, constant and helper.
    "functions": dict(
        request=request(
            "import math\nK = 3\ndef helper(x):\n    return x + K\ndef root_times_k(x):\n    return math.sqrt(x) * K\n"
            "class Scaler:\n    def scale(self, x):\n        return math.floor(helper(x) * K)\n"
            "square = lambda x: helper(x) ** 2"
        ),
        metadata=dict(META),
    ),
}


@pytest.fixture(scope="module", params=["fork", "spawn"])
def pool_results(request, run_pool):
    jobs = [
        dict(
            port=0,
            request=cloudpickle.dumps(job["request"]),
            send_to_front=False,
            verbose=False,
            metadata=job["metadata"],
        )
        for job in POOL_JOBS.values()
    ]
    out = run_pool(jobs, request.param)
    results = {}
    for name, entry in zip(POOL_JOBS, out["results"]):
        assert entry[0] == "ok", entry
        assert type(entry[1]) is bytes
        results[name] = cloudpickle.loads(entry[1])
    return results


def test_pool_second_request_sees_nothing_of_the_first(pool_results):
    first, second = pool_results["first"], pool_results["second"]
    assert first.status == HTTPStatus.OK and first.result.last_output == 42
    assert first.result.non_module_outputs["first_var"] == 42
    outputs = second.result.non_module_outputs
    assert outputs["pid"] == first.result.non_module_outputs["pid"]  # the same worker process
    assert not {"first_var", "secret_in"} & set(outputs["leftover"])
    assert set(outputs["leftover"]) <= set(rr.SHELL_INIT_LOCALS) | {"os", "pid"}


def test_pool_last_output_dropped_is_reported(pool_results):
    response = pool_results["last_only"]
    assert response.status == HTTPStatus.PARTIAL_CONTENT
    assert response.message == "Warning"
    assert response.result.last_output is None
    assert response.result.non_module_outputs == {"ok": 1}
    last = response.result.captured[-1]
    assert (last.type, last.name) == ("stream", "stderr")
    assert last.text == 'Warning: the last output of component "comp" cannot be serialized, so it is not returned.\n'


def test_pool_unserialisable_outputs_dropped(pool_results):
    response = pool_results["outputs_only"]
    result = response.result
    assert response.status == HTTPStatus.PARTIAL_CONTENT
    assert response.message == WARNING.format(names="['lock', 'gen']", component="comp")
    assert list(result.non_module_outputs) == ["Fine", "keep"]
    assert result.non_module_outputs["keep"] == [1]
    assert result.non_module_outputs["Fine"].__name__ == "Fine"
    assert stream_text(result.captured, "stdout") == "printed\n"
    warning = result.captured[-1]
    assert (warning.type, warning.name, warning.text) == ("stream", "stderr", response.message)
    assert result.outputs_summary.classes == ["Fine"]
    assert result.outputs_summary.objects == ["keep"]  # the dropped names are no longer listed


def test_pool_both_dropped_and_no_metadata(pool_results):
    response = pool_results["both"]
    assert response.status == HTTPStatus.PARTIAL_CONTENT
    assert response.message == WARNING.format(names="['lock']", component="")
    assert response.result.last_output is None and response.result.non_module_outputs == {}
    texts = [item.text for item in response.result.captured if item.name == "stderr"]
    assert texts == [
        'Warning: the last output of component "" cannot be serialized, so it is not returned.\n',
        response.message,
    ]


def test_pool_fine_and_failed_runs_come_back_unchanged(pool_results):
    fine = pool_results["all_fine"]
    assert fine.status == HTTPStatus.OK and fine.message is None
    assert fine.result.last_output == {"a": 1} and fine.result.captured == []
    failed = pool_results["failed"]
    assert failed.status == HTTPStatus.INTERNAL_SERVER_ERROR
    assert "ValueError" in "".join(failed.result.exception_msg)
    assert failed.message and stream_text(failed.result.captured, "stdout") == "loaded 42 rows\n"


def test_pool_functions_keep_the_globals_they_read(pool_results):
    outputs = pool_results["functions"].result.non_module_outputs
    assert outputs["root_times_k"](16.0) == 12.0
    assert outputs["Scaler"]().scale(1.5) == 13
    assert outputs["square"](1) == 16
    assert {"K", "math", "helper"} <= set(outputs["square"].__globals__)


def _has_view_relay():
    try:
        from tavrin_core.ipython.view_relay import TavrinViewRelay  # noqa: F401
    except ImportError:
        return False
    return True


@pytest.mark.skipif(not _has_view_relay(), reason="tavrin_core.ipython.view_relay is not built")
@pytest.mark.parametrize("context", ["fork", "spawn"])
def test_pool_display_output_reaches_the_relay(run_pool, context):
    def job(code, port, send_to_front, expect=None):
        return dict(
            port=port,
            request=cloudpickle.dumps(request(code)),
            send_to_front=send_to_front,
            verbose=False,
            metadata=dict(META),
            expect_relay=expect,
        )

    # The relay shows what is signed with its key: a run handed the key is shown; a run given the port alone is
    # shown from a fork worker of the relay's process (it knows the relays made before it), and from a spawn
    # worker not at all, without waiting for the relay.
    unkeyed = "from a worker that knows the key" if context == "fork" else None
    out = run_pool(
        [
            job("print('unheard')", 0, True),
            job("print('not sent')", "relay", False),
            job("print('to the relay', 7)", "relay", True, expect="to the relay 7\n"),
            job(f"print({unkeyed or 'unkeyed'!r})", "relay-unkeyed", True, expect=unkeyed),
        ],
        context,
        relay=True,
    )
    assert [entry[0] for entry in out["results"]] == ["ok"] * 4, out["results"]
    sent = cloudpickle.loads(out["results"][2][1])
    assert stream_text(sent.result.captured, "stdout") == "to the relay 7\n"
    assert "to the relay 7\n" in out["relay_text"]
    assert "not sent" not in out["relay_text"] and "unheard" not in out["relay_text"]
    if unkeyed:
        assert unkeyed in out["relay_text"]
    else:
        assert "unkeyed" not in out["relay_text"]


@pytest.mark.skipif(not _has_view_relay(), reason="tavrin_core.ipython.view_relay is not built")
def test_pool_port_zero_after_a_relay_run(run_pool):
    def job(port):
        return dict(
            port=port,
            request=cloudpickle.dumps(request("x = 1")),
            send_to_front=True,
            verbose=False,
            metadata=dict(META),
        )

    out = run_pool([job("relay"), job(0)], "fork", relay=True)
    assert [entry[0] for entry in out["results"]] == ["ok", "ok"], out["results"]
