// The two records of one execution of a component's cell. They cross process
// boundaries as cloudpickle bytes, so their module path and names are part of
// that byte form.
#include "rt.hpp"

namespace py = pybind11;

TAVRIN_MODULE(unit_runner, mod) {
  mod.import_from("http", {"HTTPStatus"});
  mod.import_from("typing", {"Any", "Dict", "Optional"});
  mod.import_from("pydantic", {"BaseModel"});
  mod.import_from("cache", {"TavrinCacheModel"}, 1);

  rt::Class(mod, "TavrinExecutionRequestModel", py::make_tuple(mod.global("BaseModel")))
      .doc("Model for remote execution request arguments.")
      .annotate("cell_code", "str")
      .annotate("module_statements", "Optional[Dict[str, str]]")
      .annotate("non_module_inputs", "Optional[Dict[str, Any]]")
      .annotate("parameters", "Optional[Dict[str, Any]]")
      .annotate("credentials", "Optional[Dict[str, Any]]")
      .attr("module_statements", py::none())
      .attr("non_module_inputs", py::none())
      .attr("parameters", py::none())
      .attr("credentials", py::none())
      .build();

  rt::Class(mod, "TavrinExecutionResponseModel", py::make_tuple(mod.global("BaseModel")))
      .doc("Model for remote execution result response.")
      .annotate("status", "HTTPStatus")
      .annotate("result", "TavrinCacheModel")
      .annotate("message", "Optional[str]")
      .attr("message", py::none())
      .build();
}
