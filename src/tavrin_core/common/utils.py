"""Code utilities: the code a component actually runs, module statements, formatting."""

import inspect
import textwrap
from types import ModuleType
from typing import Dict


def format_code(code: str) -> str:
    """Return the code that is actually run for a cell: dedented, without surrounding blank lines."""
    if not isinstance(code, str):
        raise TypeError(f"code must be a str, not {type(code).__name__}")
    return textwrap.dedent(code).strip()


def _module_statement(module: ModuleType) -> str:
    name = module.__name__
    if not isinstance(name, str) or not name:
        raise ValueError(f"module {module!r} has no importable name")
    # The name enters as a literal, never as code.
    if "." in name:
        return f"__import__('importlib').import_module({name!r})"
    return f"__import__({name!r})"


def convert_modules_to_statements(modules: Dict[str, ModuleType]) -> Dict[str, str]:
    """Map each symbol to a statement text that yields its module object when evaluated.

    Replayed as ``symbol = text`` (or the text alone for a symbol containing "."),
    the text binds the symbol to the module again.
    """
    if not isinstance(modules, dict):
        raise TypeError(f"modules must be a dict, not {type(modules).__name__}")
    statements = {}
    for symbol, module in modules.items():
        if not inspect.ismodule(module):
            raise TypeError(f"{symbol!r} is not a module: {type(module).__name__}")
        statements[symbol] = _module_statement(module)
    return statements


def format_with_black(code: str) -> str:
    """Reformat code with black's default style."""
    import black

    return black.format_str(code, mode=black.Mode())


def format_with_isort(code: str) -> str:
    """Sort the imports of code in black's style, the same in every working directory.

    isort's defaults take the working directory (and its "src" folder) as the
    place of first-party packages, so a folder named like an imported package
    there would move that import to another section; its default wrapping is
    not black's either. Here no folder is searched and no configuration file is
    read: the black profile alone decides, and black leaves the result as it is.
    """
    import isort

    return isort.code(code, config=isort.Config(profile="black", src_paths=()))
