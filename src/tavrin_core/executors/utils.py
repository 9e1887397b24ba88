"""Code utilities of the executors."""

import ast
from typing import Optional, Tuple


def parse_last_expr_from_code(code: str) -> Tuple[Optional[str], str]:
    """Split code at its last statement when that statement is an expression.

    Answers the expression's source text and the code before it; for code whose
    last statement is no expression (or that does not parse, such as a cell
    with IPython magics) None and the code unchanged.
    """
    try:
        tree = ast.parse(code)
    except (SyntaxError, ValueError):
        return None, code
    if not tree.body or not isinstance(tree.body[-1], ast.Expr):
        return None, code
    last = tree.body[-1]
    text = ast.get_source_segment(code, last)
    lines = code.splitlines(keepends=True)
    head = (
        "".join(lines[: last.lineno - 1])
        + lines[last.lineno - 1][: _char_offset(lines[last.lineno - 1], last.col_offset)]
    )
    return text, head


def _char_offset(line: str, byte_offset: int) -> int:
    # ast offsets count UTF-8 bytes.
    return len(line.encode("utf-8")[:byte_offset].decode("utf-8", errors="ignore"))
