// Steps that a Ctrl-C must not cut in two. Python raises KeyboardInterrupt in
// the main thread at whatever call it is in when the signal is handled: inside
// a store call that has already committed a lock row, say, which would leave
// the caller not knowing that it holds the lock. While such a step runs, the
// SIGINT handler of the main thread is a recorder; once the step is done the
// handler is back and the recorded interrupt is raised there, as it would
// have been. Threads other than the main one never get a KeyboardInterrupt.
#include <csignal>
#include <optional>

#include "snippet_node.hpp"

namespace snippet_node {

namespace {

int g_depth = 0;          // nested held steps of the main thread
bool g_recorded = false;  // a SIGINT came while held
// Each failed attempt to put the handler back took one signal's raising
// handler; a storm of them is not waited out for ever.
const int kRestoreAttempts = 100;

py::object recorder() {
  return rt::function(
      rt::this_module(), "_sigint_held",
      [](py::handle, py::handle) {
        g_recorded = true;
        return py::none();
      },
      rt::P("signum"), rt::P("frame"), rt::returns("None"));
}

}  // namespace

void interrupts_after_fork() {
  g_depth = 0;
  g_recorded = false;
}

InterruptsHeld::InterruptsHeld() {
  // Nothing here runs Python code, where an interrupt could be raised: only
  // signal.signal() looks at the signals, and one that came before the step
  // counts as come during it (the step is then done, and the interrupt raised).
  if (g_depth > 0) return;
  py::object signal = rt::global("signal");
  py::object sigint = rt::getattr(signal, "SIGINT");
  py::object current = rt::call_method(signal, "getsignal", {sigint});
  // Only Python's own handling raises: an ignored or default SIGINT is left alone.
  if (!PyCallable_Check(current.ptr()) || PyLong_Check(current.ptr())) return;
  g_recorded = false;
  py::object record = recorder();
  for (;;) {
    try {
      rt::call_method(signal, "signal", {sigint, record});
      break;
    } catch (py::error_already_set& e) {
      // Another thread than the main one: it never gets a KeyboardInterrupt.
      if (e.matches(PyExc_ValueError)) return;
      if (!e.matches(PyExc_KeyboardInterrupt)) throw;
      g_recorded = true;
    }
  }
  saved_ = current;
  g_depth = 1;
}

bool InterruptsHeld::restore() {
  if (!saved_) return false;
  py::object signal = rt::global("signal");
  py::object sigint = rt::getattr(signal, "SIGINT");
  // signal.signal() first runs the handlers of signals that came meanwhile: a
  // pending SIGINT goes to the recorder, and a handler of another signal
  // that raises (a time-out's SIGALRM) stops the call before it changes
  // anything. The handler the step found is put back all the same, and that
  // exception raised once it is.
  std::optional<py::error_already_set> raised;
  for (int attempt = 0; attempt < kRestoreAttempts; ++attempt) {
    try {
      rt::call_method(signal, "signal", {sigint, saved_});
      break;
    } catch (py::error_already_set& e) {
      if (!raised) raised.emplace(std::move(e));
    }
  }
  saved_ = py::object();
  g_depth = 0;
  bool recorded = g_recorded;
  g_recorded = false;
  if (raised) {
    // The interrupt is not lost: handled at the interpreter's next look.
    if (recorded) PyErr_SetInterruptEx(SIGINT);
    throw std::move(*raised);
  }
  return recorded;
}

void InterruptsHeld::deliver() {
  if (!restore()) return;
  // The interrupt as the restored handler answers it, now.
  if (PyErr_SetInterruptEx(SIGINT) != 0 || PyErr_CheckSignals() != 0) rt::rethrow();
}

InterruptsHeld::~InterruptsHeld() {
  if (!saved_) return;
  // Leaving by an error: the handler is put back and a recorded interrupt is
  // handled at the interpreter's next look at its signals.
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  try {
    if (restore()) PyErr_SetInterruptEx(SIGINT);
  } catch (py::error_already_set&) {
    PyErr_Clear();
  }
  PyErr_Restore(type, value, trace);
}

}  // namespace snippet_node
