import pytest

from tavrin_core.executors.utils import parse_last_expr_from_code


@pytest.mark.parametrize(
    "code, expr, head",
    [
        ("x = 1\nx + 1", "x + 1", "x = 1\n"),
        ("a; b", "b", "a; "),
        ("if x:\n    y\n(z,\n w)", "(z,\n w)", "if x:\n    y\n"),
        ("é = 1; é", "é", "é = 1; "),
        ("x = 1", None, "x = 1"),
        ("for i in x:\n    i", None, "for i in x:\n    i"),
        ("", None, ""),
        ("%time x", None, "%time x"),  # IPython syntax is no Python expression
        ("x = (", None, "x = ("),
    ],
)
def test_last_expression(code, expr, head):
    assert parse_last_expr_from_code(code) == (expr, head)
