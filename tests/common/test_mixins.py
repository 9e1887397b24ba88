"""The logging mixin configures process-wide loggers and writes log files in
the working directory, so every case runs in its own interpreter and folder."""

import os
import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import logging, os, sys
from tavrin_core.common import mixins
from tavrin_core.common.mixins import LoggingMixin, FILE_LOGS_DIR, ROOT_LOGGER_NAME
class A(LoggingMixin):
    class Inner(LoggingMixin):
        pass
class B(LoggingMixin):
    pass
def log_files():
    return sorted(os.listdir(FILE_LOGS_DIR))
"""


def run(run_python, tmp_path, body, setup=""):
    out = run_python(PRELUDE + setup + textwrap.dedent(body), cwd=tmp_path)
    return out.decode()


def test_class_loggers_handlers_and_log_file(run_python, tmp_path):
    out = run(
        run_python,
        tmp_path,
        """
        assert FILE_LOGS_DIR == os.path.join(os.getcwd(), ".tavrin-logs") and ROOT_LOGGER_NAME == "tavrin"
        assert not os.path.exists(FILE_LOGS_DIR)          # nothing on disk at import
        a1, a2, b = A(), A(), B()
        la, lb = a1.logger, b.logger
        assert la.name == "tavrin.A" and lb.name == "tavrin.B" and la is a2.logger
        assert [type(h).__name__ for h in la.handlers] == ["StreamHandler", "RotatingFileHandler"]
        assert [h.level for h in la.handlers] == [logging.INFO, logging.DEBUG]
        assert la.level == logging.DEBUG and la.propagate is False
        assert la.handlers[0].formatter is la.handlers[1].formatter
        fh = la.handlers[1]
        assert (fh.maxBytes, fh.backupCount, fh.encoding) == (10485760, 10, "utf-8")
        assert la.handlers[1].baseFilename == lb.handlers[1].baseFilename
        assert log_files() == ["tavrin-%d.log" % os.getpid()]
        assert A.Inner().logger.name == "tavrin.A.Inner"
        la.setLevel(logging.ERROR); A(); assert la.level == logging.DEBUG
        la.debug("only in the file"); la.info("both places")
        os.chdir("/")                                     # the folder does not move
        assert mixins.FILE_LOGS_DIR.endswith(".tavrin-logs") and mixins.FILE_LOGS_DIR != "/.tavrin-logs"
        print(open(fh.baseFilename, encoding="utf-8").read())
    """,
    )
    lines = out.strip().splitlines()
    assert len(lines) == 2
    assert lines[0].endswith("tavrin.A.<module>() DEBUG: only in the file") and lines[0].startswith("[")
    assert lines[1].endswith("tavrin.A.<module>() INFO: both places")


def test_console_gets_info_and_above(tmp_path):
    code = PRELUDE + "a = A(); a.logger.debug('quiet'); a.logger.info('loud')"
    proc = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, timeout=60, text=True)
    assert proc.returncode == 0
    assert "loud" in proc.stderr and "quiet" not in proc.stderr


def test_preconfigured_logger_keeps_its_handlers(run_python, tmp_path):
    run(
        run_python,
        tmp_path,
        """
        logging.getLogger("tavrin.A").addHandler(logging.NullHandler())
        a = A()
        assert len(a.logger.handlers) == 1 and not os.path.exists(FILE_LOGS_DIR)
        assert a.logger.level == logging.DEBUG
    """,
    )


def test_log_folder_creation_tolerates_a_racing_process(run_python, tmp_path):
    # Another process creates the folder between the existence test and the creation.
    run(
        run_python,
        tmp_path,
        """
        real_exists = os.path.exists
        class Racing:
            path = type("p", (), {"exists": staticmethod(lambda p: False), "join": staticmethod(os.path.join)})
            makedirs = staticmethod(os.makedirs)
            getpid = staticmethod(os.getpid)
        os.makedirs(FILE_LOGS_DIR)
        mixins.os = Racing
        a = A()
        assert [type(h).__name__ for h in a.logger.handlers] == ["StreamHandler", "RotatingFileHandler"]
    """,
    )


def test_many_processes_configure_at_once(tmp_path):
    code = PRELUDE + textwrap.dedent("""
        import time
        while time.time() < float(sys.argv[1]): time.sleep(0.001)
        a = A()
        assert [type(h).__name__ for h in a.logger.handlers] == ["StreamHandler", "RotatingFileHandler"]
        a.logger.debug("written")
    """)
    import time

    start = str(time.time() + 1.5)
    procs = [
        subprocess.Popen([sys.executable, "-c", code, start], cwd=tmp_path, stderr=subprocess.PIPE) for _ in range(8)
    ]
    errors = [p.communicate(timeout=60)[1] for p in procs]
    assert [p.returncode for p in procs] == [0] * 8, errors
    assert len(os.listdir(tmp_path / ".tavrin-logs")) == 8


ROOT_FILE_HANDLER = """
os.makedirs(FILE_LOGS_DIR)
root = logging.getLogger(ROOT_LOGGER_NAME)
def add_file(name, level=logging.WARNING):
    h = logging.handlers.RotatingFileHandler(os.path.join(FILE_LOGS_DIR, name), encoding="utf-8")
    fmt = logging.Formatter("%(message)s")
    h.setFormatter(fmt); h.setLevel(level); root.addHandler(h)
    return h, fmt
import logging.handlers
"""


def test_set_logging_filename_moves_and_merges(run_python, tmp_path):
    run(
        run_python,
        tmp_path,
        setup=ROOT_FILE_HANDLER,
        body="""
        h1, fmt = add_file("one.log")
        h2, _ = add_file("two.log")
        stream = logging.StreamHandler(); root.addHandler(stream)
        root.setLevel(logging.INFO)
        root.warning("first")
        LoggingMixin.set_logging_filename("moved")
        files = log_files()
        assert files == ["moved.log"], files
        new = [h for h in root.handlers if isinstance(h, logging.handlers.RotatingFileHandler)]
        assert len(new) == 2 and all(h.baseFilename.endswith("moved.log") for h in new)
        assert new[0].formatter is fmt and new[0].level == logging.WARNING and new[0].maxBytes == 10485760
        assert root.handlers[0] is stream          # replacements join the end
        assert open(os.path.join(FILE_LOGS_DIR, "moved.log")).read() == "first\\nfirst\\n"
        LoggingMixin.set_root_logging_level(logging.ERROR)
        assert stream.level == logging.ERROR
        LoggingMixin.set_logging_filename(filename="moved")   # same path: untouched
        assert root.handlers[1:] == new and not new[0].stream.closed
        LoggingMixin.set_logging_filename("x.log")
        assert log_files() == ["x.log.log"]  # both handlers wrote moved.log: moved once, none lost
        assert [getattr(h, "baseFilename", "").endswith("x.log.log") for h in root.handlers] == [False, True, True]
    """,
    )


def test_set_logging_filename_without_rotating_handlers_and_empty_root(run_python, tmp_path):
    run(
        run_python,
        tmp_path,
        """
        root = logging.getLogger(ROOT_LOGGER_NAME)
        try:
            LoggingMixin.set_root_logging_level(10)
        except IndexError:
            pass
        else:
            raise AssertionError("no IndexError")
        root.addHandler(logging.NullHandler())
        LoggingMixin.set_logging_filename("y")
        assert len(root.handlers) == 1 and not os.path.exists(FILE_LOGS_DIR)
    """,
    )


@pytest.mark.parametrize("name", ["", "/tmp/evil", "../evil", "a/b", "..", "a..b"])
def test_set_logging_filename_stays_inside_the_log_folder(name):
    from tavrin_core.common.mixins import LoggingMixin

    with pytest.raises(ValueError, match="plain file name inside the log folder"):
        LoggingMixin.set_logging_filename(name)
