// ScriptBlueprint: a pipeline rendered as a plain Python script.
#include "rt.hpp"

namespace py = pybind11;

namespace {

void init(py::handle self) {
  // The base constructor runs first, so the _template_env read next is whatever it left on the
  // instance.
  rt::call_method(rt::super(rt::global("ScriptBlueprint"), self), "__init__");
  rt::setattr(self, "_template",
              rt::call_method(rt::getattr(self, "_template_env"), "get_template",
                              {rt::lit("script_blueprint_pipeline.jinja2")}));
}

}  // namespace

TAVRIN_MODULE(script_blueprint, mod) {
  mod.import_from("jinja2", {"Template"});
  mod.import_from("blueprint_base", {"BlueprintBase"}, 1);

  // Only __init__ is added to BlueprintBase; every other attribute of ScriptBlueprint comes from
  // the base class.
  rt::Class(mod, "ScriptBlueprint", py::make_tuple(mod.global("BlueprintBase")))
      .method("__init__", init, rt::returns("None"))
      .build();
}
