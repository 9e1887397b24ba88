// TavrinCapturedModel: one captured output of a run (a stream write, a display
// publication or a clear-output event), with its two dictionary forms.
#include "rt.hpp"

namespace py = pybind11;
using rt::P;

namespace {

// Raises ValueError naming the three accepted types. Both conversions call it, so an unknown type
// fails with the same message whichever direction it is read in.
[[noreturn]] void invalid_type(py::handle value) {
  rt::raise(PyExc_ValueError, "Invalid 'type': '%S'. Expected one of ['clear_output', 'display_data', 'stream'].",
            value.ptr());
}

// dict.get(key) without a default: None when missing.
py::object get_or_none(py::handle d, const char* key) { return rt::get(d, rt::lit(key)); }

// d[key], raising KeyError like the interpreter does.
py::object item(py::handle d, const char* key) { return rt::item(d, rt::lit(key)); }

// Builds cls with only the fields that the given output kind carries. output_type must be a str.
// data, text and name are read with item, so a missing one raises KeyError. metadata is read with
// get and becomes None when absent.
py::object from_ipynb_output(py::handle cls, py::handle output_obj) {
  py::object output_type = rt::expect(item(output_obj, "output_type"), rt::Type::Str);
  if (rt::same_or_equal(output_type, rt::lit("clear_output")))
    return rt::call(cls, {}, {{"type", output_type}, {"metadata", get_or_none(output_obj, "metadata")}});
  if (rt::same_or_equal(output_type, rt::lit("display_data"))) {
    py::object data = item(output_obj, "data");
    return rt::call(cls, {},
                    {{"type", output_type}, {"data", data}, {"metadata", get_or_none(output_obj, "metadata")}});
  }
  if (rt::same_or_equal(output_type, rt::lit("stream"))) {
    // Notebook stream text is a list of line strings, joined here into one string: ["a\n", "b"]
    // becomes "a\nb".
    py::object text = rt::expect(item(output_obj, "text"), rt::Type::List);
    py::object name = item(output_obj, "name");
    return rt::call(cls, {},
                    {{"type", output_type}, {"name", name}, {"text", rt::call_method(rt::lit(""), "join", {text})}});
  }
  invalid_type(output_type);
}

// "a\nb\n" -> ["a\n", "b\n", ""]: every piece but the last gets its "\n" back.
py::list text_lines(py::handle text) {
  // An empty text splits to [""], and the loop leaves that single piece unchanged.
  py::list lines = rt::call_method(text, "split", {rt::lit("\n")});
  for (size_t i = 0; i + 1 < lines.size(); ++i) lines[i] = rt::add(lines[i], rt::lit("\n"));
  return lines;
}

// The inverse of from_ipynb_output: it emits only the keys of the instance's kind, in alphabetical
// order. Stream text is split back into lines, so "a\nb" becomes ["a\n", "b"], and joining that
// again restores "a\nb".
py::object to_ipynb_output(py::handle self) {
  py::object type = rt::getattr(self, "type");
  py::dict out;
  if (rt::same_or_equal(type, rt::lit("clear_output"))) {
    rt::set_item(out, rt::lit("metadata"), rt::getattr(self, "metadata"));
    rt::set_item(out, rt::lit("output_type"), type);
  } else if (rt::same_or_equal(type, rt::lit("display_data"))) {
    rt::set_item(out, rt::lit("data"), rt::getattr(self, "data"));
    rt::set_item(out, rt::lit("metadata"), rt::getattr(self, "metadata"));
    rt::set_item(out, rt::lit("output_type"), type);
  } else if (rt::same_or_equal(type, rt::lit("stream"))) {
    py::list text = text_lines(rt::getattr(self, "text"));
    rt::set_item(out, rt::lit("name"), rt::getattr(self, "name"));
    rt::set_item(out, rt::lit("output_type"), type);
    rt::set_item(out, rt::lit("text"), text);
  } else {
    invalid_type(type);
  }
  return rt::expect(out, rt::Type::Dict);
}

// cls(**dict_obj)
py::object from_tavrin_dict(py::handle cls, py::handle dict_obj) { return rt::apply(cls, py::handle(), dict_obj); }

// Works under either pydantic major version. It compares the installed version string with
// "2.0.0": "1.10.13" selects dict(), and "2.5.3" selects model_dump().
py::object to_tavrin_dict(py::handle self) {
  py::object version = rt::getattr(rt::global("pydantic"), "__version__");
  bool v1 = rt::holds(version, Py_LT, rt::lit("2.0.0"));
  py::object dumped = rt::call_method(self, v1 ? "dict" : "model_dump");
  return rt::expect(dumped, rt::Type::Dict);
}

}  // namespace

// Literal is imported from typing when available, otherwise from typing_extensions.
TAVRIN_MODULE(captured, mod) {
  mod.import_from("typing", {"Any", "Callable", "ClassVar", "Dict", "List", "Optional"});
  mod.import_from_first({"typing", "typing_extensions"}, {"Literal"});
  mod.import("pydantic");
  mod.import_from("pydantic", {"BaseModel"});

  // Only type has no default, so it is the one required field. The two instance methods are
  // annotated ClassVar so that pydantic does not treat them as model fields.
  rt::Class(mod, "TavrinCapturedModel", py::make_tuple(rt::global("BaseModel")))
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
      .classmethod("from_ipynb_output", from_ipynb_output, P("output_obj").dict().ann("Dict[str, Any]"),
                   rt::returns("'TavrinCapturedModel'"))
      .method("to_ipynb_output", to_ipynb_output, rt::returns("Dict[str, Any]"))
      .classmethod("from_tavrin_dict", from_tavrin_dict, P("dict_obj").dict().ann("Dict[str, Any]"),
                   rt::returns("'TavrinCapturedModel'"))
      .method("to_tavrin_dict", to_tavrin_dict, rt::returns("Dict[str, Any]"))
      .build();
}
