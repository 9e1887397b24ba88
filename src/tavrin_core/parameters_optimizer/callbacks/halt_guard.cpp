// TavrinHPOHaltGuardCallback: stops a single-objective study once its best
// value has not improved for a given number of consecutive trials.
#include "rt.hpp"

namespace py = pybind11;
using rt::P;

namespace {

// The reference score a study starts from: the infinity of the losing side.
py::object start_score(bool minimising) {
  py::object inf = rt::getattr(rt::global("math"), "inf");
  return minimising ? inf : rt::steal(PyNumber_Negative(inf.ptr()));
}

void init(py::handle self, py::handle flow_hook, py::handle halt_guard_rounds, py::handle direction) {
  if (rt::holds(halt_guard_rounds, Py_LT, py::int_(1)))
    rt::raise(PyExc_ValueError, "'halt_guard_rounds' must be at least 1, got %S", halt_guard_rounds.ptr());
  rt::call_method(rt::super(rt::global("TavrinHPOHaltGuardCallback"), self), "__init__", {},
                  {{"flow_hook", flow_hook}});
  rt::setattr(self, "_halt_guard_rounds", halt_guard_rounds);
  rt::setattr(self, "_iter", py::int_(0));
  bool minimising = rt::eq(rt::call_method(direction, "lower"), rt::lit("minimize"));
  rt::setattr(self, "_operator", rt::getattr(rt::global("operator"), minimising ? "lt" : "gt"));
  rt::setattr(self, "_score", start_score(minimising));
  rt::setattr(self, "_study", py::none());
}

// Whether none of the trials has completed, so the study has no best value to read.
bool nothing_complete(py::handle study, py::handle complete) {
  for (py::handle trial : rt::call_method(study, "get_trials", {}, {{"deepcopy", Py_False}}))
    if (rt::eq(rt::getattr(trial, "state"), complete)) return false;
  return true;
}

// Whether this call is what stops the current run. optuna clears the study's
// stop flag as each optimize() starts, and after a stop lets the trials still
// running in other threads finish, calling the callbacks for each: a run that
// is already stopping (by an earlier call, the per-trial callback or the
// objective itself) is not reported as early stopped again. The flag is read
// and set with no Python code in between, so two threads cannot both take it.
bool takes_the_stop(py::handle study) {
  if (rt::truthy(rt::getattr(study, "_stop_flag", Py_False))) return false;
  rt::setattr(study, "_stop_flag", Py_True);
  return true;
}

void call(py::handle self, py::handle study, py::handle trial) {
  // Until one trial has completed the study has no best value, so a trial
  // that failed, was pruned or returned NaN before then is skipped. Once it
  // has one, such a trial is a round without improvement like any other: a
  // run whose trials keep failing is stopped.
  py::object complete = rt::getattr(rt::global("TrialState"), "COMPLETE");
  if (rt::ne(rt::getattr(trial, "state"), complete) && nothing_complete(study, complete)) return;

  py::object better = rt::getattr(self, "_operator");
  // The counter and the reference score belong to one study: a new one
  // starts afresh instead of being stopped for another study's lack of
  // progress.
  if (!rt::getattr(self, "_study").is(study)) {
    rt::setattr(self, "_study", study);
    rt::setattr(self, "_iter", py::int_(0));
    rt::setattr(self, "_score", start_score(better.is(rt::getattr(rt::global("operator"), "lt"))));
  }

  if (rt::truthy(rt::call(better, {rt::getattr(study, "best_value"), rt::getattr(self, "_score")}))) {
    rt::setattr(self, "_iter", py::int_(0));
    rt::setattr(self, "_score", rt::getattr(study, "best_value"));
  } else {
    rt::setattr(self, "_iter", rt::add(rt::getattr(self, "_iter"), py::int_(1)));
  }
  if (!rt::holds(rt::getattr(self, "_iter"), Py_GE, rt::getattr(self, "_halt_guard_rounds"))) return;

  bool reported = takes_the_stop(study);
  rt::call_method(study, "stop");
  if (!reported) return;
  py::object flow_hook = rt::getattr(self, "_flow_hook");
  if (flow_hook.is_none() || !rt::isinstance(flow_hook, rt::global("TavrinFlowHook"))) return;
  py::object record = rt::call(rt::global("TavrinFlowHookDataModel"), {},
                               {{"procedure", rt::getattr(rt::global("TavrinFlowHookProcedure"), "HPO_EARLY_STOPPED")},
                                {"status", rt::getattr(rt::global("TavrinFlowHookStatus"), "SUCCESSFUL")},
                                {"msg", rt::lit("The optimizing iteration was early stopped")}});
  rt::call_method(flow_hook, "post", {}, {{"data", record}});
}

}  // namespace

TAVRIN_MODULE(halt_guard, mod) {
  mod.import("math");
  mod.import("operator");
  mod.import_from("typing", {"Any", "Callable", "Optional"});
  mod.import_from("optuna", {"Study", "Trial"});
  mod.import_from("optuna.trial", {"TrialState"});
  mod.import_from("tavrin_core.callbacks", {"TavrinFlowHook"});
  mod.import_from("tavrin_core.misc", {"TavrinFlowHookProcedure", "TavrinFlowHookStatus"});
  mod.import_from("tavrin_core.misc.models", {"TavrinFlowHookDataModel"});
  mod.import_from("hook_contract", {"ITavrinHPOCallback"}, 1);

  rt::Class(mod, "TavrinHPOHaltGuardCallback", py::make_tuple(rt::global("ITavrinHPOCallback")))
      .method("__init__", init, P("flow_hook").ann("Optional[TavrinFlowHook]"),
              P("halt_guard_rounds").int_().ann("int"), P("direction").str().ann("str"), rt::returns("None"))
      .method("__call__", call, P("study").ann("Study"), P("trial").ann("Trial"), rt::returns("None"))
      .build();
}
