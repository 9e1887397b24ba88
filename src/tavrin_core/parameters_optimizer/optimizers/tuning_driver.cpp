// TavrinHPOptimizer: tunes an objective over an in-memory optuna study with
// random, TPE or grid search, reports every trial through its callbacks and
// the outcome in one completion report; get_search_space turns a grid
// description into the grid sampler's search space.
#include <algorithm>
#include <cmath>
#include <string>

#include "rt.hpp"

namespace py = pybind11;
using rt::P;

namespace {

// The grid sampler holds every combination of grid values in memory, so a
// grid search space is refused beyond this many points.
constexpr long kMaxGridPoints = 1000000;

void append(py::handle list, py::handle item) {
  if (PyList_Append(list.ptr(), item.ptr()) < 0) rt::rethrow();
}

// description[key] for the three keys, in the documented order; a missing
// key becomes a ValueError caused by the KeyError.
std::array<py::object, 3> grid_bounds(py::handle name, py::handle description) {
  try {
    return {rt::item(description, rt::lit("interval")), rt::item(description, rt::lit("low")),
            rt::item(description, rt::lit("high"))};
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyError)) throw;
    e.restore();
    _PyErr_FormatFromCause(PyExc_ValueError,
                           "The information of parameter '%S' to get search space for grid search is not proper.",
                           name.ptr());
    rt::rethrow();
  }
}

// A finite float as the decimal its shortest text stands for (the text
// repr() gives): 0.1 is one tenth here, not the binary fraction nearest to it.
struct Decimal {
  py::object digits;  // an integer, with the sign
  int exponent;       // the value is digits * 10**exponent
};

Decimal decimal_of(double value) {
  char* written = PyOS_double_to_string(value, 'r', 0, 0, nullptr);
  if (!written) rt::rethrow();
  std::string text(written);
  PyMem_Free(written);
  std::string digits;
  int exponent = 0;
  bool fraction = false;
  size_t i = 0;
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] == '.') {
      fraction = true;
      continue;
    }
    digits += text[i];
    if (fraction) --exponent;
  }
  if (i < text.size()) exponent += std::stoi(text.substr(i + 1));
  return {rt::steal(PyLong_FromString(digits.c_str(), nullptr, 10)), exponent};
}

py::object power_of_ten(int exponent) {
  return rt::steal(PyNumber_Power(py::int_(10).ptr(), py::int_(exponent).ptr(), Py_None));
}

// The grid low + k * interval, k = 0, 1, ..., of the points before high in
// the direction of the interval. The points are counted and computed on the
// decimals the three numbers are written as, in integers of their finest
// decimal place, so no rounding error adds up from step to step and no point
// at high slips in: (0.1, 0.4, 0.1) is 0.1, 0.2 and 0.3, and (10, 10.3, 0.1)
// ends at 10.2. Each point is then the float nearest to it. An interval too
// small for floats to tell two points apart is refused: the grid would hold
// one value several times.
py::list grid_points(py::handle name, double low, double high, double step) {
  Decimal bounds[3] = {decimal_of(low), decimal_of(high), decimal_of(step)};
  int finest = std::min({bounds[0].exponent, bounds[1].exponent, bounds[2].exponent, 0});
  py::object in_units[3];
  for (int i = 0; i < 3; ++i)
    in_units[i] = rt::steal(PyNumber_Multiply(bounds[i].digits.ptr(), power_of_ten(bounds[i].exponent - finest).ptr()));
  auto& [first, end, interval] = in_units;
  // ceil((end - first) / interval), the number of points before end
  py::object span = rt::steal(PyNumber_Subtract(first.ptr(), end.ptr()));
  py::object count = rt::steal(PyNumber_Negative(rt::steal(PyNumber_FloorDivide(span.ptr(), interval.ptr())).ptr()));
  if (rt::holds(count, Py_GT, py::int_(kMaxGridPoints)))
    rt::raise(PyExc_ValueError,
              "The grid of parameter '%S' has more than %ld values, above the limit of %ld grid points.", name.ptr(),
              kMaxGridPoints, kMaxGridPoints);
  long points = rt::holds(count, Py_GT, py::int_(0)) ? PyLong_AsLong(count.ptr()) : 0;

  py::object unit = power_of_ten(-finest);
  py::list values;
  py::object point = first;
  double previous = 0;
  for (long k = 0; k < points; ++k) {
    py::object value = rt::steal(PyNumber_TrueDivide(point.ptr(), unit.ptr()));
    double current = PyFloat_AsDouble(value.ptr());
    if (k > 0 && current == previous)
      rt::raise(PyExc_ValueError,
                "The grid of parameter '%S' repeats %R: its 'interval' %R is too small for floating-point numbers "
                "to tell its values apart.",
                name.ptr(), value.ptr(), rt::steal(PyFloat_FromDouble(step)).ptr());
    append(values, value);
    previous = current;
    point = rt::steal(PyNumber_Add(point.ptr(), interval.ptr()));
  }
  return values;
}

py::object get_search_space(py::handle parameters) {
  py::dict space;
  long total = 1;
  py::object items = rt::steal(PyDict_Items(parameters.ptr()));
  for (py::handle entry : items) {
    auto [name, description] = rt::unpack<2>(entry);
    auto [interval_in, low_in, high_in] = grid_bounds(name, description);
    py::object to_float = rt::global("float");
    py::object interval = rt::call(to_float, {interval_in});
    py::object low = rt::call(to_float, {low_in});
    py::object high = rt::call(to_float, {high_in});
    double step = PyFloat_AsDouble(interval.ptr()), lo = PyFloat_AsDouble(low.ptr()), hi = PyFloat_AsDouble(high.ptr());
    if (PyErr_Occurred()) rt::rethrow();

    // Settings that cannot make a grid, or would fill the memory, are
    // refused with the parameter's name.
    if (!std::isfinite(step) || !std::isfinite(lo) || !std::isfinite(hi))
      rt::raise(PyExc_ValueError,
                "The grid of parameter '%S' needs finite 'low', 'high' and 'interval', got %R, %R and %R.", name.ptr(),
                low.ptr(), high.ptr(), interval.ptr());
    if (step == 0) rt::raise(PyExc_ValueError, "The grid of parameter '%S' needs a non-zero 'interval'.", name.ptr());

    py::list values = grid_points(name, lo, hi, step);
    rt::set_item(space, name, values);
    total *= (long)PyList_GET_SIZE(values.ptr());
    if (total > kMaxGridPoints)
      rt::raise(PyExc_ValueError, "The grid search space has more than %ld points, above the limit of %ld.",
                kMaxGridPoints, kMaxGridPoints);
  }
  return rt::expect(space, rt::Type::Dict);
}

// The grid sampler of a usable grid search space: at least one parameter,
// each with at least one value.
py::object grid_sampler(py::handle parameters) {
  if (parameters.is_none()) rt::raise(PyExc_ValueError, "In GridSearch , 'parameters' must not be NoneType.");
  py::object space = rt::require(rt::call(rt::global("get_search_space"), {parameters}), rt::Type::Dict);
  if (PyDict_GET_SIZE(space.ptr()) == 0)
    rt::raise(PyExc_ValueError, "In GridSearch, 'parameters' must describe at least one parameter.");
  for (py::handle entry : rt::steal(PyDict_Items(space.ptr()))) {
    auto [name, values] = rt::unpack<2>(entry);
    Py_ssize_t count = PyObject_Length(values.ptr());
    if (count < 0) rt::rethrow();
    if (count == 0)
      rt::raise(PyExc_ValueError,
                "In GridSearch, the grid of parameter '%S' is empty: 'low' must lie before 'high' in the "
                "direction of 'interval'.",
                name.ptr());
  }
  return rt::call(rt::global("GridSampler"), {}, {{"search_space", space}});
}

// "maximize" or "minimize" per objective. Only truth values are taken (the
// integers 0 and 1 too): a text such as "minimize" is true and would
// silently maximise.
py::object direction_names(py::handle directions) {
  py::list names;
  Py_ssize_t index = 0;
  for (py::handle flag : directions) {
    bool truth_value = PyBool_Check(flag.ptr()) ||
                       (PyLong_CheckExact(flag.ptr()) && (rt::eq(flag, py::int_(0)) || rt::eq(flag, py::int_(1))));
    if (!truth_value)
      rt::raise(PyExc_TypeError,
                "Argument 'directions' must hold truth values (True to maximize, False to minimize), "
                "got %R (%s) at index %zd",
                flag.ptr(), rt::type_name(flag), index);
    append(names, rt::lit(rt::truthy(flag) ? "maximize" : "minimize"));
    ++index;
  }
  return names;
}

void init(py::handle self, py::handle opt_method, py::handle directions, py::handle parameters,
          py::handle halt_guard_rounds, py::handle flow_hook) {
  py::object sampler;
  if (rt::eq(opt_method, rt::lit("RandomSearch"))) {
    sampler = rt::call(rt::global("RandomSampler"));
  } else if (rt::eq(opt_method, rt::lit("TPESearch"))) {
    sampler = rt::call(rt::global("TPESampler"));
  } else if (rt::eq(opt_method, rt::lit("GridSearch"))) {
    sampler = grid_sampler(parameters);
  } else {
    rt::raise(PyExc_ValueError, "Invalid input: optimization method '%U'", opt_method.ptr());
  }
  if (PyList_GET_SIZE(directions.ptr()) == 0) rt::raise(PyExc_ValueError, "Invalid input: no optimization directions");
  py::object names = direction_names(directions);
  // The patience is used, and so checked, with one objective only; with more
  // it is ignored.
  bool guarded = !halt_guard_rounds.is_none() && PyList_GET_SIZE(names.ptr()) == 1;
  if (guarded && rt::holds(halt_guard_rounds, Py_LT, py::int_(1)))
    rt::raise(PyExc_ValueError, "'halt_guard_rounds' must be at least 1, got %S", halt_guard_rounds.ptr());

  rt::setattr(self, "_sampler", sampler);
  rt::setattr(self, "_directions", names);
  rt::setattr(self, "_study", py::none());
  rt::setattr(self, "_best_params", py::list());
  rt::setattr(self, "_best_values", py::list());
  rt::setattr(self, "_best_trials", py::dict());
  rt::setattr(self, "_optimization_log", py::list());
  rt::setattr(self, "_flow_hook", flow_hook);
  rt::setattr(self, "_trial_ticker_callback",
              rt::call(rt::global("TavrinHPOTrialTickerCallback"), {}, {{"flow_hook", flow_hook}}));
  py::object halt_guard = py::none();
  if (guarded)
    halt_guard = rt::call(rt::global("TavrinHPOHaltGuardCallback"), {},
                          {{"flow_hook", flow_hook},
                           {"halt_guard_rounds", halt_guard_rounds},
                           {"direction", rt::item(names, py::int_(0))}});
  rt::setattr(self, "_halt_guard_callback", halt_guard);
  rt::call_method(rt::getattr(rt::global("optuna"), "logging"), "disable_default_handler");
}

void create_study(py::handle self) {
  rt::setattr(
      self, "_study",
      rt::call_method(rt::global("optuna"), "create_study", {},
                      {{"sampler", rt::getattr(self, "_sampler")}, {"directions", rt::getattr(self, "_directions")}}));
}

// {"parameters": params, "values": values} of a trial, in copies of its own:
// the log reads the study's trials without a deep copy of each.
py::dict trial_entry(py::handle trial) {
  py::dict entry;
  py::object values = rt::getattr(trial, "values");
  rt::set_item(entry, rt::lit("parameters"), rt::copy(rt::getattr(trial, "params")));
  rt::set_item(entry, rt::lit("values"), values.is_none() ? values : rt::list(values));
  return entry;
}

// The study's trials, a list as optuna answers it (a study that answers
// something else is refused: the trials are read by index).
py::object trials_of(py::handle study) {
  return rt::require(rt::call_method(study, "get_trials", {}, {{"deepcopy", Py_False}}), rt::Type::List);
}

// Whether a trial of this run returned an infinite value. Trials without
// values (failed, pruned) have nothing to test, and trials of earlier runs
// were judged then: one diverged trial must not end every later run early.
bool diverged(py::handle trials, Py_ssize_t first) {
  py::object isinf = rt::getattr(rt::global("math"), "isinf");
  for (Py_ssize_t i = first; i < PyList_GET_SIZE(trials.ptr()); ++i) {
    py::object trial = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(trials.ptr(), i));
    py::object values = rt::getattr(trial, "values");
    if (values.is_none()) continue;
    for (py::handle value : values)
      if (rt::truthy(rt::call(isinf, {value}))) return true;
  }
  return false;
}

// One importance mapping per objective; empty when optuna cannot compute it
// (fewer than two complete trials, an objective that never changes), so the
// completion report still goes out.
py::object importances(py::handle study, Py_ssize_t objectives) {
  py::list out;
  for (Py_ssize_t i = 0; i < objectives; ++i) {
    py::object target = rt::function(
        rt::this_module(), "<lambda>",
        [i](py::handle trial) { return rt::item(rt::getattr(trial, "values"), py::int_(i)); }, P("trial"));
    py::object mapping;
    try {
      mapping =
          rt::call(rt::global("dict"), {rt::call(rt::global("get_param_importances"), {study}, {{"target", target}})});
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RuntimeError)) throw;
      mapping = py::dict();
    }
    append(out, mapping);
  }
  return out;
}

void optimize(py::handle self, py::handle target_func, py::handle n_trials, py::handle target_names) {
  py::object study = rt::getattr(self, "_study");
  py::object run = rt::getattr(study, "optimize");
  py::list callbacks;
  append(callbacks, rt::getattr(self, "_trial_ticker_callback"));
  py::object halt_guard = rt::getattr(self, "_halt_guard_callback");
  if (rt::truthy(halt_guard)) append(callbacks, halt_guard);
  Py_ssize_t first = PyObject_Length(trials_of(study).ptr());
  if (first < 0) rt::rethrow();
  rt::call(run, {target_func}, {{"n_trials", n_trials}, {"callbacks", callbacks}});

  py::list best_params, best_values;
  py::dict best_trials;
  for (py::handle trial : rt::getattr(study, "best_trials")) {
    append(best_params, rt::getattr(trial, "params"));
    append(best_values, rt::getattr(trial, "values"));
    rt::set_item(best_trials, rt::getattr(trial, "number"), trial_entry(trial));
  }
  rt::setattr(self, "_best_params", best_params);
  rt::setattr(self, "_best_values", best_values);
  rt::setattr(self, "_best_trials", best_trials);

  py::object trials = trials_of(study);
  // The per-trial callback has stopped the study and reported the error.
  if (diverged(trials, first)) return;
  py::list log;
  for (py::handle trial : trials) append(log, trial_entry(trial));
  rt::setattr(self, "_optimization_log", log);

  Py_ssize_t objectives = PyList_GET_SIZE(rt::require(rt::getattr(self, "_directions"), rt::Type::List).ptr());
  py::object pareto = py::none();
  if (objectives == 2 || objectives == 3) {
    py::object figure =
        rt::call(rt::global("plot_pareto_front"), {}, {{"study", study}, {"target_names", target_names}});
    pareto = rt::call_method(figure, "to_dict");
  }
  py::dict payload;
  rt::set_item(payload, rt::lit("best_trials"), rt::getattr(self, "best_trials"));
  rt::set_item(payload, rt::lit("pareto_front_plot"), pareto);
  rt::set_item(payload, rt::lit("parameter_importance"), importances(study, objectives));

  py::object flow_hook = rt::getattr(self, "_flow_hook");
  if (!rt::truthy(flow_hook)) return;
  // A study without a best trial is one in which no trial completed (each
  // failed, was pruned, or returned NaN, None or the wrong number of values):
  // the run ends, but is not reported as a success. The payload keeps its shape.
  bool none_completed = PyDict_GET_SIZE(best_trials.ptr()) == 0;
  py::object record =
      rt::call(rt::global("TavrinFlowHookDataModel"), {},
               {{"procedure", rt::getattr(rt::global("TavrinFlowHookProcedure"), "HPO_COMPLETED")},
                {"status", rt::getattr(rt::global("TavrinFlowHookStatus"), none_completed ? "FAILED" : "SUCCESSFUL")},
                {"msg", rt::lit(none_completed ? "Optimization failed because no trial completed" : "")},
                {"successful", payload}});
  rt::call(flow_hook, {record});
}

// A copy of a stored result, its type tested before anything is asked of it:
// a stored None passes as None, another type is the declared-type TypeError.
py::object stored_copy(py::handle self, const char* name, rt::Type type) {
  py::object stored = rt::expect(rt::getattr(self, name), type);
  return stored.is_none() ? stored : rt::copy(stored);
}

py::object get_best_params(py::handle self) { return stored_copy(self, "_best_params", rt::Type::List); }
py::object get_best_values(py::handle self) { return stored_copy(self, "_best_values", rt::Type::List); }
py::object get_best_trials(py::handle self) { return stored_copy(self, "_best_trials", rt::Type::Dict); }
py::object get_optimization_log(py::handle self) {
  return rt::expect(rt::getattr(self, "_optimization_log"), rt::Type::List);
}

}  // namespace

TAVRIN_MODULE(tuning_driver, mod) {
  mod.import("math");
  mod.import("numpy", "np");
  mod.import("optuna");
  mod.import_from("optuna.importance", {"get_param_importances"});
  mod.import_from("optuna.samplers", {"GridSampler", "RandomSampler", "TPESampler"});
  mod.import_from("optuna.visualization", {"plot_pareto_front"});
  mod.import_from("tavrin_core.callbacks", {"TavrinFlowHook"});
  mod.import_from("tavrin_core.misc", {"TavrinFlowHookProcedure", "TavrinFlowHookStatus"});
  mod.import_from("tavrin_core.misc.models", {"TavrinFlowHookDataModel"});
  mod.import_from("callbacks", {"TavrinHPOHaltGuardCallback", "TavrinHPOTrialTickerCallback"}, 2);
  mod.set("MAX_GRID_POINTS", py::int_(kMaxGridPoints));

  mod.def("get_search_space", get_search_space, P("parameters").dict().ann("Dict[str, Any]"),
          rt::returns("Dict[str, List[float]]"));

  rt::Class(mod, "TavrinHPOptimizer", py::tuple())
      .doc("Parameter optimizing manager.")
      .method("__init__", init, P("opt_method").str().ann("str"), P("directions").list().ann("List[int]"),
              P("parameters").dict().none().ann("Optional[Dict[str, Any]]"),
              P("halt_guard_rounds").int_().none().ann("Optional[int]"),
              P("flow_hook").none().ann("Optional[TavrinFlowHook]"), rt::returns("None"))
      .method("create_study", create_study, rt::returns("None"))
      .method("optimize", optimize, P("target_func").ann("Callable[[optuna.trial.Trial], Any]"),
              P("n_trials").int_().ann("int"), P("target_names").list().ann("List[str]"), rt::returns("None"))
      .property("best_params", get_best_params, rt::returns("List[Dict[str, Any]]"))
      .property("best_values", get_best_values, rt::returns("List[List[float]]"))
      .property("best_trials", get_best_trials, rt::returns("Dict[str, Any]"))
      .property("optimization_log", get_optimization_log, rt::returns("List[Dict[str, Any]]"))
      .build();
}
