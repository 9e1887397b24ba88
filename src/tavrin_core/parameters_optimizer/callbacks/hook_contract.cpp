// ITavrinHPOCallback: the abstract base of the optimiser's callbacks, which
// optuna calls with the study and a finished trial.
#include "rt.hpp"

namespace py = pybind11;
using rt::P;

namespace {

// Both callbacks reach this through super().__init__; their reports read _flow_hook back and are
// skipped when it is None or not a TavrinFlowHook.
void init(py::handle self, py::handle flow_hook) { rt::setattr(self, "_flow_hook", flow_hook); }

void call(py::handle, py::handle, py::handle) {}

}  // namespace

TAVRIN_MODULE(hook_contract, mod) {
  mod.import_from("abc", {"ABCMeta", "abstractmethod"});
  mod.import_from("typing", {"Optional"});
  mod.import_from("optuna", {"Study", "Trial"});
  mod.import_from("tavrin_core.callbacks", {"TavrinFlowHook"});

  // The empty call is wrapped in abstractmethod, with a qualname that names it as the class's
  // __call__.
  py::object abstract_call =
      rt::call(rt::global("abstractmethod"),
               {rt::function(mod, "__call__", call, P("self"), P("study").ann("Study"), P("trial").ann("Trial"),
                             rt::returns("None"), rt::qualname("ITavrinHPOCallback.__call__"))});
  // With ABCMeta as metaclass, a subclass that does not override __call__ cannot be instantiated;
  // both callbacks override it.
  py::dict kwds;
  rt::set_item(kwds, rt::lit("metaclass"), rt::global("ABCMeta"));

  rt::Class(mod, "ITavrinHPOCallback", py::tuple())
      .doc("Callback interface.")
      .method("__init__", init, P("flow_hook").none().ann("Optional[TavrinFlowHook]"), rt::returns("None"))
      .method("__call__", abstract_call)
      .build(kwds);
}
