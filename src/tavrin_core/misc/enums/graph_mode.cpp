// TavrinGraphMode: how a pipeline graph is executed, consecutive integers.
#include "rt.hpp"

namespace py = pybind11;

TAVRIN_MODULE(graph_mode, mod) {
  mod.import_from("enum", {"Enum"});
  rt::Class(mod, "TavrinGraphMode", py::make_tuple(mod.global("int"), mod.global("Enum")))
      .doc("DAG execution types.")
      .attr("SINGLE_THREAD", py::int_(0))
      .attr("MULTI_THREAD", py::int_(1))
      .attr("MULTI_PROCESS", py::int_(2))
      .attr("SERVER_DISPATCH", py::int_(3))
      .build();
}
