import ast
import collections
import gc
import io
import json
import logging
import sys
import textwrap
import types
import weakref

import pytest
import tavrin_core.capture.output_tap as output_tap_module

from tavrin_core.capture import TavrinOutputTap

MD = {"component_id": "cid-1", "component_name": "comp"}


def texts(items):
    return [(i.type, i.name, i.text) for i in items]


def tap_for(shell, metadata=MD):
    return TavrinOutputTap(metadata=dict(metadata) if metadata is not None else None, ipython_shell=shell)


def assert_restored(tap, logger_info, logger_error, out_write, err_write):
    logger = tap.logger
    assert logger.info == logger_info and logger.error == logger_error
    assert sys.stdout.write == out_write and sys.stderr.write == err_write


# ---------------------------------------------------------------------------
# Construction, properties and contexts


def test_new_tap_state(shell, streams):
    md = dict(MD)
    tap = TavrinOutputTap(metadata=md, ipython_shell=shell)
    assert tap.metadata is md
    assert tap.is_unwrapped is True and tap.has_remaining_context is False
    assert tap._display_publish is None and tap._clear_output is None
    assert tap._stdout_write == streams.stdout.write and tap._stderr_write == streams.stderr.write
    assert tap.logger is logging.getLogger("tavrin_core.capture.output_tap.TavrinOutputTap")
    assert TavrinOutputTap().logger is tap.logger
    for prop in ("captured", "send_to_front", "verbose"):
        with pytest.raises(IndexError):
            getattr(tap, prop)


@pytest.mark.parametrize("method", ["wrap_methods", "store_context"])
@pytest.mark.parametrize("captured", [None, (), collections.UserList()])
def test_captured_not_a_list_is_refused_before_any_change(shell, streams, method, captured):
    tap = tap_for(shell)
    logger_info = tap.logger.info
    with pytest.raises(TypeError):
        getattr(tap, method)(captured)
    assert not tap.has_remaining_context
    assert tap.is_unwrapped and tap.logger.info == logger_info


def test_default_flags(shell, streams, wrapped):
    tap = tap_for(shell)
    a, b = [], []
    tap.store_context(a)
    assert (tap.captured, tap.send_to_front, tap.verbose) == (a, True, False)
    assert tap.is_unwrapped  # store_context installs nothing
    tap.remove_context()
    with wrapped(tap, b):
        assert tap.captured is b and tap.send_to_front is True and tap.verbose is True
    assert tap.is_unwrapped and not tap.has_remaining_context


@pytest.mark.parametrize(
    "field, value, message",
    [
        ("_metadata", collections.OrderedDict(), "Expected dict, got collections.OrderedDict"),
        ("_captured_list", ["not a list"], "Expected list, got str"),
    ],
)
def test_declared_results_are_checked(field, value, message):
    tap = TavrinOutputTap()
    setattr(tap, field, value)
    with pytest.raises(TypeError, match=f"^{message}$"):
        tap.metadata if field == "_metadata" else tap.captured


def test_empty_stack_raises_and_changes_nothing(shell, streams):
    tap = tap_for(shell)
    before = streams.stdout.__dict__.copy()
    for call in (tap.remove_context, tap.unwrap_methods):
        with pytest.raises(IndexError):
            call()
    assert tap._captured_list == [] == tap._send_to_front_list == tap._verbose_list
    assert streams.stdout.__dict__ == before and "info" not in tap.logger.__dict__


def test_wrap_replaces_four_methods_and_unwrap_restores(shell, streams, wrapped):
    tap = tap_for(shell)
    publish, clear = shell.display_pub.publish, shell.display_pub.clear_output
    items = []
    with wrapped(tap, items, send_to_front=True, verbose=False):
        assert not tap.is_unwrapped
        for obj, name in [
            (tap.logger, "info"),
            (tap.logger, "error"),
            (streams.stdout, "write"),
            (streams.stderr, "write"),
        ]:
            method = getattr(obj, name)
            assert isinstance(method, types.MethodType) and method.__self__ is obj
        assert method.__func__.__name__ == "_stream_write"
        assert streams.stdout.write.__func__ is streams.stderr.write.__func__
        assert tap.logger.info.__func__.__qualname__ == "TavrinOutputTap.wrap_methods.<locals>._logging_info"
        # not a ZeroMQ shell: the display publisher is left alone
        assert "publish" not in vars(shell.display_pub) and shell.display_pub.publish == publish
    assert tap.is_unwrapped
    assert "write" in vars(streams.stdout) and streams.stdout.write == tap._stdout_write
    assert tap.logger.info == tap._logging_info and tap.logger.error == tap._logging_error
    assert "publish" not in vars(shell.display_pub) and shell.display_pub.clear_output == clear
    print("after")
    assert streams.out() == "after\n" and len(items) == 0


def test_second_wrap_pushes_a_context_only(shell, streams):
    tap = tap_for(shell)
    l1, l2 = [], []
    tap.wrap_methods(l1, send_to_front=False, verbose=False)
    installed = sys.stdout.write
    tap.wrap_methods(l2, send_to_front=False, verbose=False)
    assert sys.stdout.write == installed
    print("two")
    tap.unwrap_methods()
    assert not tap.is_unwrapped
    print("one")
    tap.unwrap_methods()
    assert tap.is_unwrapped
    print("none")
    assert texts(l2) == [("stream", "stdout", "two"), ("stream", "stdout", "\n")]
    assert texts(l1) == [("stream", "stdout", "one"), ("stream", "stdout", "\n")]
    assert streams.out() == "none\n"


def test_rewrap_after_unwrap_installs_again(shell, streams):
    tap = tap_for(shell)
    first, second = [], []
    tap.wrap_methods(first, False, False)
    tap.unwrap_methods()
    tap.wrap_methods(second, False, False)
    sys.stdout.write("x")
    tap.unwrap_methods()
    assert (first, texts(second)) == ([], [("stream", "stdout", "x")])


def test_two_taps_nest_last_in_first_out(shell, streams):
    before = (logging.getLogger(TavrinOutputTap().logger.name).info, sys.stdout.write, sys.stderr.write)
    a_items, b_items = [], []
    a = tap_for(shell, {"component_id": "a", "component_name": "A"})
    a.wrap_methods(a_items, send_to_front=True, verbose=False)
    b = tap_for(shell, {"component_id": "b", "component_name": "B"})
    assert b._stdout_write == sys.stdout.write  # B saved A's replacement
    b.wrap_methods(b_items, send_to_front=True, verbose=False)
    print("passed")
    b.store_context([], send_to_front=False)  # B records only: A never sees it
    print("kept")
    b.remove_context()
    b.unwrap_methods()
    assert sys.stdout.write == b._stdout_write  # A's replacement is back
    a.unwrap_methods()
    assert (a.logger.info, sys.stdout.write, sys.stderr.write) == before
    assert texts(b_items) == [("stream", "stdout", "passed"), ("stream", "stdout", "\n")]
    assert texts(a_items) == texts(b_items)
    assert streams.out() == "passed\n"


def test_stale_taps_keep_their_documented_behaviour(shell, streams):
    # B is built while A is wrapped, so B saved A's replacements.
    a = tap_for(shell)
    a.wrap_methods([], send_to_front=True, verbose=False)
    b = tap_for(shell)
    a.unwrap_methods()
    # A is unwrapped now: B finds other methods in force and installs nothing.
    b_items = []
    b.wrap_methods(b_items, send_to_front=True, verbose=False)
    assert not b.is_unwrapped
    print("plain")
    assert b_items == [] and streams.out() == "plain\n"
    # Its final unwrap puts its stale saved methods (A's, context-less) back.
    b.unwrap_methods()
    with pytest.raises(IndexError):
        sys.stdout.write("x")
    del streams.stdout.write, streams.stderr.write
    print("fixed by hand")
    assert streams.out().endswith("fixed by hand\n")


# ---------------------------------------------------------------------------
# Replacement functions on a plain interactive shell


@pytest.mark.parametrize(
    "send_to_front, verbose, expected_out",
    [
        (True, False, "ab\n"),
        (False, True, "[TavrinComponentName=comp] ab\n"),
        (True, True, "[TavrinComponentName=comp] ab\nab\n"),
        (False, False, ""),
    ],
)
def test_print_two_letters(shell, streams, wrapped, send_to_front, verbose, expected_out):
    tap = tap_for(shell)
    items = []
    with wrapped(tap, items, send_to_front=send_to_front, verbose=verbose):
        results = [sys.stdout.write("ab"), sys.stdout.write("\n")]
    assert results == [2, 1]
    assert texts(items) == [("stream", "stdout", "ab"), ("stream", "stdout", "\n")]
    assert streams.out() == expected_out and streams.err() == ""


@pytest.mark.parametrize("verbose", [False, True])
def test_lone_surrogates_are_kept_and_passed_on_as_replacement_characters(shell, streams, wrapped, verbose):
    # A file name decoded with surrogateescape holds one; the streams here encode strictly, as a message does.
    tap = tap_for(shell)
    items = []
    with wrapped(tap, items, send_to_front=True, verbose=verbose):
        results = [sys.stdout.write("a\ud800b"), sys.stderr.write("c\udcffd\n")]
    assert results == [3, 4]
    assert texts(items) == [("stream", "stdout", "a\ufffdb"), ("stream", "stderr", "c\ufffdd\n")]
    assert "a\ufffdb" in streams.out() and streams.err() == "c\ufffdd\n"


@pytest.mark.parametrize(
    "method, message, lines",
    [
        ("info", "one\ntwo\n", ["one", "two", ""]),
        ("info", "one\r\ntwo", ["one\r", "two"]),
        ("info", "\n", []),
        ("info", "", [""]),
        ("error", "bad\n", ["bad", ""]),
    ],
)
def test_logger_echo_lines(shell, streams, wrapped, method, message, lines):
    tap = tap_for(shell)
    items = []
    with wrapped(tap, items, send_to_front=True, verbose=True):
        assert getattr(tap.logger, method)(message) is None
    written = "".join(f"[TavrinComponentName=comp] {line}\n" for line in lines)
    assert (streams.out(), streams.err()) == ((written, "") if method == "info" else ("", written))
    assert items == []


@pytest.mark.parametrize("metadata", [None, {}, {"component_id": "x"}, {"component_name": None}])
def test_echo_without_component_name(shell, streams, wrapped, metadata):
    tap = tap_for(shell, metadata)
    with wrapped(tap, [], send_to_front=False, verbose=True):
        print("hi")
    assert streams.out() == "[TavrinComponentName=None] hi\n"


def test_component_name_must_be_text(shell, streams, wrapped):
    tap = tap_for(shell, {"component_name": 7})
    with wrapped(tap, [], send_to_front=False, verbose=True):
        with pytest.raises(TypeError, match="^Expected unicode, got int$"):
            tap.logger.info("x")
        with pytest.raises(TypeError, match="^Expected unicode, got int$"):
            print("x")


class NamedBytesIO(io.BytesIO):
    def __init__(self, name):
        super().__init__()
        self.name = name


class PlainWriter:
    """A stream that is neither a text-stream wrapper nor a kernel stream."""

    def __init__(self, name):
        self.name = name
        self.text = ""

    def write(self, s):
        self.text += s
        return len(s)


@pytest.mark.parametrize(
    "make_stderr, recorded, goes_to",
    [
        (None, "stderr", "stderr"),  # the "<stderr>" text wrapper of the fixture
        (lambda: io.TextIOWrapper(NamedBytesIO("stderr")), "stderr", "stderr"),
        # a stream opened on a file descriptor is named by that number: no "stderr" in it
        (lambda: io.TextIOWrapper(NamedBytesIO(2)), "stdout", "stdout"),
        (lambda: PlainWriter("<stderr>"), "stdout", "stdout"),
        (lambda: io.StringIO(), "stdout", "stdout"),
    ],
)
def test_stream_name_decides_where_text_goes(shell, streams, monkeypatch, wrapped, make_stderr, recorded, goes_to):
    if make_stderr is not None:
        monkeypatch.setattr(sys, "stderr", make_stderr())
    saved_err = []
    tap = tap_for(shell)
    tap._stderr_write = saved_err.append  # the saved method text goes on to
    items = []
    with wrapped(tap, items, send_to_front=True, verbose=False):
        assert sys.stderr.write("oops") == 4
    assert texts(items) == [("stream", recorded, "oops")]
    assert (saved_err, streams.out()) == ((["oops"], "") if goes_to == "stderr" else ([], "oops"))


def test_empty_write_is_recorded_and_passed_on(shell, streams, wrapped):
    tap = tap_for(shell)
    seen = []
    items = []
    with wrapped(tap, items, send_to_front=True, verbose=True):
        tap._stdout_write = seen.append  # after wrapping: the tap compares it to tell whether it is wrapped
        assert sys.stdout.write("") == 0
    assert texts(items) == [("stream", "stdout", "")]
    assert seen == ["[TavrinComponentName=comp] \n", ""]


@pytest.mark.parametrize(
    "call",
    [
        lambda t: sys.stdout.write(b"x"),
        lambda t: sys.stderr.write(None),
        lambda t: t.logger.info(3),
        lambda t: t.logger.info("a %s", 1),  # the logger's own formatting arguments are not taken
        lambda t: t.logger.error(),
        lambda t: t.logger.error("x", exc_info=True),
    ],
)
def test_refused_replacement_call_records_and_writes_nothing(shell, streams, wrapped, call):
    tap = tap_for(shell)
    items = []
    with wrapped(tap, items, send_to_front=True, verbose=True):
        with pytest.raises(TypeError):
            call(tap)
    assert items == [] and streams.out() == "" and streams.err() == ""


def test_item_kept_when_passing_on_fails(shell, streams, wrapped):
    tap = tap_for(shell)

    def broken(text):
        raise OSError("stream closed")

    items = []
    with wrapped(tap, items, send_to_front=True, verbose=False):
        tap._stdout_write = broken
        with pytest.raises(OSError, match="stream closed"):
            sys.stdout.write("lost?")
    assert texts(items) == [("stream", "stdout", "lost?")]


def test_run_cell_output_is_captured(shell, streams, wrapped):
    tap = tap_for(shell)
    items = []
    with wrapped(tap, items, send_to_front=False, verbose=False):
        shell.run_cell("import sys\nprint('out')\nprint('err', file=sys.stderr)", store_history=False)
    assert texts(items) == [
        ("stream", "stdout", "out"),
        ("stream", "stdout", "\n"),
        ("stream", "stderr", "err"),
        ("stream", "stderr", "\n"),
    ]
    assert streams.out() == streams.err() == ""


def test_module_globals_are_looked_up_at_call_time(shell, streams, monkeypatch, wrapped):
    calls = []
    real = output_tap_module.TavrinCapturedModel

    def counting(**kw):
        calls.append(kw)
        return real(**kw)

    monkeypatch.setattr(output_tap_module, "TavrinCapturedModel", counting)
    tap = tap_for(shell)
    with wrapped(tap, [], send_to_front=False, verbose=False):
        sys.stdout.write("z")
    assert calls == [{"type": "stream", "name": "stdout", "text": "z"}]


# ---------------------------------------------------------------------------
# Mended faults


@pytest.mark.parametrize("rebind", ["stdout", "stderr", "both"])
def test_unwrap_restores_the_patched_streams_after_rebinding(shell, streams, monkeypatch, rebind):
    tap = tap_for(shell)
    items = []
    tap.wrap_methods(items, send_to_front=True, verbose=False)
    others = {}
    for name in ("stdout", "stderr") if rebind == "both" else (rebind,):
        others[name] = io.StringIO()
        setattr(sys, name, others[name])  # as a cell might do
    tap.unwrap_methods()
    # the objects the tap patched have their own methods back ...
    assert streams.stdout.write == tap._stdout_write and streams.stderr.write == tap._stderr_write
    # ... and the objects the cell bound were never touched
    for other in others.values():
        assert "write" not in vars(other)
        other.write("own")
        assert other.getvalue() == "own"
    monkeypatch.setattr(sys, "stdout", streams.stdout)
    monkeypatch.setattr(sys, "stderr", streams.stderr)
    print("printing works")
    print("so does stderr", file=sys.stderr)
    assert items == []
    assert streams.out() == "printing works\n" and streams.err() == "so does stderr\n"
    assert tap.is_unwrapped


def test_rebound_stream_inside_nested_taps(shell, streams, monkeypatch):
    a_items, b_items = [], []
    a = tap_for(shell)
    a.wrap_methods(a_items, send_to_front=True, verbose=False)
    other = io.StringIO()
    monkeypatch.setattr(sys, "stdout", other)
    b = tap_for(shell)  # saves the rebound stream's own write
    b.wrap_methods(b_items, send_to_front=True, verbose=False)
    print("to other")
    b.unwrap_methods()
    monkeypatch.setattr(sys, "stdout", streams.stdout)
    a.unwrap_methods()
    print("back")
    assert texts(b_items) == [("stream", "stdout", "to other"), ("stream", "stdout", "\n")]
    assert a_items == [] and other.getvalue() == "to other\n" and streams.out() == "back\n"
    assert "write" not in vars(other) or other.write == b._stdout_write


class SlotStream:
    """A stream whose write cannot be replaced."""

    __slots__ = ("text",)

    def __init__(self):
        self.text = ""

    def write(self, s):
        self.text += s
        return len(s)


class StrictPublisher:
    __slots__ = ("publish_calls", "publish")

    def __init__(self):
        self.publish_calls = []

    def clear_output(self, wait=False):
        pass


class FailingStore(TavrinOutputTap):
    def store_context(self, captured, send_to_front=True, verbose=False):
        raise RuntimeError("no room")


@pytest.mark.parametrize(
    "case, error",
    [
        ("stderr_read_only", AttributeError),  # fails at the fourth replacement
        ("shell_without_publisher", AttributeError),  # fails after the two streams
        ("publisher_half_patchable", AttributeError),  # fails at clear_output
        ("store_context_fails", RuntimeError),  # everything installed, then the push fails
    ],
)
def test_failed_wrap_is_rolled_back(shell, streams, monkeypatch, case, error):
    cls, tap_shell = TavrinOutputTap, shell
    if case == "stderr_read_only":
        monkeypatch.setattr(sys, "stderr", SlotStream())
    elif case == "store_context_fails":
        cls = FailingStore
    publisher = StrictPublisher()
    if case == "publisher_half_patchable":
        tap_shell = types.SimpleNamespace(display_pub=publisher)
    tap = cls(metadata=dict(MD), ipython_shell=tap_shell)
    if case in ("shell_without_publisher", "publisher_half_patchable"):
        # the shell counts as a kernel shell only from now on
        if case == "shell_without_publisher":
            tap._ipython_shell = types.SimpleNamespace()
        monkeypatch.setattr(output_tap_module, "is_zmq_ipython_shell", lambda ipython_shell=None: True)
    before = (tap.logger.info, tap.logger.error, sys.stdout.write, sys.stderr.write)
    items = []
    with pytest.raises(error):
        tap.wrap_methods(items, send_to_front=True, verbose=True)
    assert not tap.has_remaining_context
    assert_restored(tap, *before)
    assert "info" not in vars(tap.logger) and "write" not in vars(streams.stdout)
    assert not hasattr(publisher, "publish")
    print("printing works")
    sys.stderr.write("stderr too\n")
    assert items == [] and streams.out() == "printing works\n"
    if case == "store_context_fails":
        return
    # the tap itself is still usable once the cause is gone
    monkeypatch.setattr(output_tap_module, "is_zmq_ipython_shell", lambda ipython_shell=None: False)
    monkeypatch.setattr(sys, "stderr", streams.stderr)
    tap._stderr_write = streams.stderr.write
    tap.wrap_methods(items, send_to_front=False, verbose=False)
    print("captured")
    tap.unwrap_methods()
    assert texts(items)[0] == ("stream", "stdout", "captured")


@pytest.mark.parametrize(
    "a_send, b_send, expected_out, a_expected",
    [
        (
            True,
            True,
            "[TavrinComponentName=B] hi\n[TavrinComponentName=A] hi\nhi\n",
            ["[TavrinComponentName=B] hi\n", "hi", "\n"],
        ),
        (False, True, "[TavrinComponentName=A] hi\n", ["[TavrinComponentName=B] hi\n", "hi", "\n"]),
        (True, False, "[TavrinComponentName=B] hi\n", ["[TavrinComponentName=B] hi\n"]),
        (False, False, "", ["[TavrinComponentName=B] hi\n"]),
    ],
)
def test_nested_verbose_taps_echo_once_each(shell, streams, wrapped, a_send, b_send, expected_out, a_expected):
    before = (TavrinOutputTap().logger.info, sys.stdout.write)
    a_items, b_items = [], []
    a = tap_for(shell, {"component_id": "a", "component_name": "A"})
    with wrapped(a, a_items, send_to_front=a_send, verbose=True):
        b = tap_for(shell, {"component_id": "b", "component_name": "B"})
        with wrapped(b, b_items, send_to_front=b_send, verbose=True):
            print("hi")
    assert streams.out() == expected_out
    assert [i.text for i in b_items] == ["hi", "\n"]
    assert [i.text for i in a_items] == a_expected
    assert (a.logger.info, sys.stdout.write) == before
    print("printing works")
    assert streams.out().endswith("printing works\n")


def test_nested_verbose_taps_error_log(shell, streams, wrapped):
    a_items = []
    a = tap_for(shell, {"component_name": "A"})
    with wrapped(a, a_items, send_to_front=True, verbose=True):
        b = tap_for(shell, {"component_name": "B"})
        with wrapped(b, [], send_to_front=True, verbose=True):
            b.logger.error("boom\ntrace")
    lines = "[TavrinComponentName=B] boom\n[TavrinComponentName=B] trace\n"
    assert streams.err() == lines and streams.out() == ""
    assert [(i.name, i.text) for i in a_items] == [("stderr", line + "\n") for line in lines.splitlines()]


def test_replacements_hold_their_tap_where_the_collector_sees_it(shell, streams):
    # A replacement keeps its tap alive (a stream that keeps the replacement keeps the tap): the garbage collector
    # must see that reference, or a cycle through a replaced stream is never collected.
    tap = tap_for(shell)
    tap.wrap_methods([], send_to_front=False, verbose=False)
    try:
        replacements = [sys.stdout.write.__func__, tap.logger.info.__func__, tap.logger.error.__func__]
    finally:
        tap.unwrap_methods()
    for function in replacements:
        held = [r for r in gc.get_referents(function) if type(r) is tuple]
        assert any(tap in objects for objects in held), function
    # a cycle: the stream keeps the replacement, the tap keeps the stream
    stream = io.StringIO()
    stream.write = types.MethodType(replacements[0], stream)
    tap.kept = stream
    gone = weakref.ref(tap)
    del tap, stream, replacements, function, held
    gc.collect()
    assert gone() is None


# ---------------------------------------------------------------------------
# ZeroMQ kernel shell (a real ipykernel kernel)

PRELUDE = """
import json, sys
from IPython import get_ipython
from IPython.display import display, clear_output
from tavrin_core.capture import TavrinOutputTap
from tavrin_core.ipython import is_zmq_ipython_shell
shell = get_ipython()
MD = {"component_id": "cid-1", "component_name": "comp"}
def dump(items):
    return [i.to_tavrin_dict() for i in items]
"""


@pytest.fixture(scope="module")
def zmq(kernel):
    _, reply = kernel.run(PRELUDE, timeout=60)
    assert reply["status"] == "ok", reply

    def run(body, send_to_front=True, verbose=False, metadata="dict(MD)", result="dump(items)"):
        code = "\n".join(
            [
                "items = []",
                f"tap = TavrinOutputTap(metadata={metadata}, ipython_shell=shell)",
                f"tap.wrap_methods(items, send_to_front={send_to_front}, verbose={verbose})",
                "try:",
                textwrap.indent(textwrap.dedent(body).strip("\n"), "    "),
                "finally:",
                "    tap.unwrap_methods()",
            ]
        )
        msgs, reply = kernel.run(code, user_expressions={"r": f"json.dumps({result})"})
        assert reply["status"] == "ok", reply.get("traceback")
        value = reply["user_expressions"]["r"]
        assert value["status"] == "ok", value
        return msgs, json.loads(ast.literal_eval(value["data"]["text/plain"]))

    return run


def of_type(msgs, msg_type):
    return [m["content"] for m in msgs if m["msg_type"] == msg_type]


def stream_text(msgs, name="stdout"):
    return "".join(c["text"] for c in of_type(msgs, "stream") if c["name"] == name)


def test_kernel_tap_saves_and_restores_the_publisher(zmq):
    _, r = zmq(
        "state = [tap.is_unwrapped, type(shell.display_pub.publish.__func__).__name__]",
        result="[is_zmq_ipython_shell(ipython_shell=shell), tap._display_publish.__func__.__name__,"
        " tap.is_unwrapped, shell.display_pub.publish == tap._display_publish,"
        " shell.display_pub.clear_output == tap._clear_output, shell.display_pub.publish.__self__ is shell.display_pub,"
        " state]",
    )
    assert r == [True, "publish", True, True, True, True, [False, "function"]]


@pytest.mark.parametrize(
    "stream, mime",
    [("sys.stdout", "application/vnd.jupyter.stdout"), ("sys.stderr", "application/vnd.jupyter.stderr")],
)
def test_kernel_stream_text_is_published_then_written(zmq, stream, mime):
    msgs, items = zmq(f"print('ab', file={stream})")
    name = mime.rsplit(".", 1)[1]
    assert [(i["type"], i["name"], i["text"]) for i in items] == [("stream", name, "ab"), ("stream", name, "\n")]
    shown = of_type(msgs, "display_data")
    assert [c["data"] for c in shown] == [{mime: "ab"}, {mime: "\n"}]
    assert all(c["metadata"] == {"component_id": "cid-1", "component_name": "comp"} for c in shown)
    assert all(c["transient"] == {} for c in shown)
    assert stream_text(msgs, name) == "ab\n"


def test_kernel_verbose_without_sending(zmq):
    msgs, items = zmq("print('ab')", send_to_front=False, verbose=True)
    assert [i["text"] for i in items] == ["ab", "\n"]
    assert of_type(msgs, "display_data") == []
    assert stream_text(msgs) == "[TavrinComponentName=comp] ab\n"


@pytest.mark.parametrize(
    "metadata, body, expected_md, caller_md",
    [
        # the run's entries win and the caller's dictionary is changed in place
        (
            "dict(MD)",
            "md = {'component_id': 'mine', 'x': 1}\nshell.display_pub.publish({'text/plain': 'v'}, md)",
            {"component_id": "cid-1", "x": 1, "component_name": "comp"},
            {"component_id": "cid-1", "x": 1, "component_name": "comp"},
        ),
        ("dict(MD)", "md = None\nshell.display_pub.publish({'text/plain': 'v'})", MD, None),
        ("None", "md = None\nshell.display_pub.publish({'text/plain': 'v'})", None, None),
        ("dict(MD)", "md = None\ndisplay('v')", MD, None),
    ],
)
def test_kernel_display_metadata_merge(zmq, metadata, body, expected_md, caller_md):
    msgs, (items, md) = zmq(body, metadata=metadata, result="[dump(items), md]")
    assert md == caller_md
    (item,) = items
    assert item["type"] == "display_data"
    assert item["data"]["text/plain"] == ("'v'" if "display(" in body else "v")
    assert item["metadata"] == expected_md and item["transient"] is None and item["update"] is False
    (shown,) = of_type(msgs, "display_data")
    assert shown["metadata"] == (expected_md or {})  # the publisher sends None as {}
    assert shown["data"] == item["data"]


def test_kernel_publish_arguments_and_errors(zmq):
    _, r = zmq(
        """
        refused = 0
        for call in (lambda: shell.display_pub.publish(None),
                     lambda: shell.display_pub.publish({}, [], None),
                     lambda: shell.display_pub.publish({}, None, ()),
                     lambda: shell.display_pub.publish({}, None, None, False, 5)):
            try:
                call()
            except TypeError:
                refused += 1
        shell.display_pub.publish(data={'text/plain': 'u'}, transient={'display_id': 'd1'}, update=True)
        """,
        result="[refused, dump(items)]",
    )
    refused, items = r
    assert refused == 4
    # a refused call records nothing
    (item,) = items
    assert item["transient"] == {"display_id": "d1"} and item["update"] is True


@pytest.mark.parametrize(
    "body, wait",
    [("clear_output()", False), ("clear_output(wait=True)", True), ("shell.display_pub.clear_output(True)", True)],
)
def test_kernel_clear_output(zmq, body, wait):
    msgs, items = zmq(body)
    assert items == [
        {
            "type": "clear_output",
            "wait": wait,
            "data": None,
            "metadata": None,
            "transient": None,
            "update": False,
            "name": None,
            "text": None,
        }
    ]
    assert of_type(msgs, "clear_output") == [{"wait": wait}]


def test_kernel_without_sending_records_only(zmq):
    msgs, items = zmq("print('x')\ndisplay('d')\nclear_output()", send_to_front=False)
    assert [i["type"] for i in items] == ["stream", "stream", "display_data", "clear_output"]
    assert [m["msg_type"] for m in msgs if m["msg_type"] not in ("status", "execute_input")] == []


def test_kernel_nested_taps(zmq):
    msgs, r = zmq(
        """
        inner = []
        b = TavrinOutputTap(metadata={"component_id": "b", "component_name": "B"}, ipython_shell=shell)
        b.wrap_methods(inner, send_to_front=True, verbose=True)
        try:
            print("hi")
            display("d", metadata={"component_id": "mine"})
        finally:
            b.unwrap_methods()
        """,
        verbose=True,
        result="[dump(items), dump(inner), shell.display_pub.publish == tap._display_publish, b.metadata, tap.metadata]",
    )
    outer, inner, restored, b_metadata, a_metadata = r
    assert restored
    # passing text on to the outer tap does not rewrite either run's metadata
    assert b_metadata == {"component_id": "b", "component_name": "B"} and a_metadata == MD
    b_md = {"component_id": "b", "component_name": "B"}
    assert [(i["type"], i["text"]) for i in inner] == [("stream", "hi"), ("stream", "\n"), ("display_data", None)]
    assert inner[2]["metadata"] == b_md
    # the outer run sees what the inner one passed on, with its own metadata merged over
    assert [i["metadata"] for i in outer if i["type"] == "display_data"][-1] == MD
    shown = of_type(msgs, "display_data")
    assert shown[-1]["data"] == {"text/plain": "'d'"} and shown[-1]["metadata"] == MD
    out = stream_text(msgs)
    assert out.count("[TavrinComponentName=B] hi\n") == 1 and out.count("[TavrinComponentName=comp] hi\n") == 1


def test_kernel_rebound_stdout_and_printing_afterwards(zmq, kernel):
    msgs, r = zmq(
        """
        import io
        real = sys.stdout
        sys.stdout = io.StringIO()
        """,
        result="[sys.stdout is real, 'write' in vars(sys.stdout), real.write == tap._stdout_write]",
    )
    # the rebinding outlives the cell: the next cell restores it
    assert r == [False, False, True]
    _, reply = kernel.run("sys.stdout = real")
    assert reply["status"] == "ok"
    msgs, reply = kernel.run("print('printing works')")
    assert reply["status"] == "ok" and stream_text(msgs) == "printing works\n"


def test_kernel_stream_text_is_published_without_flushing_first(zmq):
    # The kernel's publisher flushes both streams before each display, each flush waiting for a round trip
    # through the IOPub thread. Forwarded stream text carries the text itself and skips that; a real display
    # still flushes, so text printed before it reaches the front end before it.
    msgs, (flushed_at, shadow_left) = zmq(
        """
        cls = type(shell.display_pub)
        real_flush = cls._flush_streams
        flushed_at = []
        cls._flush_streams = lambda self: (flushed_at.append(len(items)), real_flush(self))[1]
        try:
            for i in range(3):
                print(i)
            display("shown")
            print("after")
        finally:
            cls._flush_streams = real_flush
        """,
        result="[flushed_at, '_flush_streams' in vars(shell.display_pub)]",
    )
    assert flushed_at == [7] and not shadow_left  # once: for the display, the run's 7th item
    # still one display message per write, as before
    out = "application/vnd.jupyter.stdout"
    shown = of_type(msgs, "display_data")
    assert [c["data"] for c in shown] == (
        [{out: t} for t in ("0", "\n", "1", "\n", "2", "\n")]
        + [{"text/plain": "'shown'"}]
        + [{out: "after"}, {out: "\n"}]
    )
    assert all(c["metadata"] == MD for c in shown)
    at = next(i for i, m in enumerate(msgs) if m["msg_type"] == "display_data" and "text/plain" in m["content"]["data"])
    assert stream_text(msgs[:at]) == "0\n1\n2\n" and stream_text(msgs[at:]) == "after\n"


def test_kernel_a_failing_key_comparison_in_the_publisher_is_an_error(zmq):
    # The publisher's own attributes are searched for its flush method; a key whose comparison fails there makes
    # the write fail with that error, instead of being taken for "present" with the error left set.
    _, r = zmq(
        """
        class Key:
            compared = 0
            def __hash__(self):
                return hash("_flush_streams")
            def __eq__(self, other):
                Key.compared += 1
                if Key.compared > 1:
                    raise LookupError("no comparing")
                return False
        key = Key()
        vars(shell.display_pub)[key] = None
        try:
            print("x", end="")
        except LookupError as exc:
            outcome = repr(exc)
        finally:
            del vars(shell.display_pub)[key]
        after = repr(sys.exc_info()[1])
        """,
        result="[outcome, after, '_flush_streams' in vars(shell.display_pub)]",
    )
    assert r == ["LookupError('no comparing')", "None", False]
