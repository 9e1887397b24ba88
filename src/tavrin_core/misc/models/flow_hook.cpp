// TavrinFlowHookDataModel: a progress report posted to the API server.
#include "rt.hpp"

namespace py = pybind11;

// Every field but procedure and status defaults to None, so a report needs only a procedure and a
// status.
TAVRIN_MODULE(flow_hook, mod) {
  mod.import_from("typing", {"Any", "Dict", "Optional"});
  mod.import_from("pydantic", {"BaseModel"});
  // A relative import at level 2, taking both enums from the enums module of the parent package.
  mod.import_from("enums", {"TavrinFlowHookProcedure", "TavrinFlowHookStatus"}, 2);

  rt::Class(mod, "TavrinFlowHookDataModel", py::make_tuple(mod.global("BaseModel")))
      .doc("Callback Data Model for kernels to send data to server.")
      .annotate("procedure", "TavrinFlowHookProcedure")
      .annotate("status", "TavrinFlowHookStatus")
      .annotate("msg", "Optional[str]")
      .annotate("successful", "Optional[Dict[str, Any]]")
      .annotate("failed", "Optional[Dict[str, Any]]")
      .attr("msg", py::none())
      .attr("successful", py::none())
      .attr("failed", py::none())
      .build();
}
