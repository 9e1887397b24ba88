"""Cost of the runtime's function objects and of the captured record's
conversion, against the plain ways, measured in one run.

Run with `make bench` (it builds the helper module), or after
`cmake -DTAVRIN_BENCH=ON ...`: python bench/bench_runtime.py
"""

import os
import sys
import timeit
from typing import Any, Dict, Literal, Optional

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tavrin_bench  # noqa: E402
from pydantic import BaseModel  # noqa: E402

from tavrin_core.misc.models import TavrinCapturedModel  # noqa: E402


def py_call(a, b=None):
    if type(a) is not dict:
        raise TypeError("Argument 'a' has incorrect type (expected dict, got %.200s)" % type(a).__name__)


class PyCaptured(BaseModel):
    """The same record and conversion written in Python."""

    type: Literal["clear_output", "display_data", "stream"]
    wait: bool = False
    data: Optional[Dict[str, Any]] = None
    metadata: Optional[Dict[str, Any]] = None
    transient: Optional[Dict[str, Any]] = None
    update: bool = False
    name: Optional[Literal["stderr", "stdout", "<stderr>", "<stdout>"]] = None
    text: Optional[str] = None

    @classmethod
    def from_ipynb_output(cls, output_obj):
        if type(output_obj) is not dict:
            raise TypeError("bad output_obj")
        t = output_obj["output_type"]
        if t == "clear_output":
            return cls(type=t, metadata=output_obj.get("metadata"))
        if t == "display_data":
            return cls(type=t, data=output_obj["data"], metadata=output_obj.get("metadata"))
        if t == "stream":
            text = output_obj["text"]
            if text is not None and type(text) is not list:
                raise TypeError("Expected list")
            return cls(type=t, name=output_obj["name"], text="".join(text))
        raise ValueError(t)


def best(stmt, number, repeat=7):
    return min(timeit.repeat(stmt, number=number, repeat=repeat)) / number * 1e9


def main():
    d = {}
    n = 200_000
    rows = [
        ("runtime function object", best(lambda: tavrin_bench.rt_call(d), n)),
        ("runtime function, keyword", best(lambda: tavrin_bench.rt_call(a=d, b=None), n)),
        ("plain pybind11 function", best(lambda: tavrin_bench.pybind_call(d), n)),
        ("plain pybind11, keyword", best(lambda: tavrin_bench.pybind_call(a=d, b=None), n)),
        ("python function", best(lambda: py_call(d), n)),
        ("python function, keyword", best(lambda: py_call(a=d, b=None), n)),
    ]
    loop = best(lambda: None, n)
    base = rows[2][1] - loop
    print(f"call of f(a: dict, b=None), ns per call after taking off the timing loop's {loop:.1f} ns")
    for name, ns in rows:
        print(f"  {name:28s} {ns - loop:8.1f} ns   x{(ns - loop) / base:5.2f} vs pybind11")

    stream = {"output_type": "stream", "name": "stdout", "text": ["line one\n", "line two\n", ""]}
    display = {"output_type": "display_data", "data": {"text/plain": "42"}, "metadata": {"component_id": "c"}}
    m = 50_000
    print("TavrinCapturedModel.from_ipynb_output vs the same conversion in Python, us per record")
    for label, obj in (("stream", stream), ("display_data", display)):
        native = best(lambda: TavrinCapturedModel.from_ipynb_output(obj), m, 5) / 1000
        python = best(lambda: PyCaptured.from_ipynb_output(obj), m, 5) / 1000
        print(f"  {label:14s} native {native:6.2f} us   python {python:6.2f} us   ratio {native / python:4.2f}")


if __name__ == "__main__":
    main()
