import pytest
from tavrin_core.misc.templates.blueprint_base import BlueprintBase, SingletonInstance
from tavrin_core.misc.templates.kfp_blueprint import (
    KfpBlueprintBase,
    KfpBlueprintComponent,
    KfpBlueprintPipeline,
)
from tavrin_core.misc.templates.script_blueprint import ScriptBlueprint

from tavrin_core.misc.templates import blueprint_base

FIRST_CONSTRUCTIONS = """
from tavrin_core.misc.templates.blueprint_base import BlueprintBase, SingletonInstance

try:
    BlueprintBase(1, x=2)
except TypeError as exc:
    print("refused:", exc)
assert BlueprintBase not in SingletonInstance._instances
base = BlueprintBase()
assert BlueprintBase(1, x=2) is base and BlueprintBase() is base

from tavrin_core.misc.templates import KfpBlueprintComponent, KfpBlueprintPipeline, ScriptBlueprint

script = ScriptBlueprint()
assert script is ScriptBlueprint() and type(script) is ScriptBlueprint and script is not base
component, pipeline = KfpBlueprintComponent(), KfpBlueprintPipeline()
assert component is not pipeline and component._template_env is not pipeline._template_env
assert list(SingletonInstance._instances) == [BlueprintBase, ScriptBlueprint, KfpBlueprintComponent, KfpBlueprintPipeline]
print("ok")
"""


def test_first_construction_in_a_fresh_process(run_python):
    out = run_python(FIRST_CONSTRUCTIONS).decode().splitlines()
    assert out == ["refused: __init__() takes exactly 1 positional argument (2 given)", "ok"]


def test_one_registry_for_every_template_class():
    assert SingletonInstance.__dict__["_instances"] is BlueprintBase._instances is ScriptBlueprint._instances
    assert type(BlueprintBase) is SingletonInstance and type(KfpBlueprintPipeline) is SingletonInstance
    assert ScriptBlueprint()._template.name == "script_blueprint_pipeline.jinja2"
    assert KfpBlueprintComponent()._template.name == "kfp_blueprint_component.jinja2"
    assert KfpBlueprintPipeline()._template.name == "kfp_blueprint_pipeline.jinja2"
    assert KfpBlueprintBase()._template is None


@pytest.mark.parametrize("kwargs", [{}, {"pipeline_name": "p", "components": []}])
def test_render_without_a_template(kwargs):
    with pytest.raises(RuntimeError, match=r"^No Jinja2 templates loaded\.$"):
        BlueprintBase().render(**kwargs)


def test_render_takes_keywords_only():
    with pytest.raises(TypeError, match=r"render\(\) takes exactly 1 positional argument \(2 given\)"):
        ScriptBlueprint().render({"pipeline_name": "p"})


def test_render_is_the_template_through_black_then_isort(monkeypatch, pipeline):
    values = {"pipeline_name": "p", "components": pipeline}
    raw = ScriptBlueprint()._template.render(**values)
    calls = []

    def black(code):
        calls.append(("black", code))
        return code + "# black\n"

    def isort(code):
        calls.append(("isort", code))
        return code + "# isort\n"

    monkeypatch.setattr(blueprint_base, "format_with_black", black)
    monkeypatch.setattr(blueprint_base, "format_with_isort", isort)
    assert ScriptBlueprint().render(**values) == raw + "# black\n# isort\n"
    assert calls == [("black", raw), ("isort", raw + "# black\n")]


@pytest.mark.parametrize("formatter", ["format_with_black", "format_with_isort"])
def test_a_formatter_that_answers_no_text(monkeypatch, formatter, pipeline):
    monkeypatch.setattr(blueprint_base, formatter, lambda code: 3)
    with pytest.raises(TypeError, match=r"^Expected unicode, got int$"):
        ScriptBlueprint().render(pipeline_name="p", components=pipeline)


def test_a_missing_template_file_can_be_put_in_place(tmp_path, monkeypatch):
    # The template folder is the one of blueprint_base's module file.
    monkeypatch.setattr(blueprint_base, "__file__", str(tmp_path / "blueprint_base.so"))

    class LateTemplate(BlueprintBase):
        def __init__(self):
            super().__init__()
            self._template = self._template_env.get_template("late.jinja2")

    with pytest.raises(Exception, match="late.jinja2") as missing:
        LateTemplate()
    assert type(missing.value).__name__ == "TemplateNotFound"
    assert LateTemplate not in SingletonInstance._instances
    (tmp_path / "late.jinja2").write_text("value = {{ value }}\n")
    late = LateTemplate()
    assert late is LateTemplate() and late.render(value=1) == "value = 1\n"
