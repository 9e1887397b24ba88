"""The shared runtime, seen through the modules built on it: argument binding
with its exact messages, function objects as methods, pickling by reference."""

import gc
import io
import multiprocessing
import pickle
import time
import weakref

import cloudpickle
import pytest
from tavrin_core.common.mixins import LoggingMixin
from tavrin_core.common.pickler import TavrinForkingPickler
from tavrin_core.misc.models.captured import TavrinCapturedModel

C = TavrinCapturedModel
S = C(type="stream", name="stdout", text="x")


@pytest.mark.parametrize(
    "call, message",
    [
        # positional counts: exactly / at least / at most, singular and plural
        (lambda: C.from_ipynb_output(), "from_ipynb_output() takes exactly 2 positional arguments (1 given)"),
        (lambda: C.from_ipynb_output({}, {}), "from_ipynb_output() takes exactly 2 positional arguments (3 given)"),
        (lambda: S.to_ipynb_output(1), "to_ipynb_output() takes exactly 1 positional argument (2 given)"),
        (
            lambda: LoggingMixin.set_root_logging_level(),
            "set_root_logging_level() takes exactly 1 positional argument (0 given)",
        ),
        (lambda: LoggingMixin.__init__(), "__init__() takes at least 1 positional argument (0 given)"),
        (lambda: TavrinForkingPickler(), "__init__() takes at least 2 positional arguments (1 given)"),
        (
            lambda: TavrinForkingPickler(io.BytesIO(), 2, None, 4),
            "__init__() takes at most 4 positional arguments (5 given)",
        ),
        (lambda: TavrinForkingPickler.register(int), "register() takes exactly 3 positional arguments (2 given)"),
        # keywords
        (lambda: C.from_ipynb_output(output_obj={}, x=1), "from_ipynb_output() got an unexpected keyword argument 'x'"),
        (
            lambda: C.from_ipynb_output({}, output_obj={}),
            "from_ipynb_output() got multiple values for keyword argument 'output_obj'",
        ),
        (
            lambda: LoggingMixin.set_logging_filename(name="a"),
            "set_logging_filename() takes exactly 1 positional argument (0 given)",
        ),
        (
            lambda: LoggingMixin.set_logging_filename("a", name="b"),
            "set_logging_filename() got an unexpected keyword argument 'name'",
        ),
        # exact types: subclasses and None rejected unless optional
        (lambda: C.from_ipynb_output(None), "Argument 'output_obj' has incorrect type (expected dict, got NoneType)"),
        (
            lambda: C.from_tavrin_dict(dict_obj=__import__("collections").OrderedDict()),
            "Argument 'dict_obj' has incorrect type (expected dict, got collections.OrderedDict)",
        ),
        (
            lambda: LoggingMixin.set_root_logging_level(True),
            "Argument 'level' has incorrect type (expected int, got bool)",
        ),
        (
            lambda: LoggingMixin.set_root_logging_level(level="INFO"),
            "Argument 'level' has incorrect type (expected int, got str)",
        ),
        (
            lambda: LoggingMixin.set_logging_filename(__import__("pathlib").Path("x")),
            "Argument 'filename' has incorrect type (expected str, got PosixPath)",
        ),
        # declared results and typed values
        (lambda: C.from_ipynb_output({"output_type": 1}), "Expected unicode, got int"),
        (
            lambda: C.from_ipynb_output({"output_type": "stream", "text": "ab", "name": "stdout"}),
            "Expected list, got str",
        ),
    ],
)
def test_argument_messages(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_function_objects_carry_names_docs_and_annotations():
    f = C.to_tavrin_dict
    assert (f.__name__, f.__qualname__, f.__module__) == (
        "to_tavrin_dict",
        "TavrinCapturedModel.to_tavrin_dict",
        "tavrin_core.misc.models.captured",
    )
    assert f.__annotations__ == {"return": "Dict[str, Any]"}
    assert f.__doc__ is None
    g = LoggingMixin.set_logging_filename
    assert g.__annotations__ == {"filename": "str", "return": "None"}
    assert g.__doc__.startswith("Set the file logger handler's logging filename.")


def test_binding_as_instance_class_and_static_method():
    assert S.to_ipynb_output()["output_type"] == "stream"  # bound to the instance
    assert C.to_ipynb_output(S) == S.to_ipynb_output()  # called on the class with self
    # class methods bind the class they are called on
    sub = type("Sub", (C,), {"__module__": __name__})
    assert type(sub.from_tavrin_dict({"type": "clear_output"})) is sub
    # static methods are reachable from an instance without binding
    with pytest.raises(TypeError, match="expected int, got str"):
        LoggingMixin().set_root_logging_level("x")


@pytest.mark.parametrize("dumps", [pickle.dumps, cloudpickle.dumps])
def test_functions_and_classes_pickle_by_reference(dumps):
    for obj in (C.to_ipynb_output, LoggingMixin, C, TavrinForkingPickler):
        data = dumps(obj)
        assert b"tavrin_core" in data and len(data) < 200
        assert pickle.loads(data) is obj


# ---- what a function object holds, for the garbage collector ---------------------------------------------------

# Clears one function object of the runtime the way the collector does when it breaks a cycle (its type's
# tp_clear), then uses everything Python can reach of it. The replacement of sys.stdout.write that an output tap
# makes is such a function, made for that tap alone.
CLEARED = r"""
import ctypes, gc, pickle, sys
from tavrin_core.capture import TavrinOutputTap

tap = TavrinOutputTap(metadata=None, ipython_shell=None)
tap.wrap_methods([], send_to_front=False, verbose=False)
write = sys.stdout.write.__func__
tap.unwrap_methods()
holds = lambda f, obj: any(r is obj or (type(r) is tuple and obj in r) for r in gc.get_referents(f))
assert holds(write, tap)
get_slot = ctypes.pythonapi.PyType_GetSlot
get_slot.restype, get_slot.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_int]
clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(type(write), 51))  # Py_tp_clear
assert clear(write) == 0 and not holds(write, tap)
print(repr(write).startswith("<function  at 0x"), repr(write.__name__), repr(write.__qualname__), write.__doc__,
      write.__annotations__, write.__module__)
try:
    write(sys.stdout, "text")
except ReferenceError as exc:
    print("ReferenceError:", exc)
try:
    pickle.dumps(write)
except pickle.PicklingError:
    print("PicklingError")
del write
gc.collect()
print("end")
"""


def test_a_cleared_function_object_stays_usable(run_python):
    out = run_python(CLEARED, stdin=b"").decode().splitlines()
    assert out == [
        "True '' '' None {} None",
        "ReferenceError: TavrinOutputTap.wrap_methods.<locals>._stream_write(): "
        "the objects bound to this function were released",
        "PicklingError",
        "end",
    ]


def holds(function, obj):
    """Whether the collector sees `function` hold `obj` (itself or in the tuple of its bound objects)."""
    return any(r is obj or (type(r) is tuple and obj in r) for r in gc.get_referents(function))


@pytest.fixture(scope="module")
def spawn_pool():
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        yield pool


def test_a_cycle_through_a_pool_callback_is_collected(spawn_pool, tmp_path):
    # The pool keeps the submission's error callback in its result object; a component that keeps that result
    # (or whose owner does) makes a cycle through the callback, which binds the component. The collector must see
    # that, so the component is collected and its finaliser (its disk-cache clean-up) runs, as with a lambda.
    from IPython.core.interactiveshell import InteractiveShell

    from tavrin_core.components.snippet_node import TavrinComponentSnippetNode

    node = TavrinComponentSnippetNode("cid-gc", "gc", "y = 2", ipython_shell=InteractiveShell.instance())
    result = node.execute_async(spawn_pool, 0)
    result.wait(timeout=120)
    assert result.ready()
    assert holds(result._error_callback, node)
    node.pending = result
    finalised = []
    gone = weakref.ref(node)
    weakref.finalize(node, finalised.append, True)
    del node, result
    # The pool lets go of its result object just after the result is ready, on its own thread.
    deadline = time.monotonic() + 30
    while gone() is not None and time.monotonic() < deadline:
        gc.collect()
        time.sleep(0.05)
    assert gone() is None and finalised == [True]


# ---- try/finally around a body ------------------------------------------------------------------------------------

# The logging mixin configures a class's first logger while it holds a module lock, taken and given back around the
# configuration as by try/finally. Here the lock records what it is asked and can fail its release, and the log folder
# can be a plain file, so that configuring fails (its log file cannot be opened).
FINALLY = r"""
from tavrin_core.common import mixins
from tavrin_core.common.mixins import LoggingMixin

class Lock:
    def __init__(self, fail):
        self.calls, self.fail = [], fail
    def acquire(self):
        self.calls.append("acquire")
    def release(self):
        self.calls.append("release")
        if self.fail:
            raise RuntimeError("release failed")

open("not-a-folder", "w").close()
cases = [(mixins.FILE_LOGS_DIR, False), ("not-a-folder", False), ("not-a-folder", True)]
for i, (folder, fail) in enumerate(cases):
    mixins.FILE_LOGS_DIR, mixins._CONFIGURE_LOCK = folder, Lock(fail)
    try:
        type("Fresh%d" % i, (LoggingMixin,), {})()  # a class of its own: a logger without handlers
        outcome = "ok"
    except Exception as exc:
        context = exc.__context__
        outcome = type(exc).__name__ + (" after " + type(context).__name__ if context is not None else "")
    print(mixins._CONFIGURE_LOCK.calls, outcome)
"""


def test_finally_runs_its_cleanup_however_the_body_ends(run_python):
    # On success and on error the cleanup runs once; an error of the cleanup goes on in place of the body's,
    # carrying it as its context.
    assert run_python(FINALLY).decode().splitlines() == [
        "['acquire', 'release'] ok",
        "['acquire', 'release'] NotADirectoryError",
        "['acquire', 'release'] RuntimeError after NotADirectoryError",
    ]
