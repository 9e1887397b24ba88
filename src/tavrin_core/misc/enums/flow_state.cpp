// TavrinFlowState: string-valued members whose value is the member name in lower
// case. Its pickled members name this module path: keep path, names, values.
#include "rt.hpp"

namespace py = pybind11;

PYBIND11_MODULE(flow_state, m) {
  rt::Module mod(m);
  mod.import_from("enum", {"Enum"});
  rt::Class(mod, "TavrinFlowState", py::make_tuple(mod.g("str"), mod.g("Enum")))
      .doc("Data structure for the status of the TavrinPipeline.")
      .attr("INVALID", py::str("invalid"))
      .attr("RUNNING", py::str("running"))
      .attr("SUCCESSFUL", py::str("successful"))
      .attr("FAILED", py::str("failed"))
      .build();
}
