// TavrinHPOTrialTickerCallback: after every trial, reports that trial to the
// API server, or stops the study when its target diverged.
#include "rt.hpp"

namespace py = pybind11;
using rt::P;

namespace {

py::object member(const char* enumeration, const char* name) { return rt::getattr(rt::global(enumeration), name); }

// Posts the record built by make() when the callback has a connector.
template <class Make>
void report(py::handle self, Make make) {
  py::object flow_hook = rt::getattr(self, "_flow_hook");
  if (flow_hook.is_none() || !rt::isinstance(flow_hook, rt::global("TavrinFlowHook"))) return;
  rt::call_method(flow_hook, "post", {}, {{"data", make()}});
}

void init(py::handle self, py::handle flow_hook) {
  rt::call_method(rt::super(rt::global("TavrinHPOTrialTickerCallback"), self), "__init__", {},
                  {{"flow_hook", flow_hook}});
  rt::setattr(self, "_live_log", py::dict());
}

// The trial reported is the one optuna hands over, the trial that just
// finished. The study's last trial is another one whenever trials were
// enqueued (it is still waiting) or run in threads (another trial finished
// or started since).
void call(py::handle self, py::handle study, py::handle trial) {
  py::object number = rt::getattr(trial, "number");
  py::object params = rt::copy(rt::getattr(trial, "params"));
  py::object state = rt::getattr(trial, "state");
  py::object values = rt::getattr(trial, "values");

  // A trial that failed, was pruned or returned NaN has no objective values
  // to log: it is reported as such and the study goes on.
  if (values.is_none() || rt::ne(state, rt::getattr(rt::global("TrialState"), "COMPLETE"))) {
    report(self, [&] {
      py::object msg = rt::steal(
          PyUnicode_FromFormat("Trial %S did not complete: %S", number.ptr(), rt::getattr(state, "name").ptr()));
      py::dict failed;
      rt::set_item(failed, rt::lit("trials"), number);
      rt::set_item(failed, rt::lit("parameters"), params);
      rt::set_item(failed, rt::lit("state"), rt::getattr(state, "name"));
      return rt::call(rt::global("TavrinFlowHookDataModel"), {},
                      {{"procedure", member("TavrinFlowHookProcedure", "HPO_TRIAL_EXECUTED")},
                       {"status", member("TavrinFlowHookStatus", "FAILED")},
                       {"msg", msg},
                       {"failed", failed}});
    });
    return;
  }

  py::object isinf = rt::getattr(rt::global("math"), "isinf");
  for (py::handle value : values) {
    if (!rt::truthy(rt::call(isinf, {value}))) continue;
    rt::call_method(study, "stop");
    report(self, [] {
      return rt::call(rt::global("TavrinFlowHookDataModel"), {},
                      {{"procedure", member("TavrinFlowHookProcedure", "HPO_ERROR")},
                       {"status", member("TavrinFlowHookStatus", "FAILED")},
                       {"msg", rt::lit("Optimization failed because the target value diverged")}});
    });
    return;
  }

  py::dict latest;
  rt::set_item(latest, rt::lit("trials"), number);
  rt::set_item(latest, rt::lit("parameters"), params);
  rt::set_item(latest, rt::lit("values"), rt::list(values));
  rt::call_method(rt::getattr(self, "_live_log"), "update", {latest});
  // The report is built from this trial's own entries, equal to the live log
  // just updated: with trials in threads another trial may rewrite the live
  // log before this report is made of it.
  report(self, [&] {
    return rt::call(rt::global("TavrinFlowHookDataModel"), {},
                    {{"procedure", member("TavrinFlowHookProcedure", "HPO_TRIAL_EXECUTED")},
                     {"status", member("TavrinFlowHookStatus", "SUCCESSFUL")},
                     {"msg", rt::lit("")},
                     {"successful", latest}});
  });
}

}  // namespace

TAVRIN_MODULE(trial_ticker, mod) {
  mod.import("math");
  mod.import_from("optuna", {"Study", "Trial"});
  mod.import_from("optuna.trial", {"FrozenTrial", "TrialState"});
  mod.import_from("tavrin_core.callbacks", {"TavrinFlowHook"});
  mod.import_from("tavrin_core.misc", {"TavrinFlowHookProcedure", "TavrinFlowHookStatus"});
  mod.import_from("tavrin_core.misc.models", {"TavrinFlowHookDataModel"});
  mod.import_from("hook_contract", {"ITavrinHPOCallback"}, 1);

  rt::Class(mod, "TavrinHPOTrialTickerCallback", py::make_tuple(rt::global("ITavrinHPOCallback")))
      .method("__init__", init, P("flow_hook"), rt::returns("None"))
      .method("__call__", call, P("study").ann("Study"), P("trial").ann("Trial"), rt::returns("None"))
      .build();
}
