"""The display relay: a thread that republishes worker kernels' display data in the notebook."""

import json
import logging
import os
import queue
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest
import tavrin_core.ipython.view_relay as view_relay
import zmq
from _relay_helpers import (
    WAIT,
    FakeZmqShell,
    Publisher,
    content_frame,
    display,
    drain_iopub,
    execute,
    iopub_until,
    is_display,
    probe_drain,
    run_in_thread,
    running_kernel,
    wait_for,
    wire,
)

from tavrin_core.ipython import TavrinViewRelay

pytestmark = pytest.mark.timeout(120)

STDOUT = "application/vnd.jupyter.stdout"


@pytest.fixture
def zmq_shell(monkeypatch):
    """A shell the relay takes for a kernel shell (its display publisher records)."""
    shell = FakeZmqShell()
    monkeypatch.setattr(view_relay, "is_zmq_ipython_shell", lambda ipython_shell=None: ipython_shell is shell)
    return shell


@pytest.fixture
def relays():
    made = []

    def make(shell=None):
        relay = TavrinViewRelay(shell)
        made.append(relay)
        return relay

    yield make
    for relay in made:
        relay.close()
        if relay.ident is not None:
            relay.join(WAIT)
        assert not relay.is_alive()


@pytest.fixture
def running(relays, zmq_shell):
    """A started relay on the recording shell, with a publisher whose subscription is in place."""
    relay = relays(zmq_shell)
    relay.start()
    pub = Publisher(relay.iosub_port, relay.key)
    pub.sync(probe_drain(zmq_shell.display_pub))
    yield relay, pub, zmq_shell.display_pub
    pub.close()


# ---- construction, port, stop flag ---------------------------------------------------------


def test_fresh_relay(relays):
    relay = relays()
    assert isinstance(relay, threading.Thread) and not relay.daemon and not relay.is_alive()
    port = relay.iosub_port
    assert type(port) is int and 0 < port < 65536
    assert relay._iosub_socket.get(zmq.LAST_ENDPOINT).decode() == f"tcp://127.0.0.1:{port}"
    assert relay._zmq_ctx is not zmq.Context.instance()
    assert relay.stopped() is False
    relay.stop()
    assert relay.stopped() is True


def test_the_key_is_handed_only_for_a_relay_that_runs(relays):
    # A relay's key is random bytes of its own; a run is handed the key of a relay of this process only while
    # that relay runs, and a worker forked from this process finds the key of every relay not closed.
    relay, other = relays(), relays()
    port, key = relay.iosub_port, relay.key
    assert type(key) is bytes and len(key) >= 32 and key != other.key
    assert view_relay._known_relay_key(port) == key and view_relay._running_relay_key(port) is None
    relay.start()
    assert view_relay._running_relay_key(port) == key  # from its start on
    assert view_relay._running_relay_key(other.iosub_port) is None
    relay.close()
    relay.join(WAIT)
    assert view_relay._known_relay_key(port) is None and view_relay._running_relay_key(port) is None
    assert view_relay._known_relay_key(other.iosub_port) == other.key


def test_stopped_and_port_with_odd_port_values(relays):
    relay = relays()
    relay._iosub_port = None
    assert relay.stopped() is True and relay.iosub_port is None
    for value, name in [("1234", "str"), (True, "bool"), (12.0, "float")]:
        relay._iosub_port = value
        with pytest.raises(TypeError, match=rf"^Expected int, got {name}$"):
            relay.iosub_port


# ---- relaying with a kernel shell -----------------------------------------------------------


def test_display_data_is_published_as_it_came(running):
    relay, pub, recorder = running
    content = {
        "data": {"text/plain": "hello"},
        "metadata": {"component_id": "c1", "ok": True, "bad": False, "none": None},
        "transient": {},
    }
    pub.send_display(content)
    assert recorder.next() == ("publish", content)
    # frames are read as the wire protocol lays them out: more routing frames before the delimiter, buffers after
    # the content
    topic, *rest = wire(display("routed"), relay.key)
    pub.send(topic, b"another-ident", *rest, b"a buffer")
    assert recorder.next() == ("publish", display("routed"))
    recorder.nothing_more()


def test_a_display_update_is_republished_as_an_update(running):
    relay, pub, recorder = running
    shown = {"data": {"text/plain": "v1"}, "metadata": {}, "transient": {"display_id": "d1"}}
    update = {"data": {"text/plain": "v2"}, "metadata": {}, "transient": {"display_id": "d1"}}
    pub.send_display(shown)
    pub.send_display(update, msg_type="update_display_data")
    assert recorder.next() == ("publish", shown)
    assert recorder.next() == ("publish", {**update, "update": True})
    # an update needs the display it updates
    pub.send_display({"data": {"text/plain": "v3"}, "metadata": {}, "transient": {}}, msg_type="update_display_data")
    pub.send_display(display("after"))
    assert recorder.next() == ("publish", display("after"))
    recorder.nothing_more()


def test_text_that_is_not_utf8_shows_with_replacement_characters(running):
    # A worker's session encodes text decoded with surrogateescape (a non-UTF-8 file name) as its raw bytes.
    relay, pub, recorder = running
    text = "bad-" + b"\xff".decode("utf-8", "surrogateescape")
    frame = json.dumps({"data": {STDOUT: text}, "metadata": {}, "transient": {}}, ensure_ascii=False)
    pub.send_display(frame.encode("utf8", errors="surrogateescape"))
    assert recorder.next() == ("publish", {"data": {STDOUT: "bad-\ufffd"}, "metadata": {}, "transient": {}})


def test_only_messages_signed_with_the_relays_key_are_shown(running, caplog, monkeypatch):
    relay, pub, recorder = running
    other_key = b"0123456789abcdef-not-the-relays-key"
    body = content_frame(display("injected"))
    topic, delimiter, sig, header, parent, metadata, content = wire(body, relay.key)
    refused = [
        wire(body, None),  # no signature
        wire(body, other_key),  # another key
        [b"display_data", body],  # topic and content only
        [b"display_data", b"<IDS|MSG>", sig, header, parent, metadata],  # no content frame
        [topic, delimiter, sig, header, parent, metadata, content_frame(display("changed"))],  # not what was signed
        [topic, delimiter, sig.upper(), header, parent, metadata, content],  # a signature of another form
        [topic, b"", sig, header, parent, metadata, content],  # no delimiter
        wire({"token": "forged"}, other_key, topic=b"end_of_run"),  # a forged end-of-run marker
    ]
    with caplog.at_level(logging.DEBUG, logger=RELAY_LOGGER):
        for frames in refused:
            pub.send(*frames)
        pub.send_display(display("signed"))
        assert recorder.next() == ("publish", display("signed"))
        recorder.nothing_more()
        monkeypatch.setattr(view_relay, "_RUN_END_IDLE", 0.3)
        assert view_relay._await_run_end(relay.iosub_port, "forged") is False
        # the first is logged at debug level, the rest counted until the relay ends; never their content
        assert relay_reports(caplog) == [
            "TavrinViewRelay: skipped 1 relayed message(s) since the last report: "
            "it is not a message signed with the relay's key"
        ]
        relay.close()
        relay.join(WAIT)
    reports = relay_reports(caplog)
    assert reports[1:] == [reports[0].replace("skipped 1", f"skipped {len(refused) - 1}")]
    assert all(r.levelno == logging.DEBUG for r in caplog.records if r.name == RELAY_LOGGER)
    assert not any(
        b"injected" in r.getMessage().encode() or relay.key in r.getMessage().encode() for r in caplog.records
    )


@pytest.mark.parametrize(
    "topic", [b"stream", b"status", b"execute_result", b"display_data_x", b"display", b"", b"\xff"]
)
def test_other_topics_are_dropped(running, topic):
    relay, pub, recorder = running
    pub.send_display(display("dropped"), topic=topic)
    pub.send_display(display("after"))
    assert recorder.next() == ("publish", display("after"))
    recorder.nothing_more()


def test_clear_output_reaches_the_publishers_clear_output(running):
    relay, pub, recorder = running
    pub.send_display({"wait": True})
    pub.send_display({"wait": False})
    assert recorder.next() == ("clear_output", {"wait": True})
    assert recorder.next() == ("clear_output", {"wait": False})


def test_the_display_message_form_passes(running):
    relay, pub, recorder = running
    for content in [
        {"data": {"text/plain": "no metadata"}},
        {
            "data": {"text/plain": "named", "application/json": {"a": [1]}},
            "metadata": {},
            "transient": {"display_id": "d1"},
        },
        {"data": {"text/plain": "updated"}, "metadata": {}, "transient": {"display_id": "d1"}, "update": True},
        {"data": {"text/plain": "not updated"}, "metadata": {}, "transient": {}, "update": False},
    ]:
        pub.send_display(content)
        expected = {"metadata": None, "transient": None, **content}
        if not expected.get("update"):
            expected.pop("update", None)
        assert recorder.next() == ("publish", expected)
    recorder.nothing_more()


RELAY_LOGGER = "tavrin_core.ipython.view_relay"


def relay_reports(caplog):
    return [r.getMessage() for r in caplog.records if r.name == RELAY_LOGGER]


@pytest.mark.parametrize(
    "last_frame, fault",
    [
        (b"not json", "not JSON"),
        (b"\xff\xfe{}", "not JSON"),
        (b"[1, 2]", "not a JSON object"),
        (b"null", "not a JSON object"),
        (content_frame({"metadata": {}}), "data is missing or not a mapping"),
        (content_frame({"data": ["text/plain", "x"], "metadata": {}}), "data is missing or not a mapping"),
        (content_frame({"data": {"text/plain": "x"}, "metadata": []}), "metadata is not a mapping"),
        (content_frame({"data": {"text/plain": "x"}, "transient": [1]}), "transient is not a mapping"),
        (content_frame({"data": {"text/plain": "x"}, "transient": {"display_id": 5}}), "display_id is not text"),
        (
            content_frame({"data": {"text/plain": "x"}, "transient": {"display_id": "d"}, "update": 1}),
            "update is neither",
        ),
        (content_frame({"data": {"text/plain": "x"}, "transient": {}, "update": True}), "without a display id"),
        (content_frame({"data": {"text/plain": "x"}, "update": True}), "without a display id"),
        (content_frame({"data": {"text/plain": "x"}, "unknown": 1}), "entry other than"),
        (content_frame({"wait": True, "data": {"text/plain": "x"}}), "entry other than"),
        (content_frame({"wait": "soon"}), "wait is neither"),
        (content_frame(display("boom")), "republishing it raised an error"),
    ],
    ids=[
        "not-json",
        "not-utf8",
        "list",
        "null",
        "no-data",
        "data-list",
        "metadata-list",
        "transient-list",
        "display-id-int",
        "update-int",
        "update-no-id",
        "update-no-transient",
        "unknown-key",
        "wait-with-data",
        "wait-text",
        "publisher-raises",
    ],
)
def test_a_message_that_cannot_be_shown_is_skipped_and_logged(running, caplog, last_frame, fault):
    relay, pub, recorder = running
    recorder.fail_on = "boom"
    with caplog.at_level(logging.WARNING, logger=RELAY_LOGGER):
        pub.send(*wire(last_frame, relay.key))
        pub.send_display(display("still here"))
        assert recorder.next() == ("publish", display("still here"))
    recorder.nothing_more()
    assert relay.is_alive()
    reports = relay_reports(caplog)
    assert len(reports) == 1 and reports[0].startswith("TavrinViewRelay: skipped 1 relayed message(s)")
    assert fault in reports[0]


def test_skipped_messages_are_reported_once_per_kind_and_interval_with_a_count(running, caplog, monkeypatch):
    relay, pub, recorder = running
    monkeypatch.setattr(view_relay, "_REPORT_INTERVAL", 1.0)

    def mark(text):
        pub.send_display(display(text))
        assert recorder.next() == ("publish", display(text))

    def counts():
        return [(int(m.split()[2]), "JSON object" in m) for m in relay_reports(caplog)]

    with caplog.at_level(logging.WARNING, logger=RELAY_LOGGER):
        for _ in range(30):
            pub.send(*wire(b"[]", relay.key))
        for _ in range(20):
            pub.send_display({"data": "not a mapping"})
        mark("one")
        # the first of each kind at once, the rest counted
        assert counts() == [(1, True), (1, False)]
        time.sleep(1.2)
        pub.send(*wire(b"[]", relay.key))
        for _ in range(5):
            pub.send_display({"data": "not a mapping"})
        mark("two")
        # a kind is reported again once the interval is over, with what it counted
        assert counts()[2:] == [(30, True), (20, False)]
        relay.close()
        relay.join(WAIT)
    # what was counted and not yet reported goes out as the relay ends
    assert counts()[4:] == [(4, False)]
    recorder.nothing_more()


@pytest.mark.parametrize("errno, goes_on", [(zmq.EAGAIN, True), (zmq.ETERM, False)], ids=["EAGAIN", "ETERM"])
def test_zmq_errors_while_republishing_are_not_reported(running, caplog, errno, goes_on):
    # A ZeroMQ error counts as one of the loop's own: ETERM ends the loop, any
    # other is dropped; neither is logged, unlike a message that cannot be
    # republished.
    relay, pub, recorder = running

    def fail(data):
        if data.get("text/plain") == "zmq":
            raise zmq.ZMQError(errno)

    recorder.on_publish = fail
    with caplog.at_level(logging.DEBUG, logger="tavrin_core.ipython.view_relay"):
        pub.send_display(display("zmq"))
        if goes_on:
            pub.send_display(display("still here"))
            assert recorder.next() == ("publish", display("still here"))
            assert relay.is_alive()
        else:
            relay.join(WAIT)
            assert not relay.is_alive()
            recorder.nothing_more()
    assert [r.getMessage() for r in caplog.records if r.name == "tavrin_core.ipython.view_relay"] == []


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
def test_an_error_that_ends_the_thread_is_logged(running, caplog):
    relay, pub, recorder = running

    def leave(data):
        raise SystemExit("publisher asked to leave")

    recorder.on_publish = leave
    with caplog.at_level(logging.ERROR, logger="tavrin_core.ipython.view_relay"):
        pub.send_display(display("x"))
        relay.join(WAIT)
    assert not relay.is_alive()
    assert any("relay thread ends" in r.getMessage() for r in caplog.records)
    assert relay._iosub_socket.closed


def test_display_pub_is_looked_up_for_every_message(running, zmq_shell):
    relay, pub, first = running
    pub.send_display(display("one"))
    assert first.next() == ("publish", display("one"))
    from _relay_helpers import RecordingPublisher

    second = zmq_shell.display_pub = RecordingPublisher()
    pub.send_display(display("two"))
    assert second.next() == ("publish", display("two"))
    first.nothing_more()


# ---- relaying without a kernel shell ------------------------------------------------------


class RecordingStream:
    def __init__(self):
        self.events = []

    def write(self, text):
        if not isinstance(text, str):
            raise TypeError(f"write() argument must be str, not {type(text).__name__}")
        self.events.append(("write", text))

    def flush(self):
        self.events.append(("flush",))


# ---- end-of-run markers: what a pooled run published has been republished ---------------------


def await_in_thread(port, token):
    """_await_run_end on another thread; answers the thread and the list its answer goes to."""
    answer = []
    waiter = threading.Thread(target=lambda: answer.append(view_relay._await_run_end(port, token)), daemon=True)
    waiter.start()
    return waiter, answer


def test_a_run_end_is_confirmed_once_everything_before_it_is_republished(running):
    relay, pub, recorder = running
    gate = threading.Event()
    recorder.on_publish = lambda data: gate.wait(WAIT)  # the relay is busy republishing
    for i in range(3):
        pub.send_display(display(f"line {i}"))
    pub.send_display({"token": "run-1"}, topic=b"end_of_run")
    waiter, answer = await_in_thread(relay.iosub_port, "run-1")
    time.sleep(0.3)
    assert answer == []
    gate.set()
    waiter.join(WAIT)
    assert answer == [True]
    assert [recorder.next()[1]["data"]["text/plain"] for _ in range(3)] == ["line 0", "line 1", "line 2"]
    recorder.nothing_more()  # the marker itself is never shown


def test_waiting_for_a_run_end_is_bounded(running, relays, monkeypatch):
    relay, pub, recorder = running
    # a marker answers one wait
    pub.send_display({"token": "run-2"}, topic=b"end_of_run")
    assert view_relay._await_run_end(relay.iosub_port, "run-2") is True
    monkeypatch.setattr(view_relay, "_RUN_END_IDLE", 0.5)
    started = time.monotonic()
    assert view_relay._await_run_end(relay.iosub_port, "run-2") is False
    assert 0.4 < time.monotonic() - started < WAIT
    # a relay that never started, or none on that port in this process: no wait at all
    idle = relays()
    started = time.monotonic()
    assert view_relay._await_run_end(idle.iosub_port, "run-3") is False
    assert view_relay._await_run_end(1, "run-3") is False
    assert time.monotonic() - started < 0.5
    # a relay closed while a run waits for it ends the wait
    monkeypatch.setattr(view_relay, "_RUN_END_IDLE", 60.0)
    waiter, answer = await_in_thread(relay.iosub_port, "run-4")
    time.sleep(0.2)
    started = time.monotonic()
    relay.close()
    waiter.join(WAIT)
    assert answer == [False] and time.monotonic() - started < 2


def test_a_burst_faster_than_the_relay_is_relayed_whole_and_in_order(relays, zmq_shell):
    relay = relays(zmq_shell)
    relay.start()
    recorder = zmq_shell.display_pub
    # Unbounded on the sending side, as a worker's IOPub is: a publisher at ZeroMQ's default mark drops whatever
    # its I/O thread has not handed on yet, which on a loaded machine says more about the scheduler than the relay.
    pub = Publisher(relay.iosub_port, relay.key, sndhwm=0)
    try:
        pub.sync(probe_drain(recorder))
        # The relay is held in its first publish until all of them are sent: far more than a high-water mark of
        # 1,000 messages and the socket buffers hold. Nothing may be lost or reordered while it is held.
        gate = threading.Event()
        recorder.on_publish = lambda data: gate.wait(WAIT)
        n = 20_000
        for i in range(n):
            pub.send_display(display(str(i) + " " + "x" * 2000))
        time.sleep(0.5)
        gate.set()
        got = []
        try:
            while len(got) < n:
                got.append(recorder.next(timeout=2)[1]["data"]["text/plain"].split()[0])
        except queue.Empty:
            pass  # nothing more comes
        assert len(got) == n and got == [str(i) for i in range(n)]
    finally:
        pub.close()


@pytest.fixture(params=["plain-ipython-shell", "no-shell"])
def plain_relay(request, relays, monkeypatch):
    """A started relay without a kernel shell; the process streams record what it writes."""
    shell = None
    if request.param == "plain-ipython-shell":
        from IPython.core.interactiveshell import InteractiveShell

        shell = InteractiveShell()
    out, err = RecordingStream(), RecordingStream()
    # the streams are looked up at every write through the module's sys
    monkeypatch.setattr(view_relay, "sys", types.SimpleNamespace(stdout=out, stderr=err))
    relay = relays(shell)
    relay.start()
    pub = Publisher(relay.iosub_port, relay.key)
    deadline = time.monotonic() + WAIT
    while not out.events:  # probes until the subscription is in place
        assert time.monotonic() < deadline, "the relay never wrote a probe"
        pub.send_display({"data": {"application/vnd.jupyter.stdout": "."}})
        time.sleep(0.05)
    time.sleep(0.3)
    out.events.clear()
    yield relay, pub, out, err
    pub.close()


def test_without_kernel_shell_stream_text_goes_to_the_process_streams(plain_relay, caplog):
    relay, pub, out, err = plain_relay
    for content in [
        # both stream types: standard output only, nothing appended
        {"data": {"application/vnd.jupyter.stdout": "hi", "application/vnd.jupyter.stderr": "err"}},
        {"data": {"application/vnd.jupyter.stderr": "oops\n"}},
        {"data": {"text/html": "<b>dropped</b>"}},
        {"wait": True},
        {"data": "not a mapping"},  # logged
        {"data": {"application/vnd.jupyter.stdout": 42}},  # the stream refuses it: logged
        {"data": {"application/vnd.jupyter.stdout": "end"}},
    ]:
        pub.send_display(content)
    assert wait_for(lambda: ("write", "end") in out.events)
    assert out.events == [("write", "hi"), ("flush",), ("write", "end"), ("flush",)]
    # what could not be written is reported on the same stderr
    written = [event[1] for event in err.events if event[0] == "write"]
    assert written[0] == "oops\n" and len(written) == 3
    assert "data is missing" in written[1] and "stream text is not text" in written[2]
    assert relay.is_alive()
    assert len([r for r in caplog.records if r.name == "tavrin_core.ipython.view_relay"]) == 2


# ---- stop and close -------------------------------------------------------------------------


def test_stop_while_waiting_relays_one_more_message_then_ends(running):
    relay, pub, recorder = running
    relay.stop()
    time.sleep(0.2)
    assert relay.is_alive()  # still waiting in its receive
    pub.send_display(display("last"))
    assert recorder.next() == ("publish", display("last"))
    relay.join(WAIT)
    assert not relay.is_alive()
    pub.send_display(display("too late"))
    recorder.nothing_more()


def test_stop_before_start_has_no_effect(relays, zmq_shell):
    relay = relays(zmq_shell)
    relay.stop()
    relay.start()
    pub = Publisher(relay.iosub_port, relay.key)
    try:
        pub.sync(probe_drain(zmq_shell.display_pub))
        assert relay.is_alive()
    finally:
        pub.close()


def test_close_while_waiting_ends_the_thread(running):
    relay, pub, recorder = running
    assert run_in_thread(relay.close)
    relay.join(WAIT)
    assert not relay.is_alive()
    assert relay._iosub_socket.closed and relay._zmq_ctx.closed and relay.stopped()
    pub.send_display(display("after close"))
    recorder.nothing_more()
    relay.close()  # again: nothing happens


def test_close_while_the_relay_is_publishing(running):
    """close() from another thread while the relay is busy between receives returns and ends it."""
    relay, pub, recorder = running
    entered = threading.Event()

    def slow(data):
        if data.get("text/plain") == "slow":
            entered.set()
            time.sleep(0.5)

    recorder.on_publish = slow
    pub.send_display(display("slow"))
    assert entered.wait(WAIT)
    assert run_in_thread(relay.close)
    relay.join(WAIT)
    assert not relay.is_alive() and relay._zmq_ctx.closed


def test_close_on_the_relay_thread_itself(running):
    relay, pub, recorder = running
    recorder.on_publish = lambda data: data.get("text/plain") == "close" and relay.close()
    pub.send_display(display("close"))
    relay.join(WAIT)
    assert not relay.is_alive() and relay._zmq_ctx.closed


def test_close_of_an_unstarted_relay(relays):
    relay = relays()
    assert run_in_thread(relay.close, timeout=2)
    assert relay._iosub_socket.closed and relay._zmq_ctx.closed and relay.stopped()
    relay.close()
    with pytest.raises(RuntimeError):
        relay.join(0.1)  # never started


def test_a_running_relay_left_open_does_not_hold_the_interpreter_at_exit(tmp_path):
    code = textwrap.dedent(
        """
        import atexit, sys
        from tavrin_core.ipython import TavrinViewRelay
        relay = TavrinViewRelay()
        relay.start()
        atexit.register(lambda: sys.stderr.write(f"exit handlers ran, relay alive: {relay.is_alive()}"))
        """
    )
    env = dict(os.environ, JUPYTER_RUNTIME_DIR=str(tmp_path / "runtime"))
    try:
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=30, env=env, cwd=tmp_path)
    except subprocess.TimeoutExpired:
        pytest.fail("the interpreter still waited for the relay thread after 30 s")
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == b"exit handlers ran, relay alive: False"


def test_interpreter_exit_closes_an_unclosed_relay(tmp_path):
    # close() is registered for exit: a relay its owner left open (never started, or
    # ended by its stop flag) is released at exit, quietly.
    code = textwrap.dedent(
        """
        import sys
        from tavrin_core.ipython import TavrinViewRelay
        idle, ended = TavrinViewRelay(), TavrinViewRelay()
        ended._iosub_port = None  # stopped() answers true: run returns at once
        ended.start(); ended.join(5)
        print(idle.iosub_port > 0, ended.is_alive(), ended._zmq_ctx.closed)
        sys.stderr.write("END")
        """
    )
    env = dict(os.environ, JUPYTER_RUNTIME_DIR=str(tmp_path / "runtime"))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=60, env=env, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == [b"True", b"False", b"False"]
    assert proc.stderr == b"END"


# ---- in a real notebook kernel --------------------------------------------------------------


@pytest.fixture(scope="module")
def kernel(tmp_path_factory):
    with running_kernel(tmp_path_factory.mktemp("jupyter-runtime")) as kc:
        yield kc


def test_in_a_kernel(kernel, tmp_path):
    kc = kernel
    # The test plays the relay's worker too: it needs the key, which the kernel hands over in a file, as nothing
    # of the relay shows it.
    key_file = tmp_path / "key"
    port, _ = execute(
        kc,
        "import pathlib\n"
        "from tavrin_core.ipython import TavrinViewRelay\n"
        "relay = TavrinViewRelay(get_ipython())\n"
        "relay.start()\n"
        f"pathlib.Path({str(key_file)!r}).write_bytes(relay.key)\n"
        "relay.iosub_port",
    )
    key = key_file.read_bytes()
    pub, intruder = Publisher(int(port), key), Publisher(int(port))
    try:
        # probes until the republished display data reaches the kernel client, from both sockets
        deadline = time.monotonic() + WAIT
        while True:
            assert time.monotonic() < deadline, "nothing republished"
            pub.send_display(display("probe"))
            intruder.send(*wire(display("probe"), key))
            shown = [m for m in drain_iopub(kc, quiet=0.2) if is_display("probe")(m)]
            if len(shown) >= 2:
                break
        drain_iopub(kc)

        # Another local process sends what a front end would run: never shown, in no frame shape, unsigned or
        # signed with a key of its own.
        script = {"data": {"text/html": "<script>alert(1)</script>"}, "metadata": {}, "transient": {}}
        for _ in range(12):
            intruder.send(*wire(script, None))
            intruder.send(*wire(script, b"a-key-of-its-own"))
            intruder.send(b"display_data", content_frame(script))
            intruder.send(*wire({"wait": True}, None, msg_type="clear_output"))
        meta = {"component_id": "c1", "component_name": "n1"}
        pub.send_display(display("stream text", **meta), topic=b"stream")
        pub.send_display(display("hello", **meta))
        msg, seen = iopub_until(kc, is_display("hello"))
        assert msg["content"] == {"data": {"text/plain": "hello"}, "metadata": meta, "transient": {}}
        seen += drain_iopub(kc)
        assert [m["msg_type"] for m in seen if m["msg_type"] not in ("status",)] == ["display_data"]

        # a clear-output event and a display update of a worker's display publisher, sent the way a kernel
        # session sends them
        from jupyter_client.session import Session

        session = Session(key=key)
        session.send(pub.sock, "clear_output", {"wait": True}, ident=b"display_data")
        msg, _ = iopub_until(kc, lambda m: m["msg_type"] == "clear_output")
        assert msg["content"] == {"wait": True}
        for msg_type, text in [("display_data", "v1"), ("update_display_data", "v2")]:
            content = {"data": {"text/plain": text}, "metadata": meta, "transient": {"display_id": "d1"}}
            session.send(pub.sock, msg_type, content, ident=b"display_data")
            msg, _ = iopub_until(kc, lambda m: m["msg_type"] == msg_type)
            assert msg["content"] == content

        # Signed, and still not of the display message form: a fault of the relay's own worker, told in the
        # notebook's stderr (the first of each kind at once, then counted), never shown as output.
        for _ in range(200):
            pub.send(*wire(b"{broken", key))
            pub.send_display({"data": {"text/plain": "bad transient"}, "metadata": {}, "transient": [1]})
        pub.send_display(display("still here"))
        _, seen = iopub_until(kc, is_display("still here"))
        seen += drain_iopub(kc)
        assert [m["msg_type"] for m in seen if m["msg_type"] not in ("status", "stream")] == ["display_data"]
        assert [m["content"] for m in seen if m["msg_type"] == "stream"] == [
            {"name": "stderr", "text": f"TavrinViewRelay: skipped 1 relayed message(s) since the last report: {why}\n"}
            for why in ("its content is not JSON", "its transient is not a mapping")
        ]

        alive, _ = execute(kc, "relay.close(); relay.join(10); relay.is_alive()")
        assert alive == "False"
    finally:
        pub.close()
        intruder.close()


def test_a_relay_left_running_does_not_delay_the_kernels_shutdown(tmp_path):
    from _host_helpers import script_env
    from jupyter_client.manager import KernelManager

    marker = tmp_path / "exit-handlers-ran"
    km = KernelManager(kernel_name="python3", connection_file=str(tmp_path / "kernel.json"))
    km.start_kernel(env=script_env(tmp_path), cwd=str(tmp_path))
    kc = km.client()
    try:
        kc.start_channels()
        kc.wait_for_ready(timeout=60)
        execute(
            kc,
            "import atexit, pathlib\n"
            "from tavrin_core.ipython import TavrinViewRelay\n"
            "relay = TavrinViewRelay(get_ipython())\n"
            "relay.start()\n"
            f"atexit.register(pathlib.Path({str(marker)!r}).touch)\n",
        )
    finally:
        kc.stop_channels()
        # asks the kernel to shut down, waits for it to exit, kills it when it does not
        km.shutdown_kernel(now=False)
    # the kernel exited by itself: its exit handlers ran
    assert marker.exists()


# ---- what a peer can make the relay hold ---------------------------------------------------------
#
# The relay runs in a process of its own (the notebook kernel's stand-in, whose memory is read from /proc), and each
# sender is another local process: anyone local can connect to the relay's port, no key needed.

_RELAY_HOST = r"""
import json, os, sys, time
import tavrin_core.ipython.view_relay as view_relay
from tavrin_core.ipython import TavrinViewRelay

folder = sys.argv[1]

class Shell:
    def __init__(self):
        self.display_pub = self
        self.shown = []
        self.gate = None
    def publish(self, data, metadata=None, source=None, *, transient=None, update=False):
        if self.gate is None and os.path.exists(os.path.join(folder, "hold")):
            # held in its first publish until told to go on, as a relay thread kept from the interpreter lock
            self.gate = True
            open(os.path.join(folder, "held"), "w").close()
            deadline = time.monotonic() + 60
            while not os.path.exists(os.path.join(folder, "go-on")) and time.monotonic() < deadline:
                time.sleep(0.01)
        self.shown.append(data.get("text/plain", data.get("application/vnd.jupyter.stdout")))
    def clear_output(self, wait=False):
        pass

shell = Shell()
view_relay.is_zmq_ipython_shell = lambda ipython_shell=None: ipython_shell is shell
relay = TavrinViewRelay(shell)
relay.start()
with open(os.path.join(folder, "relay.tmp"), "w") as f:
    json.dump({"port": relay.iosub_port, "key": relay.key.hex()}, f)
os.rename(os.path.join(folder, "relay.tmp"), os.path.join(folder, "relay.json"))
deadline = time.monotonic() + 240
while not os.path.exists(os.path.join(folder, "stop")) and time.monotonic() < deadline:
    time.sleep(0.02)
alive = relay.is_alive()
relay.close()
relay.join(10)
with open(os.path.join(folder, "relay-result.json"), "w") as f:
    json.dump({"shown": shell.shown, "alive": alive}, f)
"""

_SENDER = r"""
import hashlib, hmac, json, os, socket, struct, sys, time
import zmq

how, port, key, folder = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3]), sys.argv[4]
arg = int(sys.argv[5]) if len(sys.argv) > 5 else 0

def wire(text, signed=True):
    header = json.dumps({"msg_id": os.urandom(8).hex(), "msg_type": "display_data"}).encode()
    content = json.dumps({"data": {"text/plain": text}, "metadata": {}, "transient": {}}).encode()
    sig = hmac.new(key, header + b"{}{}" + content, hashlib.sha256).hexdigest().encode()
    return [b"display_data", b"<IDS|MSG>", sig if signed else b"0" * 64, header, b"{}", b"{}", content]

report = {}
if how == "oversized":
    # one whole unsigned frame of `arg` bytes
    ctx = zmq.Context()
    s = ctx.socket(zmq.PUB)
    s.linger = 5000
    s.connect("tcp://127.0.0.1:%d" % port)
    time.sleep(0.5)  # the relay's subscription arrives
    frames = wire("x")
    frames[-1] = bytearray(arg)
    s.send_multipart(frames, copy=False)
    s.close()
    ctx.term()
elif how == "half-sent":
    # a frame announced at `arg` bytes of which a tenth is sent, then held, on a connection of its own that speaks
    # ZeroMQ's wire protocol (ZMTP 3.0, NULL security) as a publisher
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"\xff" + b"\x00" * 8 + b"\x7f" + b"\x03\x00" + b"NULL".ljust(20, b"\x00") + b"\x00" + b"\x00" * 31)
    ready = b"\x05READY" + b"\x0bSocket-Type" + struct.pack(">I", 3) + b"PUB"
    s.sendall(b"\x04" + bytes([len(ready)]) + ready)
    # the relay's greeting and READY: the handshake is over (a frame sent along with READY fails it)
    got = b""
    while len(got) < 64 + 2:
        got += s.recv(4096)
    time.sleep(0.3)
    s.sendall(b"\x02" + struct.pack(">Q", arg))
    chunk, sent = bytes(1 << 20), 0
    try:
        while sent < arg // 10:
            s.sendall(chunk)
            sent += len(chunk)
        time.sleep(2)  # held
        s.sendall(chunk)
        sent += len(chunk)
        report["refused"] = False
    except OSError:
        report["refused"] = True  # the relay hung up
    report["sent"] = sent
    s.close()
elif how == "flood":
    # unsigned 4 KB display messages as fast as they go, for `arg` seconds; the same frames each time
    ctx = zmq.Context()
    s = ctx.socket(zmq.PUB)
    s.linger = 0
    s.connect("tcp://127.0.0.1:%d" % port)
    time.sleep(0.5)
    frames = wire("f" * 4096, signed=False)
    n, end = 0, time.monotonic() + arg
    while time.monotonic() < end:
        for _ in range(1000):
            s.send_multipart(frames)
        n += 1000
    report["sent"] = n
    s.close()
    ctx.term()
elif how == "signed":
    # a worker's way: `arg` signed messages, its publisher keeping what the relay has not taken yet
    ctx = zmq.Context()
    s = ctx.socket(zmq.XPUB)
    s.sndhwm = 0
    s.linger = 60000
    s.connect("tcp://127.0.0.1:%d" % port)
    assert s.poll(30000), "no subscription from the relay"
    s.recv()
    for i in range(arg):
        s.send_multipart(wire("line %d" % i))
    s.close()
    ctx.term()  # returns once everything has left
with open(os.path.join(folder, how + ".json"), "w") as f:
    json.dump(report, f)
"""


def _rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


class RelayHost:
    """The relay in a process of its own; senders in processes of theirs; the relay process's memory sampled."""

    def __init__(self, tmp_path):
        self.folder = tmp_path / "relay-host"
        self.folder.mkdir()
        (tmp_path / "relay_host.py").write_text(_RELAY_HOST)
        (tmp_path / "sender.py").write_text(_SENDER)
        self.tmp_path = tmp_path
        self.env = dict(os.environ, JUPYTER_RUNTIME_DIR=str(tmp_path / "runtime"))
        self.proc = subprocess.Popen(
            [sys.executable, str(tmp_path / "relay_host.py"), str(self.folder)],
            env=self.env,
            cwd=tmp_path,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
        )
        self.senders = []
        assert wait_for(lambda: (self.folder / "relay.json").exists() or self.proc.poll() is not None, timeout=60)
        assert self.proc.poll() is None, self.proc.stdout.read().decode(errors="replace")
        relay = json.loads((self.folder / "relay.json").read_text())
        self.port, self.key = relay["port"], relay["key"]
        time.sleep(0.5)  # settled
        self.baseline = _rss(self.proc.pid)
        self.peak = self.baseline
        self._sampling = True
        self._sampler = threading.Thread(target=self._sample, daemon=True)
        self._sampler.start()

    def _sample(self):
        while self._sampling:
            try:
                self.peak = max(self.peak, _rss(self.proc.pid))
            except (OSError, AssertionError):
                return
            time.sleep(0.01)

    def send(self, how, arg):
        proc = subprocess.Popen(
            [
                sys.executable,
                str(self.tmp_path / "sender.py"),
                how,
                str(self.port),
                self.key,
                str(self.folder),
                str(arg),
            ],
            env=self.env,
            cwd=self.tmp_path,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
        )
        self.senders.append(proc)
        return proc

    def finished(self, proc, timeout=120):
        out, _ = proc.communicate(timeout=timeout)
        assert proc.returncode == 0, out.decode(errors="replace")[-3000:]
        return json.loads((self.folder / f"{proc.args[2]}.json").read_text())

    def growth(self):
        """The relay process's largest resident size so far, above its size once started (bytes)."""
        return self.peak - self.baseline

    def stop(self):
        self._sampling = False
        (self.folder / "stop").touch()
        try:
            out, _ = self.proc.communicate(timeout=60)
        finally:
            for proc in [self.proc, *self.senders]:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait(10)
        assert self.proc.returncode == 0, out.decode(errors="replace")[-3000:]
        return json.loads((self.folder / "relay-result.json").read_text())


MiB = 1 << 20


@pytest.mark.parametrize(
    "how, size",
    [("oversized", 200 * MiB), ("half-sent", 1 << 30)],
    ids=["a whole 200 MiB frame", "a 1 GiB frame a tenth sent"],
)
def test_an_oversized_frame_is_refused_before_the_relay_holds_it(tmp_path, how, size):
    host = RelayHost(tmp_path)
    try:
        got = host.finished(host.send(how, size))
        if how == "half-sent":
            assert got["refused"], got
        time.sleep(0.5)
        growth = host.growth()
        # the relay still shows its own workers' output
        host.finished(host.send("signed", 100))
    finally:
        result = host.stop()
    assert growth < 32 * MiB, f"the relay's process grew by {growth / MiB:.0f} MiB"
    assert result["alive"] and result["shown"] == [f"line {i}" for i in range(100)]


def test_a_flooding_peer_leaves_the_relay_bounded_and_its_workers_output_whole(tmp_path):
    host = RelayHost(tmp_path)
    try:
        flood = host.send("flood", 4)
        time.sleep(1.0)  # flooding by now
        worker = host.send("signed", 2000)
        flooded = host.finished(flood)
        host.finished(worker)
        growth = host.growth()
    finally:
        result = host.stop()
    assert flooded["sent"] > 20_000  # 80 MB at least, far past any bound the relay could have missed
    assert growth < 16 * MiB, f"the relay's process grew by {growth / MiB:.0f} MiB under {flooded['sent']} messages"
    # nothing of the worker's output is lost or reordered by the bounds
    assert result["alive"] and result["shown"] == [f"line {i}" for i in range(2000)]


_HELD_UP_RUN = r"""
import json, os, sys, time
import cloudpickle
from tavrin_core.executors.unit_runner import execute_in_process
from tavrin_core.misc.models import TavrinExecutionRequestModel

port, key, folder, lines = int(sys.argv[1]), bytes.fromhex(sys.argv[2]), sys.argv[3], int(sys.argv[4])
cell = (
    "import sys\n"
    "for i in range(%d):\n"
    "    sys.stdout.write('line %%d %%s\\n' %% (i, 'x' * 2000))\n"
    "open(%r, 'w').close()\n" % (lines, os.path.join(folder, "printed"))
)
started = time.monotonic()
raw = execute_in_process(port, cloudpickle.dumps(TavrinExecutionRequestModel(cell_code=cell)), True, False,
                         {"component_id": "c1", "component_name": "n1"}, relay_key=key)
with open(os.path.join(folder, "run.json"), "w") as f:
    json.dump({"status": int(cloudpickle.loads(raw).status), "seconds": time.monotonic() - started}, f)
"""


def test_a_run_that_ends_while_the_relay_is_held_up_loses_nothing(tmp_path):
    # The relay holds only a few messages of a peer: a run that ends while the relay is held up (here for seconds,
    # in its first publish) still has its last output queued in its own process, and it waits for it to leave.
    lines = 4000
    host = RelayHost(tmp_path)
    (tmp_path / "held_up_run.py").write_text(_HELD_UP_RUN)
    (host.folder / "hold").touch()
    env = dict(host.env, IPYTHONDIR=str(tmp_path / "ipython"), TMPDIR=str(tmp_path / "tmp"))
    (tmp_path / "tmp").mkdir()
    worker = subprocess.Popen(
        [sys.executable, str(tmp_path / "held_up_run.py"), str(host.port), host.key, str(host.folder), str(lines)],
        env=env,
        cwd=tmp_path,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
    )
    host.senders.append(worker)
    try:
        assert wait_for(lambda: (host.folder / "printed").exists() or worker.poll() is not None, timeout=120)
        assert (host.folder / "held").exists()
        time.sleep(3.0)  # the run is over and waits for its output to leave; the relay is still held
        (host.folder / "go-on").touch()
        out, _ = worker.communicate(timeout=120)
        assert worker.returncode == 0, out.decode(errors="replace")[-3000:]
    finally:
        result = host.stop()
    run = json.loads((host.folder / "run.json").read_text())
    assert run["status"] == 200
    text = "".join(t for t in result["shown"] if t is not None)
    assert text == "".join("line %d %s\n" % (i, "x" * 2000) for i in range(lines))
