// f(a: dict, b=None) -> None, once as a runtime function object and once as a
// plain pybind11 function, for bench/bench_runtime.py.
#include <pybind11/pybind11.h>  // the plain binding compared with

#include "rt.hpp"

namespace py = pybind11;
using rt::P;

namespace {
void rt_call(py::handle, py::handle) {}
}  // namespace

TAVRIN_MODULE(tavrin_bench, mod) {
  mod.def("rt_call", rt_call, P("a").dict().ann("Dict[str, Any]"), P("b").none(), rt::returns("None"));
  py::module_ m = py::reinterpret_borrow<py::module_>(PyImport_AddModule(mod.name().c_str()));
  m.def("pybind_call", [](py::dict, py::object) {}, py::arg("a"), py::arg("b") = py::none());
}
