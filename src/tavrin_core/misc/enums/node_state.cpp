// TavrinNodeState: string-valued members whose value is the member name in lower
// case. Its pickled members name this module path: keep path, names, values.
#include "rt.hpp"

TAVRIN_MODULE(node_state, mod) {
  rt::text_enum(mod, "TavrinNodeState", "Data structure for the status of the TavrinComponent.",
                {"INVALID", "RUNNING", "SUCCESSFUL", "FAILED"});
}
