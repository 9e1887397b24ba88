import pickle

from IPython.core.interactiveshell import InteractiveShell

from tavrin_core.misc import TavrinPipelineError

LINES = [
    "\033[0;31m----\033[0m",
    "\033[0;31mValueError\033[0m    Traceback",
    "\033[0m  body\n\033[0m",
    "\033[0;31mTavrinPipelineError\033[0m: bad",
]


def test_holds_its_lines_and_reads_without_colours():
    shell = object()
    error = TavrinPipelineError(picked_stb=LINES, ipython_shell=shell)
    assert isinstance(error, Exception) and error.picked_stb == LINES and error.ipython_shell is shell
    assert str(error) == "----\nValueError    Traceback\n  body\n\nTavrinPipelineError: bad"
    copy = pickle.loads(pickle.dumps(error))
    assert copy.picked_stb == LINES and copy.ipython_shell is None and str(copy) == str(error)


def test_ipython_shows_the_lines_as_the_traceback(capsys):
    shell = InteractiveShell.instance()
    shell.user_ns["error"] = TavrinPipelineError(picked_stb=LINES, ipython_shell=shell)
    try:
        result = shell.run_cell("raise error", store_history=False)
    finally:
        del shell.user_ns["error"]
    assert isinstance(result.error_in_exec, TavrinPipelineError)
    out = capsys.readouterr().out
    assert shell.InteractiveTB.stb2text(LINES) in out and "raise error" not in out
