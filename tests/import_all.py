"""Imports every module of the installed package (used on the built wheel)."""

import importlib
import os
import pkgutil

# The remote worker's application module wants its deployment settings.
os.environ.setdefault("TAVRIN_REMOTE_BROKER", "memory://")
os.environ.setdefault("TAVRIN_REMOTE_BACKEND", "cache+memory://")

import tavrin_core

names = sorted(m.name for m in pkgutil.walk_packages(tavrin_core.__path__, "tavrin_core."))
for name in names:
    importlib.import_module(name)
native = [n for n in names if importlib.import_module(n).__file__.endswith(".so")]
print(f"wheel ok: {len(names)} modules imported from {tavrin_core.__path__[0]}, {len(native)} of them native")
