// The Kubeflow Pipelines export: the rendered code is written as a module into
// a fresh temporary directory, imported, and its own compile_to_yaml writes
// the YAML beside it. Only the generated code uses the Kubeflow SDK, an
// optional dependency (the package's "kfp" extra).
#include "rt.hpp"

namespace py = pybind11;
using rt::P;

namespace {

py::object open_text(py::handle path, const char* mode) {
  return rt::call(rt::global("open"), {path}, {{"mode", rt::lit(mode)}, {"encoding", rt::lit("utf-8")}});
}

// Imports and reloads the generated module from `temp_dir`, then takes it out
// of the module table and the directory off the search path. A failure on the
// way removes whichever of the two entries is still there, so a failed export
// leaves the interpreter as it found it.
py::object import_detached(py::handle temp_dir, py::handle module_name) {
  py::object sys = rt::global("sys");
  py::object importlib = rt::global("importlib");
  py::object sys_path = rt::getattr(sys, "path");
  rt::call_method(sys_path, "append", {temp_dir});
  try {
    py::object module =
        rt::call_method(importlib, "reload", {rt::call_method(importlib, "import_module", {module_name})});
    rt::call_method(rt::getattr(sys, "modules"), "pop", {module_name});
    rt::call_method(sys_path, "pop", {rt::call_method(sys_path, "index", {temp_dir})});
    return module;
  } catch (py::error_already_set&) {
    rt::call_method(rt::getattr(sys, "modules"), "pop", {module_name, py::none()});
    if (rt::contains(sys_path, temp_dir)) rt::call_method(sys_path, "remove", {temp_dir});
    throw;
  }
}

// import_detached for the generated code, whose first import is the Kubeflow
// SDK: when kfp itself is not installed, the error says which command brings
// it (a missing module of an installed kfp keeps its own error).
py::object import_generated(py::handle temp_dir, py::handle module_name) {
  try {
    return import_detached(temp_dir, module_name);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ModuleNotFoundError) || !rt::eq(rt::getattr(e.value(), "name", py::none()), rt::lit("kfp")))
      throw;
    e.restore();
    _PyErr_FormatFromCause(PyExc_ModuleNotFoundError,
                           "The Kubeflow Pipelines export needs the kfp package, an optional dependency of "
                           "tavrin_core that is not installed here: pip install 'tavrin_core[kfp]'");
    py::error_already_set missing;
    rt::setattr(missing.value(), "name", rt::lit("kfp"));
    throw missing;
  }
}

py::object compile_to_yaml(py::handle self, py::handle kwargs) {
  py::object code = rt::apply(rt::getattr(self, "render"), py::handle(), rt::copy(kwargs));
  py::object temp =
      rt::call(rt::getattr(rt::global("tempfile"), "TemporaryDirectory"), {}, {{"prefix", rt::lit("tavrin-kfp-")}});
  py::object kfp_yaml = rt::with(temp, [&](py::handle temp_dir) {
    py::object uuid_text = rt::str(rt::call_method(rt::global("uuid"), "uuid4"));
    py::object identifier =
        rt::item(rt::call_method(uuid_text, "split", {rt::lit("-")}, {{"maxsplit", py::int_(1)}}), py::int_(0));
    py::object module_name = rt::add(rt::lit("kfp_"), identifier);
    py::object path = rt::getattr(rt::global("os"), "path");
    py::object temp_py_path = rt::call_method(path, "join", {temp_dir, rt::add(module_name, rt::lit(".py"))});
    py::object temp_yaml_path = rt::call_method(path, "join", {temp_dir, rt::add(module_name, rt::lit(".yaml"))});

    rt::with(open_text(temp_py_path, "w"),
             [&](py::handle temp_py) { return rt::call_method(temp_py, "write", {code}); });
    py::object module = import_generated(temp_dir, module_name);
    rt::call_method(module, "compile_to_yaml", {}, {{"save_path", temp_yaml_path}});
    return rt::with(open_text(temp_yaml_path, "r"),
                    [&](py::handle temp_yaml) { return rt::call_method(temp_yaml, "read"); });
  });
  return rt::expect(kfp_yaml, rt::Type::Str);
}

// A concrete template class, after the base constructor: its template file.
void load_template(py::handle self, const char* file) {
  rt::setattr(self, "_template", rt::call_method(rt::getattr(self, "_template_env"), "get_template", {rt::lit(file)}));
}

void component_init(py::handle self) {
  rt::call_method(rt::super(rt::global("KfpBlueprintComponent"), self), "__init__");
  load_template(self, "kfp_blueprint_component.jinja2");
}

void pipeline_init(py::handle self) {
  rt::call_method(rt::super(rt::global("KfpBlueprintPipeline"), self), "__init__");
  load_template(self, "kfp_blueprint_pipeline.jinja2");
}

}  // namespace

TAVRIN_MODULE(kfp_blueprint, mod) {
  mod.import("importlib");
  mod.import("os");
  mod.import("sys");
  mod.import("tempfile");
  mod.import("uuid");
  mod.import_from("typing", {"Any"});
  mod.import_from("jinja2", {"Template"});
  mod.import_from("blueprint_base", {"BlueprintBase"}, 1);

  rt::Class(mod, "KfpBlueprintBase", py::make_tuple(mod.global("BlueprintBase")))
      .method("compile_to_yaml", compile_to_yaml, P("kwargs").starstar().ann("Any"), rt::returns("str"),
              rt::doc("Build Python function-based components or pipeline."))
      .build();
  rt::Class(mod, "KfpBlueprintComponent", py::make_tuple(mod.global("KfpBlueprintBase")))
      .method("__init__", component_init, rt::returns("None"))
      .build();
  rt::Class(mod, "KfpBlueprintPipeline", py::make_tuple(mod.global("KfpBlueprintBase")))
      .method("__init__", pipeline_init, rt::returns("None"))
      .build();
}
