from .utils import get_ipython_shell, is_io_redirected, is_zmq_ipython_shell

_LAZY = {
    "TavrinIPEngineHost": "tavrin_core.ipython.engine_host",
    "TavrinViewRelay": "tavrin_core.ipython.view_relay",
}


def __getattr__(name):
    # The kernel application and the relay pull in ipykernel and pyzmq: load
    # them on first use so that the shell utilities stay light.
    if name in _LAZY:
        import importlib

        value = getattr(importlib.import_module(_LAZY[name]), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
