"""TavrinIPEngineHost: the kernel application of worker processes.

Cases that initialise the application run in their own interpreter
(see _host_helpers); the method-level cases only build an application object.
"""

import io
import logging
import os
import re
import signal
import time
import types

import pytest
import zmq
from _host_helpers import run_scenario
from ipykernel.kernelapp import IPKernelApp, _ctrl_c_message

engine_host = pytest.importorskip("tavrin_core.ipython.engine_host")
TavrinIPEngineHost = engine_host.TavrinIPEngineHost


# ---------------------------------------------------------------- class shape


def test_class_is_a_kernel_application():
    assert issubclass(TavrinIPEngineHost, IPKernelApp)
    # traits declared by the base keep working on the subclass
    assert TavrinIPEngineHost.class_traits()["iopub_port"].default_value == 0


@pytest.fixture
def app():
    """An application object that is never initialised (no singleton either)."""
    a = TavrinIPEngineHost()
    yield a


class _FakeSocket:
    def __init__(self, random_port=40123):
        self.calls = []
        self.random_port = random_port

    def bind_to_random_port(self, iface):
        self.calls.append(("bind_to_random_port", iface))
        return self.random_port

    def connect(self, url):
        self.calls.append(("connect", url))

    def bind(self, url):
        self.calls.append(("bind", url))


@pytest.mark.parametrize(
    "call",
    [
        lambda a, s: a.initialize(("--iopub=1",)),
        lambda a, s: a.initialize(type("L", (list,), {})()),
        lambda a, s: a._connect_socket(s, True),
        lambda a, s: a._connect_socket(s, 5.0),
    ],
    ids=["argv-tuple", "argv-list-subclass", "port-bool", "port-float"],
)
def test_a_wrong_argument_is_refused_before_any_side_effect(app, call):
    s = _FakeSocket()
    with pytest.raises(TypeError, match="'argv'|'port'"):
        call(app, s)
    assert "_iopub_mode" not in vars(app)
    assert s.calls == []


@pytest.mark.parametrize(
    "transport, ip, port, existing, expected_calls, expected_port",
    [
        ("tcp", "127.0.0.1", 5555, [], [("connect", "tcp://127.0.0.1:5555")], 5555),
        ("tcp", "127.0.0.1", 0, [], [("bind_to_random_port", "tcp://127.0.0.1")], 40123),
        ("tcp", "127.0.0.1", -3, [], [("bind_to_random_port", "tcp://127.0.0.1")], 40123),
        ("ipc", "kernel", 7, [], [("connect", "ipc://kernel-7")], 7),
        ("ipc", "kernel", 0, ["kernel-1", "kernel-2"], [("bind", "ipc://kernel-3")], 3),
        ("ipc", "kernel", 0, ["kernel-2"], [("bind", "ipc://kernel-1")], 1),
        ("inproc", "x", 9, [], [], 9),
    ],
)
def test_connect_socket(app, tmp_path, monkeypatch, transport, ip, port, existing, expected_calls, expected_port):
    monkeypatch.chdir(tmp_path)
    for name in existing:
        (tmp_path / name).write_text("")
    app.transport = transport if transport != "inproc" else "tcp"
    if transport == "inproc":
        # a transport the method does not know: nothing is bound or connected
        monkeypatch.setattr(TavrinIPEngineHost, "transport", "inproc", raising=False)
    app.ip = ip
    s = _FakeSocket()
    assert app._connect_socket(s, port) == expected_port
    assert s.calls == expected_calls


def test_connect_socket_checks_the_random_port(app):
    s = _FakeSocket(random_port="40123")
    with pytest.raises(TypeError, match=r"^Expected int, got str$"):
        app._connect_socket(s, 0)


def test_connect_socket_really_connects_a_zmq_socket(app):
    ctx = zmq.Context()
    try:
        sub = ctx.socket(zmq.SUB)
        port = sub.bind_to_random_port("tcp://127.0.0.1")
        pub = ctx.socket(zmq.PUB)
        app.ip = "127.0.0.1"
        assert app._connect_socket(pub, port) == port
        assert pub.getsockopt(zmq.LAST_ENDPOINT) == f"tcp://127.0.0.1:{port}".encode()
    finally:
        ctx.destroy(linger=0)


class _Lines(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append((record.levelno, record.getMessage()))


@pytest.mark.parametrize(
    "connection_file, connection_dir, shown",
    [
        ("kernel-1.json", "/runtime", "kernel-1.json"),
        ("/runtime/kernel-1.json", "/runtime", "kernel-1.json"),
        ("/elsewhere/kernel-1.json", "/runtime", "/elsewhere/kernel-1.json"),
    ],
)
@pytest.mark.parametrize(
    "parent_handle, log_level, prints",
    [(0, logging.INFO, True), (0, logging.DEBUG, True), (0, logging.WARNING, False), (5, logging.DEBUG, False)],
)
def test_log_connection_info(
    app, monkeypatch, connection_file, connection_dir, shown, parent_handle, log_level, prints
):
    out = io.StringIO()
    fake_sys = types.SimpleNamespace(__stdout__=out)
    monkeypatch.setattr(engine_host, "sys", fake_sys)
    app.log_level = log_level  # reconfigures logging: before our logger is set up
    lines = _Lines()
    logger = logging.getLogger(f"test-engine-host-{id(app)}")
    logger.disabled = False
    logger.setLevel(logging.DEBUG)
    logger.addHandler(lines)
    logger.propagate = False
    app.log = logger
    app.connection_file = connection_file
    app.connection_dir = connection_dir
    app.parent_handle = parent_handle
    app.shell_port, app.iopub_port, app.stdin_port, app.hb_port, app.control_port = 1, 2, 3, 4, 5

    assert app.log_connection_info() is None

    expected = ["To connect another client to this kernel, use:", "    --existing " + shown]
    assert [m for lvl, m in lines.records if lvl == logging.INFO] == expected
    assert out.getvalue() == ("".join(line + "\n" for line in [_ctrl_c_message, *expected]) if prints else "")
    assert list(app._ports.items()) == [("shell", 1), ("iopub", 2), ("stdin", 3), ("hb", 4), ("control", 5)]


# ------------------------------------------------------- initialised kernels


def test_a_bad_config_value_ends_the_process_as_the_base_does(tmp_path):
    # initialize is wrapped like the base's: a bad value is logged and exits 1,
    # before any socket is made
    result, proc = run_scenario(
        tmp_path,
        """
        from tavrin_core.ipython.engine_host import TavrinIPEngineHost
        app = TavrinIPEngineHost.instance()
        try:
            app.initialize(argv=["--iopub=notaport"])
            report(dict(code=None))
        except SystemExit as exc:
            report(dict(code=exc.code, context=app.context is None))
        """,
    )
    assert result == {"code": 1, "context": True}
    assert b"Bad config encountered during initialization" in proc.stderr


def test_bind_mode_without_a_port_publishes_inside_its_process_only(tmp_path):
    # Nothing outside the process is meant to read a kernel given no port: a loopback port would hand what its
    # runs print to any local process (see test_a_run_with_no_relay_publishes_nothing_another_process_can_read).
    result, proc = run_scenario(
        tmp_path,
        """
        import logging
        from tavrin_core.ipython import TavrinIPEngineHost
        app = TavrinIPEngineHost.instance()
        assert TavrinIPEngineHost.instance() is app
        app.log_level = logging.DEBUG
        debug = recorded(app.log)
        app.initialize(argv=worker_argv(0), iopub_mode="bind")
        port = app.iopub_port
        s = iopub_subscriber(app)
        joined = wait_joined(app, s)
        app.shell.run_cell("from IPython.display import display\\ndisplay({'text/plain': 'shown'}, raw=True)", store_history=False)
        report(dict(
            joined=joined, port=port, ports=app._ports, mode=app._iopub_mode,
            endpoint=app.iopub_thread.socket.getsockopt(zmq.LAST_ENDPOINT).decode(),
            debug=[m for m in debug if m.startswith("iopub PUB")],
            msgs=summarize(drain(s)),
            redirected=[c.__name__ for c in type(sys.stdout).__mro__],
        ))
        s.close()  # the kernel's context ends at exit only once it is closed
        """,
    )
    assert result["joined"]
    assert result["port"] == 0 and result["ports"]["iopub"] == 0
    assert list(result["ports"]) == ["shell", "iopub", "stdin", "hb", "control"]
    assert result["mode"] == "bind"
    assert result["endpoint"].startswith("inproc://")
    assert result["debug"] == ["iopub PUB Channel on port: 0"]
    assert ["display_data", {"data": {"text/plain": "shown"}, "metadata": {}, "transient": {}}] in result["msgs"]
    assert "OutStream" in result["redirected"]
    # at DEBUG level without a parent handle the hint goes to the real stdout
    out = proc.stdout.decode(errors="replace")
    assert _ctrl_c_message in out and "To connect another client to this kernel, use:" in out


def test_connect_mode_reaches_a_subscriber(tmp_path):
    result, _ = run_scenario(
        tmp_path,
        """
        from tavrin_core.ipython.engine_host import TavrinIPEngineHost
        s, port = sub_socket()
        app = TavrinIPEngineHost.instance()
        app.initialize(argv=worker_argv(port), iopub_mode="connect")
        joined = wait_joined(app, s)
        shell = app.shell
        shell.run_cell(
            "from IPython.display import display\\n"
            "display({'text/plain': 'from the worker'}, raw=True)\\n"
            "print('printed in the worker')\\n"
            "6 * 7",
            store_history=False,
        )
        sys.stdout.flush()
        report(dict(
            joined=joined, port=port, iopub_port=app.iopub_port, ports=app._ports,
            endpoint=app.iopub_thread.socket.getsockopt(zmq.LAST_ENDPOINT).decode(),
            msgs=summarize(drain(s)),
        ))
        """,
    )
    port = result["port"]
    assert result["joined"]
    assert result["iopub_port"] == port and result["ports"]["iopub"] == port
    assert result["endpoint"] == f"tcp://127.0.0.1:{port}"
    topics = [t for t, _ in result["msgs"]]
    contents = dict((t, c) for t, c in result["msgs"])
    assert contents["display_data"]["data"] == {"text/plain": "from the worker"}
    assert "stream.stdout" in topics
    assert "".join(c["text"] for t, c in result["msgs"] if t == "stream.stdout") == "printed in the worker\n"
    assert any(t.endswith("execute_result") and c["data"]["text/plain"] == "42" for t, c in result["msgs"])


def test_connect_mode_waits_for_a_late_subscriber(tmp_path):
    # A publisher drops what it sends before the subscription has reached it: the first output of a worker
    # whose relay is slow to take the connection would be lost. The subscriber binds a second after the kernel
    # starts connecting.
    result, _ = run_scenario(
        tmp_path,
        """
        from tavrin_core.ipython.engine_host import TavrinIPEngineHost
        probe = zmq.Context.instance().socket(zmq.SUB)
        port = probe.bind_to_random_port("tcp://127.0.0.1")
        probe.close()
        got = []
        def subscribe_late():
            # as the relay does: bound, and receiving (a socket takes a new connection in when it is used)
            time.sleep(1.0)
            s = zmq.Context.instance().socket(zmq.SUB)
            s.setsockopt(zmq.SUBSCRIBE, b"")
            s.bind("tcp://127.0.0.1:%d" % port)
            got.extend(drain(s, first_timeout=10.0, idle_timeout=1.0))
        subscriber = threading.Thread(target=subscribe_late)
        subscriber.start()
        app = TavrinIPEngineHost.instance()
        app.initialize(argv=worker_argv(port), iopub_mode="connect")
        app.shell.run_cell("from IPython.display import display\\ndisplay({'text/plain': 'first'}, raw=True)",
                           store_history=False)
        subscriber.join()
        report(dict(msgs=summarize(got)))
        """,
    )
    shown = [c["data"]["text/plain"] for t, c in result["msgs"] if t == "display_data"]
    assert shown == ["first"]


def test_a_run_ends_its_iopub_bounded_when_the_relay_is_gone(tmp_path):
    # Nothing listens on the port: the run neither waits for a subscription nor for its output's delivery
    # longer than a bound, and answers as always.
    result, _ = run_scenario(
        tmp_path,
        """
        import cloudpickle
        from tavrin_core.executors.unit_runner import execute_in_process
        from tavrin_core.misc.models import TavrinExecutionRequestModel
        probe = zmq.Context.instance().socket(zmq.SUB)
        port = probe.bind_to_random_port("tcp://127.0.0.1")
        probe.close()
        times = []
        for _ in range(2):
            started = time.monotonic()
            raw = execute_in_process(port, cloudpickle.dumps(TavrinExecutionRequestModel(cell_code="print(1)\\n2")),
                                     True, False, {"component_id": "c", "component_name": "n"},
                                     relay_key=b"the key of a relay that is gone")
            times.append(time.monotonic() - started)
        response = cloudpickle.loads(raw)
        report(dict(times=times, status=int(response.status), out=response.result.last_output,
                    stdout_is_own=sys.stdout is sys.__stdout__))
        """,
    )
    assert result["status"] == 200 and result["out"] == 2
    assert all(t < 8 for t in result["times"]), result["times"]
    # the kernel streams ended with the run
    assert result["stdout_is_own"]


def test_every_initialize_attaches_its_own_iopub_and_releases_the_last(tmp_path):
    result, _ = run_scenario(
        tmp_path,
        """
        import faulthandler, logging, threading
        from tavrin_core.ipython.engine_host import TavrinIPEngineHost
        subs = [sub_socket() for _ in range(5)]
        rounds = []
        shells = []
        old_threads = []
        for i, (s, port) in enumerate(subs):
            app = TavrinIPEngineHost.instance()
            if i == 2:
                app.initialize(argv=worker_argv(0))       # bind mode, the default
                s.close()
                s = iopub_subscriber(app)
            else:
                app.initialize(argv=worker_argv(port), iopub_mode="connect")
            joined = wait_joined(app, s)
            shell = app.shell
            shells.append(id(shell))
            shell.run_cell(
                "from IPython.display import display\\n"
                "n = globals().get('n', 0) + 1\\n"
                "display({'text/plain': 'round %d'}, raw=True)\\n"
                "print('print %d')\\n"
                "n" % (i, i),
                store_history=False,
            )
            sys.stdout.flush()
            msgs = summarize(drain(s))
            earlier = [len(summarize(drain(o, 0.3, 0.2))) for o, _ in subs[:i] if not o.closed]
            rounds.append(dict(
                joined=joined, mode=app._iopub_mode, msgs=msgs, earlier=earlier,
                threads=thread_names(),
                fds=len(os.listdir("/proc/self/fd")),
                display_pub_current=shell.display_pub.pub_socket is app.iopub_socket,
                displayhook_current=sys.displayhook is app.displayhook and shell.displayhook.pub_socket is app.iopub_socket,
                stdout_current=sys.stdout.pub_thread is app.iopub_thread,
                shell_kernel_current=shell.kernel is app.kernel,
                old_threads_stopped=[not t.thread.is_alive() and t.closed for t in old_threads],
                patches=[id(f) for f in (threading.Thread.__init__, threading.Thread.run,
                                         faulthandler.enable, faulthandler.register)],
                tornado_handlers=len(logging.getLogger("tornado").handlers),
                config_paths=list(app.config_file_paths),
            ))
            old_threads.append(app.iopub_thread)
        report(dict(rounds=rounds, shells=shells))
        """,
        timeout=180,
    )
    rounds = result["rounds"]
    assert len(set(result["shells"])) == 1  # one shell for the process
    for i, r in enumerate(rounds):
        assert r["joined"], i
        texts = [c["data"]["text/plain"] for t, c in r["msgs"] if t == "display_data"]
        assert texts == [f"round {i}"]
        assert "".join(c["text"] for t, c in r["msgs"] if t == "stream.stdout") == f"print {i}\n"
        # the namespace survives re-initialisation (n counts the rounds)
        assert [c["data"]["text/plain"] for t, c in r["msgs"] if t.endswith("execute_result")] == [str(i + 1)]
        assert r["earlier"] == [0] * len(r["earlier"])
        assert r["display_pub_current"] and r["displayhook_current"] and r["stdout_current"]
        assert r["shell_kernel_current"]
        assert all(r["old_threads_stopped"])
        names = r["threads"]
        assert names.count("IOPub") == 1 and names.count("Heartbeat") == 1 and names.count("Control") == 1
        assert sum("_watch_pipe_fd" in n for n in names) == 2
    assert rounds[2]["mode"] == "bind"
    # what ipykernel patches process-wide is wrapped once, not once per call
    assert all(r["patches"] == rounds[0]["patches"] for r in rounds)
    # the log handler each base initialisation adds is removed by the next one
    assert [r["tornado_handlers"] for r in rounds] == [1] * 5
    # configuration is searched for in the same folders each time
    assert all(r["config_paths"] == rounds[0]["config_paths"] for r in rounds)
    # nothing of an earlier call stays open (compared: two connected calls after the same sockets of the
    # test were closed; a connected IOPub socket has a context of its own)
    assert rounds[3]["fds"] == rounds[4]["fds"]


def test_a_later_initialisation_leaves_nothing_that_prints_or_rebinds(tmp_path):
    # Stopped with its event-pipe task still pending, an IOPub thread leaves the
    # task to be collected later, and asyncio then prints "Task was destroyed but
    # it is pending!" into whatever run is going on. A port an earlier
    # initialisation picked and released may have been taken since.
    result, proc = run_scenario(
        tmp_path,
        """
        import gc, socket
        from tavrin_core.ipython.engine_host import TavrinIPEngineHost
        printed = recorded(logging.getLogger("asyncio"))
        threading.excepthook = lambda args: printed.append(repr(args.exc_value))

        def gc_task(app):
            deadline = time.monotonic() + 10
            while app.iopub_thread._event_pipe_gc_task is None and time.monotonic() < deadline:
                time.sleep(0.01)
            return app.iopub_thread._event_pipe_gc_task

        def heartbeat_answers(app):
            s = zmq.Context.instance().socket(zmq.REQ)
            s.linger = 0
            s.connect("tcp://127.0.0.1:%d" % app.hb_port)
            s.send(b"ping")
            answered = bool(s.poll(10000)) and s.recv() == b"ping"
            s.close()
            return answered

        app = TavrinIPEngineHost.instance()
        app.initialize(argv=[])  # every port of its own choice
        rounds = []
        for i in range(3):
            task = gc_task(app)
            released_hb = app.hb_port
            asked, blockers = [], []
            real_bind = type(app)._bind_socket
            def spy(s, port):
                if not blockers:
                    # another process takes the heartbeat port just released
                    b = socket.socket()
                    b.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    b.bind(("127.0.0.1", released_hb))
                    b.listen()
                    blockers.append(b)
                asked.append(port)
                return real_bind(app, s, port)
            app._bind_socket = spy
            app.initialize(argv=[])
            del app._bind_socket
            rounds.append(dict(
                old_task_done=task.done(), asked=asked, heartbeat=heartbeat_answers(app),
                runtime=os.listdir(os.environ["JUPYTER_RUNTIME_DIR"]),
            ))
            del task
            for b in blockers:
                b.close()
            gc.collect()
        app.shell.run_cell("import gc; gc.collect()", store_history=False)
        report(dict(rounds=rounds, printed=printed))
        """,
    )
    for r in result["rounds"]:
        assert r["old_task_done"]
        # shell, stdin and control sockets: free ports, none remembered (IOPub is bound inside the process)
        assert r["asked"] == [0, 0, 0]
        assert r["heartbeat"]
        # no connection file is written for a kernel nobody attaches to
        assert r["runtime"] == []
    assert result["printed"] == []
    assert b"Task was destroyed" not in proc.stderr and b"Exception in thread" not in proc.stderr


def test_a_given_connection_file_is_kept_up_to_date(tmp_path):
    result, _ = run_scenario(
        tmp_path,
        """
        from jupyter_client.connect import write_connection_file
        from tavrin_core.ipython.engine_host import TavrinIPEngineHost
        cf = os.path.abspath("given.json")
        write_connection_file(cf, ip="127.0.0.1", key=b"given-key")
        app = TavrinIPEngineHost.instance()
        rounds = []
        for _ in range(2):
            app.initialize(argv=["--f=" + cf])
            ports = {k: getattr(app, k) for k in ("shell_port", "iopub_port", "stdin_port", "hb_port", "control_port")}
            with open(cf) as f:
                rounds.append(dict(ports=ports, written=json.load(f)))
        report(rounds)
        """,
    )
    for r in result:
        assert r["written"]["key"] == "given-key"
        assert {k: r["written"][k] for k in r["ports"]} == r["ports"]


@pytest.mark.parametrize("with_shell", [True, False])
def test_startup_cell_switches_matplotlib_only_with_a_shell(tmp_path, with_shell):
    fake = tmp_path / "fakes" / "matplotlib"
    fake.mkdir(parents=True)
    (fake / "__init__.py").write_text("rcParams = {'backend': 'agg'}\n")
    result, _ = run_scenario(
        tmp_path,
        f"""
        from ipykernel.kernelapp import IPKernelApp
        if not {with_shell}:
            IPKernelApp.init_shell = lambda self: setattr(self, "shell", None)
        from tavrin_core.ipython.engine_host import TavrinIPEngineHost
        app = TavrinIPEngineHost.instance()
        app.initialize(argv=worker_argv(0), iopub_mode="bind")
        import matplotlib
        report(dict(backend=matplotlib.rcParams["backend"], shell=app.shell is not None))
        """,
        env={"PYTHONPATH": str(tmp_path / "fakes")},
    )
    assert result["shell"] is with_shell
    expected = "module://matplotlib_inline.backend_inline" if with_shell else "agg"
    assert result["backend"] == expected


@pytest.mark.parametrize("installed", [True, False])
def test_initialize_leaves_pyplot_alone(tmp_path, installed):
    # Where matplotlib is not installed (a package that cannot be imported stands for it), or installed and its
    # pyplot never imported, initialising imports no pyplot and adds nothing to what a cell's end runs.
    env = None
    if not installed:
        fake = tmp_path / "fakes" / "matplotlib"
        fake.mkdir(parents=True)
        (fake / "__init__.py").write_text("raise ModuleNotFoundError(\"No module named 'matplotlib'\")\n")
        env = {"PYTHONPATH": str(tmp_path / "fakes")}
    result, _ = run_scenario(
        tmp_path,
        """
        from tavrin_core.ipython.engine_host import TavrinIPEngineHost
        app = TavrinIPEngineHost.instance()
        app.initialize()
        before = list(app.shell.events.callbacks["post_execute"])
        app.initialize(argv=worker_argv(0), iopub_mode="bind")
        app.reset_io()
        report(dict(
            matplotlib="matplotlib" in sys.modules,
            pyplot="matplotlib.pyplot" in sys.modules,
            hooks_added=len(app.shell.events.callbacks["post_execute"]) - len(before),
            restored=sys.stdout is sys.__stdout__ and sys.displayhook is sys.__displayhook__,
            ok=app.shell.run_cell("x = 1", store_history=False).success,
        ))
        """,
        env=env,
    )
    assert result == dict(matplotlib=installed, pyplot=False, hooks_added=0, restored=True, ok=True)


def test_a_stream_kept_from_an_earlier_run_writes_into_the_current_one(tmp_path):
    # A run keeps the process's streams (as a logging handler does); after the run they write to the process's own
    # streams, and in the next run into that run's output.
    result, proc = run_scenario(
        tmp_path,
        """
        import builtins
        import cloudpickle
        from tavrin_core.executors.unit_runner import execute_in_process
        from tavrin_core.misc.models import TavrinExecutionRequestModel
        s, port = sub_socket()
        def run(code):
            raw = execute_in_process(port, cloudpickle.dumps(TavrinExecutionRequestModel(cell_code=code)), True,
                                     relay_key=b"a relay's key")
            response = cloudpickle.loads(raw)
            return [int(response.status), [(c.name, c.text) for c in response.result.captured or []]]
        first = run("import builtins, sys\\nbuiltins.kept = sys.stdout, sys.stderr\\nprint('one')")
        out, err = builtins.kept
        between = [out.closed, out.write("between\\n"), err.writelines(["e-between\\n"]), out.flush(),
                   out.fileno(), err.fileno()]
        second = run("import builtins\\nbuiltins.kept[0].write('two\\\\n')\\nbuiltins.kept[1].write('three\\\\n')\\n"
                     "builtins.kept[0].writelines(['four\\\\n'])")
        report(dict(first=first, between=between, second=second))
        """,
    )
    assert result["first"] == [200, [["stdout", "one"], ["stdout", "\n"]]]
    assert result["between"] == [True, 8, None, None, 1, 2]
    assert result["second"] == [200, [["stdout", "two\n"], ["stderr", "three\n"], ["stdout", "four\n"]]]
    out, err = proc.stdout.decode(), proc.stderr.decode()
    assert "between\n" in out and "e-between\n" in err
    assert "closed file" not in err and "Logging error" not in err


def test_celery_logging_proxy_streams(tmp_path):
    result, _ = run_scenario(
        tmp_path,
        """
        from celery.utils.log import LoggingProxy
        redirected = logging.getLogger("celery.redirected")
        lines = recorded(redirected)
        redirected.propagate = False
        sys.stdout = LoggingProxy(redirected, logging.WARNING)
        sys.stderr = LoggingProxy(redirected, logging.WARNING)
        from tavrin_core.ipython.engine_host import TavrinIPEngineHost
        rounds = []
        for i in range(2):
            s, port = sub_socket()
            app = TavrinIPEngineHost.instance()
            app.initialize(argv=worker_argv(port), iopub_mode="connect")
            joined = wait_joined(app, s)
            app.shell.run_cell("print('celery %d')\\nimport os; os.write(1, b'fd %d\\\\n')" % (i, i), store_history=False)
            sys.stdout.flush()
            text = "".join(c["text"] for t, c in summarize(drain(s)) if t == "stream.stdout")
            rounds.append(dict(joined=joined, text=text, stdout=[c.__name__ for c in type(sys.stdout).__mro__]))
            s.close()
        report(rounds)
        """,
    )
    for i, r in enumerate(result):
        assert r["joined"] and "OutStream" in r["stdout"]
        # writes to the stream object and to file descriptor 1 both reach IOPub
        assert f"celery {i}\n" in r["text"] and f"fd {i}\n" in r["text"]


def test_fork_child_of_an_initialised_host(tmp_path):
    result, _ = run_scenario(
        tmp_path,
        """
        import ctypes, faulthandler, signal, _sqlite3
        import multiprocessing as mp
        import types
        from tavrin_core.ipython.engine_host import TavrinIPEngineHost
        parent = TavrinIPEngineHost.instance()
        parent.initialize(argv=worker_argv(0))
        parent_ids = (id(parent), id(parent.context), id(parent.kernel), id(parent.shell))
        stacks = open("stacks.txt", "w")
        faulthandler.register(signal.SIGUSR1, file=stacks, all_threads=True)

        # Another thread holds SQLite's allocator lock while the pool forks, as
        # a notebook kernel's history writer does while it stores a cell: the
        # child inherits the lock held for good.
        sqlite = ctypes.CDLL(_sqlite3.__file__)
        sqlite.sqlite3_mutex_alloc.restype = ctypes.c_void_p
        sqlite.sqlite3_mutex_enter.argtypes = sqlite.sqlite3_mutex_leave.argtypes = [ctypes.c_void_p]
        allocator_lock = sqlite.sqlite3_mutex_alloc(3)  # SQLITE_MUTEX_STATIC_MEM
        held, release = threading.Event(), threading.Event()
        def hold():
            sqlite.sqlite3_mutex_enter(allocator_lock)
            held.set()
            release.wait(60)
            sqlite.sqlite3_mutex_leave(allocator_lock)
        holder = threading.Thread(target=hold)
        holder.start()
        assert held.wait(10)

        def child(_):
            s, port = sub_socket(zmq.Context())
            app = TavrinIPEngineHost.instance()
            app.initialize(argv=worker_argv(port), iopub_mode="connect")
            joined = wait_joined(app, s)
            app.shell.run_cell("print('from the child')", store_history=False)
            sys.stdout.flush()
            text = "".join(c["text"] for t, c in summarize(drain(s)) if t == "stream.stdout")
            ids = (id(app), id(app.context), id(app.kernel), id(app.shell))
            return dict(joined=joined, text=text, fresh=all(a != b for a, b in zip(ids, parent_ids)))

        # the kernel's shell has taken __main__ over: pickle the function by a module of its own
        helper = types.ModuleType("fork_helper")
        helper.child = child
        child.__module__ = "fork_helper"
        sys.modules["fork_helper"] = helper
        with mp.get_context("fork").Pool(1) as pool:
            release.set()
            holder.join()
            try:
                res = [pool.apply_async(child, (i,)).get(timeout=60) for i in range(2)]
            except mp.TimeoutError:
                for p in mp.active_children():
                    os.kill(p.pid, signal.SIGUSR1)
                time.sleep(2)
                res = "stuck worker:\\n" + open("stacks.txt").read()
        # the parent's kernel still publishes after its children are gone
        s = iopub_subscriber(parent)
        report(dict(children=res, parent_ok=wait_joined(parent, s),
                    parent_history=parent.shell.history_manager.enabled))
        s.close()
        """,
    )
    assert isinstance(result["children"], list), result["children"]
    for r in result["children"]:
        assert r["joined"] and r["fresh"] and r["text"] == "from the child\n"
    assert result["parent_ok"]
    # only the shells made after a fork keep their history in memory
    assert result["parent_history"] is True


# A module the notebook kernel imports: the pool function must be importable by
# reference in the fork child.
_KERNEL_WORKER = """
import os, sys, threading, time, json
import zmq

PARENT = {}

def _probe_until_heard(app, ack_path, timeout=15.0):
    # a token of this request: an earlier request's probes prove nothing
    token = "-%d-%d" % (os.getpid(), time.monotonic_ns())
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        app.iopub_thread.send_multipart([b"probe", token.encode()])
        if os.path.exists(ack_path + token):
            return True
        time.sleep(0.05)
    return False

def work(port, ack_path):
    from IPython.core.interactiveshell import InteractiveShell
    from ipykernel.kernelapp import IPKernelApp
    from tavrin_core.ipython import TavrinIPEngineHost
    inherited_stdout = type(sys.stdout).__name__
    app = TavrinIPEngineHost.instance()
    app.initialize(argv=["--shell=0", "--iopub=%d" % port, "--control=0", "--stdin=0"], iopub_mode="connect")
    heard = _probe_until_heard(app, ack_path)
    r = app.shell.run_cell(
        "from IPython.display import display\\n"
        "display({'text/plain': 'child %d'}, raw=True)\\n" % os.getpid(), store_history=False)
    # the IOPub thread keeps its order: once a later probe is heard, so is the
    # display (the pool may kill this process as soon as the request returns)
    delivered = _probe_until_heard(app, ack_path)
    return dict(
        pid=os.getpid(), heard=heard, delivered=delivered, ok=r.success, inherited_stdout=inherited_stdout,
        type=type(app).__name__,
        app_singleton=IPKernelApp.instance() is app,
        fresh_app=id(app) != PARENT["app"],
        fresh_context=id(app.context) != PARENT["context"],
        fresh_kernel=id(app.kernel) != PARENT["kernel"],
        fresh_shell=id(app.shell) != PARENT["shell"] and InteractiveShell.instance() is app.shell,
        iopub_port=app.iopub_port,
    )
"""

_KERNEL_CELL = """
import faulthandler, os, signal, sys, json, threading, time
sys.path.insert(0, {folder!r})
# A crash, or SIGUSR1 sent to a stuck process (the kernel or its forked
# worker), leaves the stacks of its threads in this file.
stacks = open({stacks!r}, "w")
faulthandler.enable(file=stacks)
faulthandler.register(signal.SIGUSR1, file=stacks, all_threads=True)
import multiprocessing as mp
import zmq
from ipykernel.kernelapp import IPKernelApp
import host_worker
kapp = IPKernelApp.instance()
host_worker.PARENT.update(app=id(kapp), context=id(kapp.context), kernel=id(kapp.kernel), shell=id(get_ipython()))
# the live kernel's own application is never taken over
from tavrin_core.ipython import TavrinIPEngineHost
try:
    TavrinIPEngineHost.instance()
    in_kernel = "no error"
except Exception as exc:
    in_kernel = type(exc).__name__

ctx = zmq.Context()
sub = ctx.socket(zmq.SUB)
sub.setsockopt(zmq.SUBSCRIBE, b"")
port = sub.bind_to_random_port("tcp://127.0.0.1")
seen = []
def listen():
    sub.RCVTIMEO = 500
    quiet = 0
    while quiet < 20:
        try:
            m = sub.recv_multipart()
        except zmq.Again:
            quiet += 1
            continue
        quiet = 0
        if m[0] == b"probe":
            open({ack!r} + m[1].decode(), "w").close()
        else:
            seen.append([m[0].decode(), json.loads(m[-1])])
listener = threading.Thread(target=listen)
listener.start()
with mp.get_context("fork").Pool(1) as pool:
    with open({pids!r}, "w") as f:
        f.write(" ".join(str(p.pid) for p in mp.active_children()))
    try:
        results = [pool.apply_async(host_worker.work, (port, {ack!r})).get(timeout=45) for _ in range(2)]
    except mp.TimeoutError:
        for p in mp.active_children():
            os.kill(p.pid, signal.SIGUSR1)
        time.sleep(2)
        raise TimeoutError("the pool worker did not answer within 45 s") from None
listener.join(30)
sub.close()
ctx.term()
with open({out!r}, "w") as f:
    json.dump(dict(results=results, seen=seen, in_kernel=in_kernel), f)
"""


def _stuck_report(stacks, pids=()):
    """Have faulthandler dump the threads of the given processes; the file's text."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGUSR1)
        except ProcessLookupError:
            pass
    time.sleep(2 if pids else 0)
    return "\nstacks:\n" + (stacks.read_text() if stacks.exists() else "(none written)")


def test_fork_pool_inside_a_notebook_kernel(tmp_path):
    from _host_helpers import script_env
    from jupyter_client.manager import KernelManager

    (tmp_path / "host_worker.py").write_text(_KERNEL_WORKER)
    out = tmp_path / "kernel-result.json"
    stacks, pids = tmp_path / "stacks.txt", tmp_path / "worker-pids"
    code = _KERNEL_CELL.format(
        folder=str(tmp_path), ack=str(tmp_path / "ack"), out=str(out), stacks=str(stacks), pids=str(pids)
    )
    km = KernelManager()
    km.start_kernel(env=script_env(tmp_path), cwd=str(tmp_path))
    kc = km.client()
    try:
        kc.start_channels()
        kc.wait_for_ready(timeout=60)
        errors = []
        try:
            reply = kc.execute_interactive(
                code,
                timeout=150,
                output_hook=lambda m: errors.append(m["content"]) if m["msg_type"] == "error" else None,
            )
        except TimeoutError:
            stuck = [km.provisioner.pid] + [int(p) for p in (pids.read_text().split() if pids.exists() else [])]
            pytest.fail("the cell did not finish within 150 s" + _stuck_report(stacks, stuck))
        traceback = "\n".join(line for e in errors for line in e.get("traceback", []))
        assert reply["content"]["status"] == "ok", re.sub(r"\x1b\[[0-9;]*m", "", traceback) + _stuck_report(stacks)
    finally:
        kc.stop_channels()
        km.shutdown_kernel(now=True)

    import json

    result = json.loads(out.read_text())
    assert result["in_kernel"] == "MultipleInstanceError"
    results = result["results"]
    assert len(results) == 2 and results[0]["pid"] == results[1]["pid"]  # one worker, two requests
    for r in results:
        assert r["type"] == "TavrinIPEngineHost" and r["app_singleton"]
        assert r["fresh_app"] and r["fresh_context"] and r["fresh_kernel"] and r["fresh_shell"]
        assert r["heard"] and r["ok"] and r["delivered"]
    # the first request found the notebook kernel's own stream
    assert results[0]["inherited_stdout"] == "OutStream"
    displayed = [c["data"]["text/plain"] for t, c in result["seen"] if t == "display_data"]
    assert displayed.count(f"child {results[0]['pid']}") == 2


# ---------------------------------------------------------------- a run with no relay publishes nowhere

# Another local process that reads what it can: it finds every TCP port the worker process listens on (through
# /proc, as any local user can) and subscribes to each, then reads until the worker is done.
_SNOOPER = r"""
import json, os, sys, time
import zmq

pid, secret, folder = int(sys.argv[1]), sys.argv[2], sys.argv[3]
flag = lambda name: os.path.join(folder, name)

def wait_for(name, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not os.path.exists(flag(name)):
        if time.monotonic() > deadline:
            raise SystemExit("no %s flag" % name)
        time.sleep(0.02)

def listening_ports(pid):
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return sorted(ports)

wait_for("started")
ports = listening_ports(pid)
ctx = zmq.Context()
socks = []
for port in ports:
    s = ctx.socket(zmq.SUB)
    s.setsockopt(zmq.SUBSCRIBE, b"")
    s.linger = 0
    s.connect("tcp://127.0.0.1:%d" % port)
    socks.append(s)
poller = zmq.Poller()
for s in socks:
    poller.register(s, zmq.POLLIN)
time.sleep(1.0)  # the subscriptions reach whatever publishes there
open(flag("subscribed"), "w").close()
read, with_secret = 0, 0
quiet_since = None
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    ready = dict(poller.poll(100))
    for s in socks:
        if s in ready:
            frames = s.recv_multipart()
            read += 1
            with_secret += any(secret.encode() in f for f in frames)
    if os.path.exists(flag("done")):
        # the worker has ended its run: what it published has had a second to arrive
        quiet_since = quiet_since or time.monotonic()
        if time.monotonic() - quiet_since > 1.0:
            break
with open(flag("snooped.json"), "w") as f:
    json.dump(dict(ports=ports, read=read, with_secret=with_secret), f)
open(flag("snooper-done"), "w").close()
"""

_UNRELAYED_RUN = """
import cloudpickle
from tavrin_core.misc.models import TavrinExecutionRequestModel
folder = sys.argv[2]
flag = lambda name: os.path.join(folder, name)
cell = '''
import os, sys, time
from IPython.display import display
open(FOLDER + "/started", "w").close()
deadline = time.monotonic() + 60
while not os.path.exists(FOLDER + "/subscribed") and time.monotonic() < deadline:
    time.sleep(0.02)
for i in range(32):
    print(SECRET, i, flush=True)
    time.sleep(0.01)
display({"text/plain": SECRET}, raw=True)
'''.replace("FOLDER", repr(folder)).replace("SECRET", repr(SECRET))
request = cloudpickle.dumps(TavrinExecutionRequestModel(cell_code=cell))
meta = {"component_id": "c1", "component_name": "n1"}
if HOW == "remote task":
    from tavrin_core.executors.remote_executor.tasks import TavrinRemoteComponentExecuteTask
    raw = TavrinRemoteComponentExecuteTask().run(request, True, False, meta)
else:
    from tavrin_core.executors.unit_runner import execute_in_process
    raw = execute_in_process(PORT, request, True, False, meta)
response = cloudpickle.loads(raw)
open(flag("done"), "w").close()
deadline = time.monotonic() + 90
while not os.path.exists(flag("snooper-done")) and time.monotonic() < deadline:
    time.sleep(0.05)
printed = "".join(c.text for c in response.result.captured if c.type == "stream")
report(dict(status=int(response.status), printed=printed.count(SECRET)))
"""


@pytest.mark.parametrize("how", ["port 0", "a port without a relay key", "remote task"])
def test_a_run_with_no_relay_publishes_nothing_another_process_can_read(tmp_path, how):
    import json
    import subprocess
    import sys
    import textwrap

    from _host_helpers import PRELUDE, script_env

    secret = "the-secret-" + os.urandom(6).hex()
    folder = tmp_path / "flags"
    folder.mkdir()
    # a port above 0 for which this process knows no relay (nothing listens there either)
    with zmq.Context() as ctx, ctx.socket(zmq.SUB) as probe:
        unused = probe.bind_to_random_port("tcp://127.0.0.1")
    port = unused if how == "a port without a relay key" else 0
    script = tmp_path / "unrelayed_run.py"
    script.write_text(
        PRELUDE + f"\nSECRET = {secret!r}\nHOW = {how!r}\nPORT = {port}\n" + textwrap.dedent(_UNRELAYED_RUN)
    )
    snooper = tmp_path / "snooper.py"
    snooper.write_text(_SNOOPER)
    env = script_env(tmp_path)
    result_path = tmp_path / "unrelayed_run.json"
    worker = subprocess.Popen(
        [sys.executable, str(script), str(result_path), str(folder)],
        cwd=tmp_path,
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
    )
    spy = subprocess.Popen(
        [sys.executable, str(snooper), str(worker.pid), secret, str(folder)],
        cwd=tmp_path,
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
    )
    try:
        spy_out, _ = spy.communicate(timeout=150)
        worker_out, _ = worker.communicate(timeout=150)
    finally:
        for proc in (spy, worker):
            if proc.poll() is None:
                proc.kill()
                proc.wait(10)
    assert spy.returncode == 0, spy_out.decode(errors="replace")[-3000:]
    assert worker.returncode == 0, worker_out.decode(errors="replace")[-3000:]
    run = json.loads(result_path.read_text())
    snooped = json.loads((folder / "snooped.json").read_text())
    # the run printed its secret (and keeps it in its response) while the snooper was subscribed ...
    assert run["status"] == 200 and run["printed"] == 32
    # ... to every port the worker's kernel listens on (shell, control, heartbeat, ...)
    assert len(snooped["ports"]) >= 3, snooped
    assert snooped["with_secret"] == 0, snooped
    assert snooped["read"] == 0, snooped
