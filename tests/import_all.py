"""Checks the installed package (used on the built wheel): every module
imports, the wheel holds no C++ sources, and the remote client has what the
supported broker needs."""

import importlib
import os
import pkgutil
import socket
from pathlib import Path

# The remote worker's application module wants its deployment settings.
os.environ.setdefault("TAVRIN_REMOTE_BROKER", "memory://")
os.environ.setdefault("TAVRIN_REMOTE_BACKEND", "cache+memory://")

import tavrin_core

root = Path(tavrin_core.__path__[0])
names = sorted(m.name for m in pkgutil.walk_packages(tavrin_core.__path__, "tavrin_core."))
for name in names:
    importlib.import_module(name)
native = [n for n in names if importlib.import_module(n).__file__.endswith(".so")]

sources = sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.suffix in (".cpp", ".hpp", ".h"))
assert not sources, f"the wheel ships sources: {sources}"

# A ping to a loopback port nobody listens on: the answer is about the broker,
# not about a package that the wheel failed to install.
importlib.import_module("redis")
from tavrin_core.executors import TavrinRemoteUnitRunner  # noqa: E402 (after the check above)

with socket.socket() as sock:
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
runner = TavrinRemoteUnitRunner("wheel", "wheel", f"redis://127.0.0.1:{port}/1", f"redis://127.0.0.1:{port}/0")
runner.ping_timeout = 2.0
ok, message = runner.ping()
assert not ok and message.startswith("Cannot reach the remote broker"), message

print(f"wheel ok: {len(names)} modules imported from {root}, {len(native)} of them native, no sources")
