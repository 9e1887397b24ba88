// The export templates' shared machinery: one instance per template class in
// a process (so each template file is loaded once), and rendering through
// jinja2 into formatted code.
#include "rt.hpp"

namespace py = pybind11;
using rt::P;

namespace {

// SingletonInstance.__call__(cls, *args, **kwargs): the class's one instance,
// built the ordinary way at its first successful construction.
py::object singleton_call(py::handle cls, py::handle args, py::handle kwargs) {
  py::object instances = rt::getattr(cls, "_instances");
  if (!rt::contains(instances, cls)) {
    py::object type_call = rt::getattr(rt::super(rt::global("SingletonInstance"), cls), "__call__");
    // Stored only once built: a failed construction leaves no entry.
    rt::set_item(instances, cls, rt::apply(type_call, args, kwargs));
  }
  return rt::item(rt::getattr(cls, "_instances"), cls);
}

// refuse(message), a global of every template: jinja2 has no statement that
// raises, and a template that finds its values unusable (a parent that is no
// earlier cell, a name Kubeflow cannot take) must stop the export with its own
// message before anything is written or run.
py::object refuse(py::handle message) {
  PyErr_SetObject(PyExc_ValueError, message.ptr());
  rt::rethrow();
}

void init(py::handle self) {
  py::object path = rt::getattr(rt::global("os"), "path");
  py::object template_dir =
      rt::call_method(path, "abspath", {rt::call_method(path, "dirname", {rt::global("__file__")})});
  py::object template_loader = rt::call(rt::global("FileSystemLoader"), {template_dir});
  py::object env = rt::call(rt::global("Environment"), {}, {{"loader", template_loader}});
  rt::set_item(rt::getattr(env, "globals"), rt::lit("refuse"),
               rt::function(rt::this_module(), "refuse", refuse, P("message")));
  rt::setattr(self, "_template_env", env);
  rt::setattr(self, "_template", py::none());
}

py::object render(py::handle self, py::handle kwargs) {
  py::object tmpl = rt::getattr(self, "_template");
  if (tmpl.is_none()) rt::raise(PyExc_RuntimeError, "No Jinja2 templates loaded.");
  py::object code = rt::expect(rt::apply(rt::getattr(tmpl, "render"), py::handle(), rt::copy(kwargs)), rt::Type::Str);
  code = rt::expect(rt::call(rt::global("format_with_black"), {}, {{"code", code}}), rt::Type::Str);
  code = rt::expect(rt::call(rt::global("format_with_isort"), {}, {{"code", code}}), rt::Type::Str);
  return code;
}

}  // namespace

TAVRIN_MODULE(blueprint_base, mod) {
  mod.import("os");
  mod.import_from("typing", {"Any", "Dict", "Optional"});
  mod.import_from("jinja2", {"Environment", "FileSystemLoader", "Template"});
  mod.import_from("tavrin_core.common.utils", {"format_with_black", "format_with_isort"});

  rt::Class(mod, "SingletonInstance", py::make_tuple(mod.global("type")))
      .doc("Singleton base class.")
      .annotate("_instances", "Dict[Any, Any]")
      .attr("_instances", py::dict())
      // Made apart: the first parameter of a metaclass method is the class
      // being called, so it is declared as `cls`, not the implicit self.
      .method("__call__",
              rt::function(mod, "__call__", singleton_call, P("cls"), P("args").star().ann("Any"),
                           P("kwargs").starstar().ann("Any"), rt::returns("Any"),
                           rt::doc("\n        Possible changes to the value of the `__init__` argument do not affect\n"
                                   "        the returned instance.\n        "),
                           rt::qualname("SingletonInstance.__call__")))
      .build();

  py::dict kwds;
  rt::set_item(kwds, rt::lit("metaclass"), mod.global("SingletonInstance"));
  rt::Class(mod, "BlueprintBase", py::tuple())
      .method("__init__", init, rt::returns("None"))
      .method("render", render, P("kwargs").starstar().ann("Any"), rt::returns("str"))
      .build(kwds);
}
