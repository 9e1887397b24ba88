import json
import logging
import os
import subprocess
import sys
import time

import pydantic
import pytest
import requests
from report_server import down_url, free_port

from tavrin_core.callbacks import TavrinFlowHook
from tavrin_core.misc import TavrinFlowHookProcedure, TavrinFlowHookStatus
from tavrin_core.misc.models import TavrinFlowHookDataModel

LOGGER = "tavrin_core.callbacks.flow_reporter"


def record(msg="", **kwargs):
    return TavrinFlowHookDataModel(
        procedure=TavrinFlowHookProcedure.HPO_TRIAL_EXECUTED, status=TavrinFlowHookStatus.SUCCESSFUL, msg=msg, **kwargs
    )


@pytest.mark.parametrize(
    "header, cookie, headers, cookies",
    [
        (None, None, {}, {}),
        ("", " ;  ; ", {}, {}),
        # blanks around a piece go, blanks and tabs inside it stay
        (" a=1 ; b = 2;\tc=3", None, {"a": "1", "b ": " 2", "\tc": "3"}, {}),
        ("=v; k=", None, {"": "v", "k": ""}, {}),
        ("k=1; j=2; k=3", None, {"k": "3", "j": "2"}, {}),
        # values holding "=" (signed cookies, padded tokens) are kept byte for byte
        (
            "Authorization=token abc==",
            "login=2|1:0|eyJ9=|sig; _xsrf=2|ab|cd=",
            {
                "Authorization": "token abc==",
                "Cookie": "login=2|1:0|eyJ9=|sig; _xsrf=2|ab|cd=",
                "X-XSRFToken": "2|ab|cd=",
            },
            {"login": "2|1:0|eyJ9=|sig", "_xsrf": "2|ab|cd="},
        ),
        ("A=1", "_XSRF=t", {"A": "1", "Cookie": "_XSRF=t"}, {"_XSRF": "t"}),
        # derived entries replace given ones in place, given ones stay without cookies
        (
            "Cookie=old; X-XSRFToken=old; A=1",
            "c=1; _xsrf=x",
            {"Cookie": "c=1; _xsrf=x", "X-XSRFToken": "x", "A": "1"},
            {"c": "1", "_xsrf": "x"},
        ),
        ("Cookie=old; X-XSRFToken=old", "", {"Cookie": "old", "X-XSRFToken": "old"}, {}),
    ],
)
def test_header_and_cookie_texts(header, cookie, headers, cookies):
    hook = TavrinFlowHook("http://127.0.0.1:1/x", header, cookie)
    assert (hook.headers, hook.cookies) == (headers, cookies)
    assert list(hook.headers) == list(headers)
    assert hook.header == "; ".join(f"{k}={v}" for k, v in headers.items())
    assert hook.cookie == "; ".join(f"{k}={v}" for k, v in cookies.items())
    hook.headers["A"] = "changed"
    hook.cookies.clear()
    assert (hook.headers, hook.cookies) == (headers, cookies)


@pytest.mark.parametrize("header, cookie", [("a=1; broken", None), (None, "a=1; broken"), ("broken", "also broken")])
def test_piece_without_equals_is_refused(header, cookie):
    with pytest.raises(ValueError):
        TavrinFlowHook("http://127.0.0.1:1/x", header, cookie)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"endpoint": None}, "Argument 'endpoint' has incorrect type (expected str, got NoneType)"),
        ({"header": b"a=1"}, "Argument 'header' has incorrect type (expected str, got bytes)"),
        ({"timeout": True}, "Argument 'timeout' has incorrect type (expected int, got bool)"),
        ({"timeout": 3.0}, "Argument 'timeout' has incorrect type (expected int, got float)"),
        ({"timeout": None}, "Argument 'timeout' has incorrect type (expected int, got NoneType)"),
    ],
)
def test_wrong_argument_types(kwargs, message):
    with pytest.raises(TypeError) as caught:
        TavrinFlowHook(**{"endpoint": "http://127.0.0.1:1/x", **kwargs})
    assert str(caught.value) == message


def test_base_url():
    assert TavrinFlowHook("https://host.example:8888/user/a/api?x=1#f").base_url == "https://host.example:8888"


@pytest.mark.parametrize("send", [lambda h, r: h.post(r), lambda h, r: h(r), lambda h, r: h(data=r)])
def test_report_as_sent(report_server, send):
    hook = TavrinFlowHook(report_server.url(), "X-Api=key==", "login=abc=; _xsrf=tok=")
    report = record("réglage α", successful={"trials": 1})
    assert send(hook, report) is None
    (sent,) = report_server.requests
    assert (sent["method"], sent["path"]) == ("POST", "/api/hpo?token=query-secret")
    # the record's JSON, as UTF-8, with no content type of our own
    assert sent["body"] == report.model_dump_json().encode("utf-8")
    assert json.loads(sent["body"])["msg"] == "réglage α"
    assert report_server.header(0, "Content-Type") == []
    assert report_server.header(0, "X-Api") == ["key=="]
    assert report_server.header(0, "Cookie") == ["login=abc=; _xsrf=tok="]
    assert report_server.header(0, "X-XSRFToken") == ["tok="]


@pytest.mark.parametrize(
    "version, dump", [("1.10.13", "json"), ("2.0.0", "model_dump_json"), ("2.11.7", "model_dump_json")]
)
def test_dump_follows_the_pydantic_generation(report_server, monkeypatch, version, dump):
    class Record:
        def json(self):
            return '{"dump": "json"}'

        def model_dump_json(self):
            return '{"dump": "model_dump_json"}'

    monkeypatch.setattr(pydantic, "__version__", version)
    TavrinFlowHook(report_server.url()).post(Record())
    assert report_server.reports() == [{"dump": dump}]


def test_redirect_is_not_followed(make_server):
    elsewhere = make_server()
    first = make_server(redirect_to=elsewhere.url("/steal"))
    TavrinFlowHook(first.url(), None, "login=secret-login=; _xsrf=secret-xsrf").post(record())
    assert len(first.requests) == 1
    assert elsewhere.requests == []


SECRETS = ("secret-login", "secret-xsrf", "secret-header", "query-secret", "pass-secret")
ANYWHERE = "the configured endpoint"


@pytest.mark.parametrize(
    "target, header, data, kind, logged_target",
    [
        ("down", None, record(), "ConnectionError", "http://127.0.0.1:{down}/api/hpo"),
        ("slow", None, record(), "ReadTimeout", "http://127.0.0.1:{port}/api/hpo"),
        ("no scheme", None, record(), "MissingSchema", ANYWHERE),
        ("user, no scheme", None, record(), "InvalidSchema", ANYWHERE),
        ("bad IPv6", None, record(), "InvalidURL", ANYWHERE),
        # requests refuses a header value with a leading blank, quoting it
        ("ok", "Authorization= secret-header", record(), "InvalidHeader", "http://127.0.0.1:{port}/api/hpo"),
        # http.client sends header values as Latin-1
        ("ok", "Authorization=secret-header-✓", record(), "UnicodeEncodeError", "http://127.0.0.1:{port}/api/hpo"),
        (
            "ok",
            None,
            record(successful={"x": object()}),
            "PydanticSerializationError",
            "http://127.0.0.1:{port}/api/hpo",
        ),
    ],
)
def test_failed_report_is_logged_without_secrets(make_server, caplog, target, header, data, kind, logged_target):
    server = make_server(delay=3 if target == "slow" else 0)
    down = down_url()
    url = {
        "down": down.replace("http://", "http://user:pass-secret@") + "?token=query-secret",
        "slow": server.url(),
        "no scheme": "/api/hpo?token=query-secret",
        "user, no scheme": f"user:pass-secret@127.0.0.1:{server.port}/api?token=query-secret",
        "bad IPv6": "http://[::1/api?token=query-secret",
        "ok": server.url(),
    }[target]
    hook = TavrinFlowHook(url, header, "login=secret-login; _xsrf=secret-xsrf", 1)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        started = time.monotonic()
        assert hook.post(data) is None
    assert time.monotonic() - started < 2.5
    (line,) = [r for r in caplog.records if r.name == LOGGER]
    target_text = logged_target.format(port=server.port, down=down.split(":")[2].split("/")[0])
    assert line.getMessage() == f"Progress report to {target_text} was not sent ({kind}); the run goes on."
    for secret in SECRETS:
        assert secret not in caplog.text


def test_other_errors_reach_the_caller(report_server):
    with pytest.raises(AttributeError):
        TavrinFlowHook(report_server.url()).post({"not": "a record"})
    assert report_server.requests == []


# ---- against a real Jupyter server ----------------------------------------

TOKEN = "jupyter-test-token"


@pytest.fixture(scope="module")
def jupyter_server(tmp_path_factory):
    """A Jupyter server on loopback with token login, in its own process."""
    home = tmp_path_factory.mktemp("jupyter")
    (home / "root").mkdir()
    port = free_port()
    env = dict(
        os.environ,
        JUPYTER_RUNTIME_DIR=str(home / "runtime"),
        JUPYTER_CONFIG_DIR=str(home / "config"),
        JUPYTER_DATA_DIR=str(home / "data"),
    )
    argv = [
        sys.executable, "-m", "jupyter_server", "--ServerApp.ip=127.0.0.1", f"--ServerApp.port={port}",
        "--ServerApp.port_retries=0", f"--IdentityProvider.token={TOKEN}", "--ServerApp.open_browser=False",
        f"--ServerApp.root_dir={home / 'root'}", "--allow-root",
    ]  # fmt: skip
    log = open(home / "server.log", "wb")
    proc = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT)
    base = f"http://127.0.0.1:{port}"
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                if requests.get(base + "/api", timeout=2).ok:
                    break
            except requests.ConnectionError:
                pass
            assert proc.poll() is None and time.monotonic() < deadline, (home / "server.log").read_text()
            time.sleep(0.1)
        yield base, home / "root"
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=20)
        log.close()


def browser_cookies(base):
    """Logs in with the token as a browser does; the cookies as document.cookie
    shows them. Signed login cookies hold "=" padding for most user names;
    log in again until one does, so that it is sent as it is."""
    for _ in range(20):
        session = requests.Session()
        session.get(base + "/login", timeout=10)
        answer = session.post(
            base + "/login",
            data={"password": TOKEN, "_xsrf": session.cookies["_xsrf"]},
            allow_redirects=False,
            timeout=10,
        )
        assert answer.status_code == 302
        cookies = {c.name: c.value for c in session.cookies}
        login = next(v for k, v in cookies.items() if k.startswith("username-"))
        if "=" in login:
            return cookies
    pytest.fail("no login cookie with '=' in 20 logins")


@pytest.mark.timeout(120)
def test_report_passes_jupyter_login_and_xsrf_checks(jupyter_server, monkeypatch):
    base, root = jupyter_server
    answers = []
    real_post = requests.post
    monkeypatch.setattr(requests, "post", lambda *a, **kw: answers.append(real_post(*a, **kw)))
    cookies = browser_cookies(base)
    full = "; ".join(f"{k}={v}" for k, v in cookies.items())
    login_only = "; ".join(f"{k}={v}" for k, v in cookies.items() if k != "_xsrf")

    TavrinFlowHook(base + "/api/contents", None, login_only).post(record())
    TavrinFlowHook(base + "/api/contents", None, full).post(record())
    # without the XSRF token the server refuses; with it, it creates a file
    assert [a.status_code for a in answers] == [403, 201]
    assert len(list(root.iterdir())) == 1
