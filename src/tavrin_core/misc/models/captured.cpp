// TavrinCapturedModel: one captured output of a run (a stream write, a display
// publication or a clear-output event), with its two dictionary forms.
#include "rt.hpp"

namespace py = pybind11;
using rt::P;

namespace {

const rt::Module* M;

[[noreturn]] void invalid_type(py::handle value) {
  rt::raise(PyExc_ValueError,
            "Invalid 'type': '%S'. Expected one of ['clear_output', 'display_data', 'stream'].",
            value.ptr());
}

// dict.get(key) without a default: None when missing.
py::object get_or_none(py::handle d, const char* key) {
  PyObject* v = PyDict_GetItemWithError(d.ptr(), rt::lit(key).ptr());
  if (!v && PyErr_Occurred()) rt::rethrow();
  return v ? py::reinterpret_borrow<py::object>(v) : py::none();
}

// d[key], raising KeyError like the interpreter does.
py::object item(py::handle d, const char* key) {
  PyObject* v = PyObject_GetItem(d.ptr(), rt::lit(key).ptr());
  if (!v) rt::rethrow();
  return py::reinterpret_steal<py::object>(v);
}

py::object from_ipynb_output(rt::Args& a) {
  py::handle cls = a[0], output_obj = a[1];
  py::object output_type = rt::expect(item(output_obj, "output_type"), rt::Type::Str);
  if (rt::equal(output_type, rt::lit("clear_output")))
    return rt::call(cls, {}, {{"type", output_type}, {"metadata", get_or_none(output_obj, "metadata")}});
  if (rt::equal(output_type, rt::lit("display_data"))) {
    py::object data = item(output_obj, "data");
    return rt::call(cls, {}, {{"type", output_type}, {"data", data}, {"metadata", get_or_none(output_obj, "metadata")}});
  }
  if (rt::equal(output_type, rt::lit("stream"))) {
    py::object text = rt::expect(item(output_obj, "text"), rt::Type::List);
    py::object name = item(output_obj, "name");
    return rt::call(cls, {}, {{"type", output_type}, {"name", name}, {"text", rt::lit("").attr("join")(text)}});
  }
  invalid_type(output_type);
}

// "a\nb\n" -> ["a\n", "b\n", ""]: every piece but the last gets its "\n" back.
py::list text_lines(py::handle text) {
  py::list lines = text.attr("split")(rt::lit("\n"));
  for (size_t i = 0; i + 1 < lines.size(); ++i) lines[i] = py::object(lines[i]) + rt::lit("\n");
  return lines;
}

py::object to_ipynb_output(rt::Args& a) {
  py::handle self = a.self();
  py::object type = rt::getattr(self, "type");
  py::dict out;
  if (rt::equal(type, rt::lit("clear_output"))) {
    out[rt::lit("metadata")] = rt::getattr(self, "metadata");
    out[rt::lit("output_type")] = type;
  } else if (rt::equal(type, rt::lit("display_data"))) {
    out[rt::lit("data")] = rt::getattr(self, "data");
    out[rt::lit("metadata")] = rt::getattr(self, "metadata");
    out[rt::lit("output_type")] = type;
  } else if (rt::equal(type, rt::lit("stream"))) {
    py::list text = text_lines(rt::getattr(self, "text"));
    out[rt::lit("name")] = rt::getattr(self, "name");
    out[rt::lit("output_type")] = type;
    out[rt::lit("text")] = text;
  } else {
    invalid_type(type);
  }
  return rt::expect(out, rt::Type::Dict);
}

// cls(**dict_obj)
py::object from_tavrin_dict(rt::Args& a) { return a[0](**a[1]); }

py::object to_tavrin_dict(rt::Args& a) {
  py::object version = M->g("pydantic").attr("__version__");
  bool v1 = version < rt::lit("2.0.0");
  py::object dumped = v1 ? a.self().attr("dict")() : a.self().attr("model_dump")();
  return rt::expect(dumped, rt::Type::Dict);
}

}  // namespace

PYBIND11_MODULE(captured, m) {
  M = new rt::Module(m);
  const rt::Module& mod = *M;
  mod.import_from("typing", {"Any", "Callable", "ClassVar", "Dict", "List", "Optional"});
  try {
    mod.import_from("typing", {"Literal"});
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    mod.import_from("typing_extensions", {"Literal"});
  }
  mod.import("pydantic");
  mod.import_from("pydantic", {"BaseModel"});

  rt::Class(mod, "TavrinCapturedModel", py::make_tuple(mod.g("BaseModel")))
      .doc("Model definition for captured outputs of TavrinCapturedIO.")
      .annotate("type", "Literal['clear_output', 'display_data', 'stream']")
      .annotate("wait", "bool")
      .annotate("data", "Optional[Dict[str, Any]]")
      .annotate("metadata", "Optional[Dict[str, Any]]")
      .annotate("transient", "Optional[Dict[str, Any]]")
      .annotate("update", "bool")
      .annotate("name", "Optional[Literal['stderr', 'stdout', '<stderr>', '<stdout>']]")
      .annotate("text", "Optional[str]")
      .annotate("to_ipynb_output", "ClassVar[Callable]")
      .annotate("to_tavrin_dict", "ClassVar[Callable]")
      .attr("wait", py::bool_(false))
      .attr("data", py::none())
      .attr("metadata", py::none())
      .attr("transient", py::none())
      .attr("update", py::bool_(false))
      .attr("name", py::none())
      .attr("text", py::none())
      .classmethod({.name = "from_ipynb_output",
                    .params = {P("cls"), P("output_obj").dict().ann("Dict[str, Any]")},
                    .ret = "'TavrinCapturedModel'"},
                   from_ipynb_output)
      .method({.name = "to_ipynb_output", .params = {P("self")}, .ret = "Dict[str, Any]"}, to_ipynb_output)
      .classmethod({.name = "from_tavrin_dict",
                    .params = {P("cls"), P("dict_obj").dict().ann("Dict[str, Any]")},
                    .ret = "'TavrinCapturedModel'"},
                   from_tavrin_dict)
      .method({.name = "to_tavrin_dict", .params = {P("self")}, .ret = "Dict[str, Any]"}, to_tavrin_dict)
      .build();
}
