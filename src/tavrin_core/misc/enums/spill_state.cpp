// TavrinSpillState: string-valued members whose value is the member name in lower
// case. Its pickled members name this module path: keep path, names, values.
#include "rt.hpp"

namespace py = pybind11;

PYBIND11_MODULE(spill_state, m) {
  rt::Module mod(m);
  mod.import_from("enum", {"Enum"});
  rt::Class(mod, "TavrinSpillState", py::make_tuple(mod.g("str"), mod.g("Enum")))
      .doc("Data structure for the state of the TavrinDiskcache.")
      .attr("UNCACHED", py::str("uncached"))
      .attr("UPDATING", py::str("updating"))
      .attr("CACHED", py::str("cached"))
      .attr("FAILED", py::str("failed"))
      .build();
}
