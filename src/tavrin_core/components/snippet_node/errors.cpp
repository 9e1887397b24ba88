// The error lines of a component that failed outside a run's own result (an
// unreachable remote worker, a pool that reports an error, an interrupt):
// four coloured lines in the form of a shell traceback.
#include "snippet_node.hpp"

namespace snippet_node {

namespace {

const char* const kRed = "\033[0;31m";
const char* const kReset = "\033[0m";

// The traceback of the handled exception (`handled`: sys.exc_info() of the
// calling thread), without the formatter's first and last text; empty when
// none is being handled.
py::object traceback_body(py::handle exc, py::handle handled) {
  auto [type, value, tb] = rt::unpack<3>(handled);
  py::object texts = rt::call_method(rt::global("traceback"), "format_exception", {exc},
                                     {{"value", value}, {"tb", tb}, {"chain", Py_True}});
  Py_ssize_t n = PyObject_Length(texts.ptr());
  if (n < 0) rt::rethrow();
  py::object inner = rt::item(texts, py::slice(1, n > 1 ? n - 1 : 1, 1));
  return rt::call_method(rt::lit(""), "join", {inner});
}

py::object exception_text(py::handle self, py::handle exc) {
  if (rt::isinstance(exc, PyExc_KeyboardInterrupt)) {
    py::object name = rt::str(rt::getattr(self, "_name"));
    return rt::add(rt::add(rt::lit("Interrupted at component '"), name), rt::lit("'"));
  }
  return rt::str(exc);
}

py::object concat(std::initializer_list<py::handle> parts) {
  py::list list;
  for (py::handle part : parts) list.append(part);
  return rt::call_method(rt::lit(""), "join", {list});
}

}  // namespace

void handle_error(py::handle self, py::handle exc) {
  rt::setattr(self, "status", node_state("FAILED"));

  py::object handled = rt::call_method(rt::global("sys"), "exc_info");

  py::object name = rt::getattr(rt::steal(PyObject_Type(exc.ptr())), "__name__");
  py::object text = exception_text(self, exc);
  py::object body = traceback_body(exc, handled);

  py::object length = rt::global("EXC_LINE_LENGTH");
  py::object red = py::str(kRed), reset = py::str(kReset);
  py::object dashes = rt::steal(PyNumber_Multiply(rt::lit("-").ptr(), length.ptr()));
  py::object width = rt::steal(PyNumber_Subtract(length.ptr(), rt::call(rt::global("len"), {name}).ptr()));
  py::object heading = rt::call_method(rt::global("EXC_TRACEBACK"), "rjust", {width});

  py::list lines;
  lines.append(concat({red, dashes, reset}));
  lines.append(concat({red, name, reset, heading}));
  lines.append(concat({reset, body, reset}));
  lines.append(concat({red, rt::lit("TavrinPipelineError"), reset, rt::lit(": "), text}));
  rt::setattr(self, "_exception_msg", lines);
}

}  // namespace snippet_node
