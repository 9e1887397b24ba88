import traceback

import pytest

from tavrin_core.misc import TavrinNodeState

RED, RESET = "\033[0;31m", "\033[0m"
TB = "Traceback (most recent call last)"


class AVeryLongExceptionNameOfFortyTwoCharsXXXXX(Exception):
    pass


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class Interrupt(KeyboardInterrupt):
    pass


def expected(name, text, body=""):
    return [
        RED + "-" * 75 + RESET,
        RED + name + RESET + TB.rjust(75 - len(name)),
        RESET + body + RESET,
        RED + "TavrinPipelineError" + RESET + ": " + text,
    ]


@pytest.mark.parametrize(
    "exc, name, text",
    [
        (RuntimeError("pool closed"), "RuntimeError", "pool closed"),
        (AVeryLongExceptionNameOfFortyTwoCharsXXXXX("x"), "AVeryLongExceptionNameOfFortyTwoCharsXXXXX", "x"),
        (KeyboardInterrupt("its own words"), "KeyboardInterrupt", "Interrupted at component 'comp'"),
        (Interrupt(), "Interrupt", "Interrupted at component 'comp'"),
        ("not an exception", "str", "not an exception"),
    ],
)
def test_lines_outside_exception_handling(make, exc, name, text):
    node = make()
    assert node.handle_error(exc) is None
    assert node.status is TavrinNodeState.FAILED
    assert node.exception_msg == node._exception_msg == expected(name, text)
    assert node.exception_msg[1].count(" ") == max(0, 75 - len(name) - 33) + TB.count(" ")


def test_forty_two_characters_get_no_blanks(make):
    node = make()
    node.handle_error(AVeryLongExceptionNameOfFortyTwoCharsXXXXX())
    assert node.exception_msg[1] == RED + AVeryLongExceptionNameOfFortyTwoCharsXXXXX.__name__ + RESET + TB


def test_body_is_the_handled_exception_with_its_chain(make):
    node = make()
    try:
        try:
            {}["missing"]
        except KeyError as cause:
            raise ValueError("bad value") from cause
    except ValueError as exc:
        node.handle_error(exc)
        texts = traceback.format_exception(exc)
    assert node.exception_msg == expected("ValueError", "bad value", "".join(texts[1:-1]))
    assert "direct cause" in node.exception_msg[2] and "KeyError" in node.exception_msg[2]


def test_name_and_text_describe_the_given_exception_body_the_handled_one(make):
    node = make()
    try:
        raise OSError("handled")
    except OSError as handled:
        node.handle_error(RuntimeError("given"))
        texts = traceback.format_exception(handled)
    assert node.exception_msg == expected("RuntimeError", "given", "".join(texts[1:-1]))


def test_every_call_replaces_the_lines(make):
    node = make()
    node.handle_error(RuntimeError("first"))
    node._import_statements = ["kept"]  # already FAILED: the setter leaves the run names alone
    node.handle_error(RuntimeError("second"))
    assert node.exception_msg == expected("RuntimeError", "second") and node._import_statements == ["kept"]


def test_a_failing_text_leaves_failed_and_the_previous_lines(make):
    node = make()
    node._import_statements = ["cleared"]
    node._exception_msg = ["previous"]
    with pytest.raises(RuntimeError, match="no text"):
        node.handle_error(Unprintable())
    assert node.status is TavrinNodeState.FAILED and node._import_statements is None
    assert node.exception_msg == ["previous"]
