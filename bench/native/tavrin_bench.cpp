// f(a: dict, b=None) -> None, once as a runtime function object and once as a
// plain pybind11 function, for bench/bench_runtime.py.
#include "rt.hpp"

namespace py = pybind11;
using rt::P;

PYBIND11_MODULE(tavrin_bench, m) {
  static const rt::Module* M = new rt::Module(m);
  M->def({.name = "rt_call", .params = {P("a").dict().ann("Dict[str, Any]"), P("b").none()}, .ret = "None"},
         [](rt::Args&) { return py::none(); });
  m.def("pybind_call", [](py::dict, py::object) {}, py::arg("a"), py::arg("b") = py::none());
}
