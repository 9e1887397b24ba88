"""Loopback HTTP servers for the progress-report tests.

A ReportServer records every request it gets (method, path, header lines,
body) and answers it, answers only after a delay, or redirects it to another
URL. It runs in a thread of the test process; leaving its block stops it.
"""

import http.server
import json
import socket
import threading
from contextlib import ExitStack

import pytest


class _Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        owner = self.server.owner
        length = int(self.headers.get("Content-Length", 0))
        owner.requests.append(
            {
                "method": self.command,
                "path": self.path,
                "headers": list(self.headers.items()),
                "body": self.rfile.read(length),
            }
        )
        if owner.delay:
            owner.released.wait(owner.delay)
        if owner.redirect_to:
            self.send_response(307)
            self.send_header("Location", owner.redirect_to)
        else:
            self.send_response(owner.status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class ReportServer:
    def __init__(self, delay=0.0, redirect_to=None, status=200):
        self.delay = delay
        self.redirect_to = redirect_to
        self.status = status
        self.requests = []
        self.released = threading.Event()

    def __enter__(self):
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self._server.daemon_threads = True
        self._server.block_on_close = False
        self._server.owner = self
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05})
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.released.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=10)

    @property
    def port(self):
        return self._server.server_address[1]

    def url(self, path="/api/hpo?token=query-secret"):
        return f"http://127.0.0.1:{self.port}{path}"

    def reports(self):
        """The JSON bodies received, in order."""
        return [json.loads(r["body"]) for r in self.requests]

    def header(self, index, name):
        """All values of one header line of the index-th request."""
        return [v for k, v in self.requests[index]["headers"] if k.lower() == name.lower()]


def free_port():
    """A loopback port on which nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def down_url():
    return f"http://127.0.0.1:{free_port()}/api/hpo"


@pytest.fixture
def report_server():
    with ReportServer() as server:
        yield server


@pytest.fixture
def make_server():
    """Starts ReportServers with other behaviours; all stop at the end of the test."""
    with ExitStack() as stack:
        yield lambda **kwargs: stack.enter_context(ReportServer(**kwargs))
