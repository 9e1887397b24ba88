// TavrinFlowState: string-valued members whose value is the member name in lower
// case. Its pickled members name this module path: keep path, names, values.
#include "rt.hpp"

TAVRIN_MODULE(flow_state, mod) {
  rt::text_enum(mod, "TavrinFlowState", "Data structure for the status of the TavrinPipeline.",
                {"INVALID", "RUNNING", "SUCCESSFUL", "FAILED"});
}
