import collections

import pydantic
import pytest

from tavrin_core.misc.models import TavrinCapturedModel as C


@pytest.mark.parametrize(
    "text, lines",
    [
        ("ab\ncd", ["ab\n", "cd"]),
        ("ab\ncd\n", ["ab\n", "cd\n", ""]),
        ("abc", ["abc"]),
        ("\n", ["\n", ""]),
        ("", [""]),
    ],
)
def test_stream_text_round_trips_through_lines(text, lines):
    record = C(type="stream", name="stderr", text=text)
    out = record.to_ipynb_output()
    assert list(out) == ["name", "output_type", "text"]
    assert out == {"name": "stderr", "output_type": "stream", "text": lines}
    back = C.from_ipynb_output(out)
    assert (back.type, back.name, back.text) == ("stream", "stderr", text)


def test_display_and_clear_output_layouts_and_lost_fields():
    data, meta = {"text/plain": "1"}, {"component_id": "c"}
    display = C(type="display_data", data=data, metadata=meta, transient={"t": 1}, update=True)
    out = display.to_ipynb_output()
    assert list(out) == ["data", "metadata", "output_type"]
    assert out["data"] is display.data and out["metadata"] is display.metadata
    back = C.from_ipynb_output(out)
    assert (back.data, back.metadata, back.transient, back.update) == (data, meta, None, False)

    clear = C(type="clear_output", wait=True, metadata=meta)
    assert clear.to_ipynb_output() == {"metadata": meta, "output_type": "clear_output"}
    assert (
        C.from_ipynb_output({"output_type": "clear_output", "wait": True}).model_dump()
        == C(type="clear_output").model_dump()
    )


@pytest.mark.parametrize(
    "obj, error, message",
    [
        (
            {"output_type": None},
            ValueError,
            "Invalid 'type': 'None'. Expected one of ['clear_output', 'display_data', 'stream'].",
        ),
        (
            {"output_type": "error"},
            ValueError,
            "Invalid 'type': 'error'. Expected one of ['clear_output', 'display_data', 'stream'].",
        ),
        ({"output_type": 3}, TypeError, "Expected unicode, got int"),
        ({"output_type": "stream", "text": "a", "name": "stdout"}, TypeError, "Expected list, got str"),
        ({"output_type": "stream"}, KeyError, "'text'"),
        ({"output_type": "stream", "text": []}, KeyError, "'name'"),
        ({"output_type": "display_data"}, KeyError, "'data'"),
        ({}, KeyError, "'output_type'"),
        (
            collections.OrderedDict(output_type="stream"),
            TypeError,
            "Argument 'output_obj' has incorrect type (expected dict, got collections.OrderedDict)",
        ),
    ],
)
def test_from_ipynb_output_errors(obj, error, message):
    with pytest.raises(error) as err:
        C.from_ipynb_output(obj)
    assert str(err.value) == message


def test_stream_list_joined_and_bad_pieces():
    assert C.from_ipynb_output({"output_type": "stream", "name": "stdout", "text": ["a\n", "b"]}).text == "a\nb"
    assert C.from_ipynb_output({"output_type": "stream", "name": "stdout", "text": []}).text == ""
    with pytest.raises(TypeError):  # a list holding a non-text, or None
        C.from_ipynb_output({"output_type": "stream", "name": "stdout", "text": ["a", 1]})
    with pytest.raises(TypeError):
        C.from_ipynb_output({"output_type": "stream", "name": "stdout", "text": None})
    with pytest.raises(pydantic.ValidationError):
        C.from_ipynb_output({"output_type": "stream", "name": "stdio", "text": []})


def test_to_ipynb_output_of_an_unvalidated_type():
    record = C(type="stream", name="stdout", text="x")
    record.type = "error"
    with pytest.raises(ValueError, match=r"^Invalid 'type': 'error'\. Expected one of"):
        record.to_ipynb_output()
    with pytest.raises(AttributeError):
        C(type="stream", name="stdout").to_ipynb_output()


def test_internal_dict_form_round_trip():
    record = C(type="stream", name="stderr", text="x")
    d = record.to_tavrin_dict()
    assert list(d.items()) == [
        ("type", "stream"),
        ("wait", False),
        ("data", None),
        ("metadata", None),
        ("transient", None),
        ("update", False),
        ("name", "stderr"),
        ("text", "x"),
    ]
    assert C.from_tavrin_dict(d) == record
    with pytest.raises(TypeError, match="Argument 'dict_obj' has incorrect type"):
        C.from_tavrin_dict(None)


@pytest.mark.parametrize("version, method", [("1.10.13", "dict"), ("2.5.3", "model_dump")])
def test_to_tavrin_dict_follows_the_installed_record_base(monkeypatch, version, method):
    record = C(type="clear_output")
    called = []
    monkeypatch.setattr(pydantic, "__version__", version)
    monkeypatch.setattr(C, method, lambda self: called.append(method) or {"k": 1}, raising=False)
    assert record.to_tavrin_dict() == {"k": 1} and called == [method]


def test_record_shape():
    assert list(C.model_fields) == ["type", "wait", "data", "metadata", "transient", "update", "name", "text"]
    assert C.__annotations__["to_ipynb_output"] == "ClassVar[Callable]"
    with pytest.raises(pydantic.ValidationError):
        C(type="error")
