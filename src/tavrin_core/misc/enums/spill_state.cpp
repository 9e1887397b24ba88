// TavrinSpillState: string-valued members whose value is the member name in lower
// case. Its pickled members name this module path: keep path, names, values.
#include "rt.hpp"

TAVRIN_MODULE(spill_state, mod) {
  rt::text_enum(mod, "TavrinSpillState", "Data structure for the state of the TavrinDiskcache.",
                {"UNCACHED", "UPDATING", "CACHED", "FAILED"});
}
