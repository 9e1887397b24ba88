// Running one execution request: in an interactive shell on a borrowed
// namespace (execute_in_shell), or in a worker process with the request and
// the response as cloudpickle bytes (execute_in_process).
//
// The shell's user namespace is lent to the run: it is saved, stripped to the
// names a fresh shell holds, used for the run and put back at every exit, also
// when an exception escapes, so a run never costs the user their variables.

#include "rt.hpp"

namespace py = pybind11;
using rt::P;

namespace {

const char* const kInitLocals[] = {
    "__name__",     "__doc__",         "__package__", "__loader__", "__spec__", "__builtin__",
    "__builtins__", "__annotations__", "_ih",         "_oh",        "_dh",      "In",
    "Out",          "get_ipython",     "exit",        "quit",       "open",
};

// History names of the shell's input and output caches: _, __, _1, _i2, _ii...
const char* const kHistoryPattern = "[_]+[i\\d]*$";
// Terminal escape sequences (colours) of a formatted traceback.
const char* const kEscapePattern = R"re(\x1B(?:[@-Z\\-_]|\[[0-?]*[ -/]*[@-~]))re";

py::object user_ns(py::handle shell) { return rt::getattr(shell, "user_ns"); }

// Membership in SHELL_INIT_LOCALS. The list holds texts, so for a text key a
// set built from it answers the same as the list's `in`, without walking it.
class InitLocals {
 public:
  InitLocals() : list_(rt::global("SHELL_INIT_LOCALS")) {
    if (!PyList_CheckExact(list_.ptr())) return;
    for (py::handle item : list_)
      if (!PyUnicode_CheckExact(item.ptr())) return;
    set_ = rt::steal(PyFrozenSet_New(list_.ptr()));
  }
  bool contains(py::handle key) const {
    return rt::contains(set_ && PyUnicode_CheckExact(key.ptr()) ? set_ : list_, key);
  }

 private:
  py::object list_, set_;
};

// Remove every name but those of SHELL_INIT_LOCALS from the shell's namespace.
void strip(py::handle shell) {
  InitLocals init_locals;
  py::object snapshot = rt::copy(user_ns(shell));
  for (py::handle key : snapshot) {
    if (!init_locals.contains(key)) rt::call_method(user_ns(shell), "pop", {key});
  }
}

// What a run borrows of the shell: its namespace, and which of its names the
// shell hides from %who and the variable inspector (In, Out, exit,
// get_ipython, ...). push() un-hides every name it binds, the saved ones
// included, so the hidden names are saved with the namespace and put back
// after it.
struct Saved {
  py::object ns;
  py::object hidden;
};

py::object hidden_names(py::handle shell) { return rt::getattr(shell, "user_ns_hidden"); }

// In place: the shell's other references to the mapping stay valid.
void restore_hidden(py::handle shell, const Saved& saved) {
  py::object hidden = hidden_names(shell);
  rt::call_method(hidden, "clear");
  rt::call_method(hidden, "update", {saved.hidden});
}

void restore(py::handle shell, const Saved& saved) {
  strip(shell);
  rt::call_method(shell, "push", {saved.ns});
  restore_hidden(shell, saved);
}

// Put the user's namespace back after an exception escaped the run: the
// regular restore, and should `push` itself fail, the saved names are
// written into the namespace directly.
void restore_after_error(py::handle shell, const Saved& saved) {
  try {
    restore(shell, saved);
    return;
  } catch (py::error_already_set&) {
  }
  try {
    rt::call_method(user_ns(shell), "update", {saved.ns});
    restore_hidden(shell, saved);
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("restoring the user namespace");
  }
}

// Instance attributes a run sets on the shell and its display hook, shadowing
// their methods; removed again when the run ends, however it ends.
class Shadows {
 public:
  Shadows() = default;
  ~Shadows() { put_back(); }
  Shadows(const Shadows&) = delete;
  Shadows& operator=(const Shadows&) = delete;

  void shadow(py::handle obj, const char* name, py::handle fn) {
    py::object own = rt::get(rt::getattr(obj, "__dict__"), rt::lit(name), py::handle());
    rt::setattr(obj, name, fn);
    shadows_.push_back({py::reinterpret_borrow<py::object>(obj), name, std::move(own)});
  }

  // Newest first; a failure here must not replace the run's own outcome, so
  // it is reported as unraisable.
  void put_back() noexcept {
    for (auto it = shadows_.rbegin(); it != shadows_.rend(); ++it) {
      PyObject* name = rt::lit(it->name).ptr();
      int r = it->own ? PyObject_SetAttr(it->obj.ptr(), name, it->own.ptr()) : PyObject_DelAttr(it->obj.ptr(), name);
      if (r < 0) PyErr_WriteUnraisable(it->obj.ptr());
    }
    shadows_.clear();
  }

 private:
  struct Shadow {
    py::object obj;
    const char* name;
    py::object own;  // the instance attribute it replaced, if any
  };
  std::vector<Shadow> shadows_;
};

// The display hook's ';' test (DisplayHook.quiet) reads the cell from the
// shell's input history, where a run files nothing: it would judge the
// user's cell that started the run. For the run it judges the run's own
// cell, transformed as the shell transforms it before filing it, by the
// hook's own rule. `cell` holds the text being run.
py::object quiet(py::handle shell, py::handle hook, py::handle cell) {
  py::object transformed = rt::call_method(shell, "transform_cell", {rt::item(cell, py::int_(0))});
  return rt::call_method(hook, "semicolon_at_end_of_expression", {transformed});
}

// While a request runs, the shell shows nothing of its own. The response
// carries the last output and a failed run's traceback lines, and the caller
// shows them once, with its metadata; everything the cell prints or displays
// goes through the output tap, which forwards it only when the caller asks.
// The shell's display hook and traceback display would show them besides,
// past the tap: in a kernel as "execute_result" and "error" messages, in a
// plain shell printed into the tapped streams. So for the run the display
// hook only hands the run its result: it neither formats nor shows it, nor
// files it in the shell's output history (Out, _, __, _<n>), which the run
// does not own: filed there it would outlive the run, and the hook's own
// record of `_` would no longer match the user's, so `_` would stop
// following the user's cells. A value the cell hides with a trailing ';' it
// does not hand over either, so the run has no last output, as a cell shows
// none. A failed run's traceback is not shown (the routine formats it
// itself).
class QuietShell {
 public:
  explicit QuietShell(py::handle shell) {
    const rt::Module& m = rt::this_module();
    cell_.append(rt::lit(""));
    py::object hook = rt::getattr(shell, "displayhook");
    py::object nothing = rt::function(m, "_show_nothing", []() {}, rt::returns("None"));
    py::object no_format = rt::function(
        m, "compute_format_data", [](py::handle result) { return py::object(py::make_tuple(py::none(), py::none())); },
        P("result"), rt::returns("Tuple[None, None]"));
    py::object no_filing =
        rt::function(m, "update_user_ns", [](py::handle result) {}, P("result"), rt::returns("None"));
    py::object no_traceback = rt::function(
        m, "_showtraceback", [](py::handle etype, py::handle evalue, py::handle stb) {}, P("etype"), P("evalue"),
        P("stb"), rt::returns("None"));
    py::object own_cell = rt::function(m, "quiet", quiet, rt::bind(shell, hook, cell_), rt::returns("bool"));
    shadows_.shadow(hook, "start_displayhook", nothing);
    shadows_.shadow(hook, "write_output_prompt", nothing);
    shadows_.shadow(hook, "compute_format_data", no_format);
    shadows_.shadow(hook, "update_user_ns", no_filing);
    shadows_.shadow(hook, "finish_displayhook", nothing);
    shadows_.shadow(hook, "quiet", own_cell);
    shadows_.shadow(shell, "_showtraceback", no_traceback);
  }
  // The text the shell runs next.
  void running(py::handle code) { rt::set_item(cell_, py::int_(0), code); }

 private:
  py::list cell_;
  Shadows shadows_;
};

// ---- a cell that awaits -------------------------------------------------------
//
// IPython runs a cell that awaits through its loop runner, whose loop must
// not be running: in a kernel the kernel's own loop is, as the run is one of
// its steps ("This event loop is already running"), and elsewhere the runner
// keeps one loop for every cell, on which whatever a cell left pending would
// go on into the next run. So for a run such a cell runs on a loop the run
// owns, made for it and closed when it ends. It runs on the caller's thread,
// as every cell of the run does: the stop button's KeyboardInterrupt is
// raised in the main thread, so it reaches the cell's code there, and the
// kernel's loop, which the main thread runs, is only paused while the cell
// runs, as by any cell, and never used. A cell without await is not touched.

// Cancel the tasks still pending on the loop and run it until all of them
// have ended, as asyncio.run ends; an error a task ended with goes to the
// loop's exception handler, not into the void.
void cancel_pending(py::handle asyncio, py::handle loop) {
  py::object tasks = rt::list(rt::call_method(asyncio, "all_tasks", {loop}));
  if (!rt::truthy(tasks)) return;
  for (py::handle task : tasks) rt::call_method(task, "cancel");
  py::dict return_exceptions;
  return_exceptions["return_exceptions"] = py::bool_(true);
  rt::call_method(loop, "run_until_complete",
                  {rt::apply(rt::getattr(asyncio, "gather"), py::tuple(tasks), return_exceptions)});
  for (py::handle task : tasks) {
    if (rt::truthy(rt::call_method(task, "cancelled"))) continue;
    py::object error = rt::call_method(task, "exception");
    if (error.is_none()) continue;
    py::dict context;
    context["message"] = rt::lit("unhandled exception in a task the cell left running");
    context["exception"] = error;
    context["task"] = task;
    rt::call_method(loop, "call_exception_handler", {context});
  }
}

// The stop button while the run's loop runs. Raised wherever the main thread
// happens to be, as by default, its KeyboardInterrupt can land in the loop's
// own machinery, between taking a callback and running it: the callback is
// lost, a task never wakes and the loop waits for ever (asyncio.run takes
// SIGINT over for the same reason). So pressed while a task's code runs (the
// cell's own code between its awaits), the interrupt is raised there, as in
// any cell; pressed while the loop waits or runs its own machinery, every
// task still pending is cancelled where it waits, the loop is woken, and
// `pressed` notes it: the run then ends in the interrupt.
py::object on_sigint(py::handle asyncio, py::handle loop, py::handle pressed, py::handle wake, py::handle signum,
                     py::handle frame) {
  if (!rt::call_method(asyncio, "current_task", {loop}).is_none()) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    rt::rethrow();
  }
  rt::call_method(pressed, "append", {Py_True});
  for (py::handle task : rt::list(rt::call_method(asyncio, "all_tasks", {loop}))) rt::call_method(task, "cancel");
  rt::call_method(loop, "call_soon_threadsafe", {wake});
  return py::none();
}

// Installs on_sigint for the loop where the stop button raises
// KeyboardInterrupt (SIGINT's default handler, as a kernel has it while it
// executes, on the main thread); puts the default back when the loop is done.
class StopButton {
 public:
  StopButton(py::handle asyncio, py::handle loop, py::handle pressed) : signal_(rt::global("signal")) {
    py::object sigint = rt::getattr(signal_, "SIGINT");
    if (!rt::call_method(signal_, "getsignal", {sigint}).is(rt::getattr(signal_, "default_int_handler"))) return;
    const rt::Module& m = rt::this_module();
    py::object wake = rt::function(m, "_wake", []() {}, rt::returns("None"));
    py::object handler = rt::function(m, "_on_sigint", on_sigint, rt::bind(asyncio, loop, pressed, wake), P("signum"),
                                      P("frame"), rt::returns("None"));
    try {
      rt::call_method(signal_, "signal", {sigint, handler});
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;  // not the main thread: nothing to take over
      return;
    }
    handler_ = handler;
  }
  // Unless the cell installed a handler of its own meanwhile. signal.signal
  // is a C call, which no further press interrupts; a failure is reported
  // as unraisable.
  ~StopButton() {
    if (!handler_) return;
    try {
      py::object sigint = rt::getattr(signal_, "SIGINT");
      if (rt::call_method(signal_, "getsignal", {sigint}).is(handler_))
        rt::call_method(signal_, "signal", {sigint, rt::getattr(signal_, "default_int_handler")});
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("putting SIGINT's default handler back");
    }
  }
  StopButton(const StopButton&) = delete;
  StopButton& operator=(const StopButton&) = delete;

 private:
  py::object signal_, handler_;
};

// The result of a run that the stop button ended: a cell that the
// cancellation stopped where it waited (its finally blocks and context
// managers have run) ends in `interrupt`, traced to where it was, as when
// the stop button stops a cell that does not await. A cell that caught the
// cancellation and went on ends as it ended.
py::object as_interrupted(py::handle shell, py::handle asyncio, py::handle result, py::handle interrupt) {
  py::object error = rt::getattr(result, "error_in_exec", py::none());
  if (!rt::isinstance(error, rt::getattr(asyncio, "CancelledError"))) return py::reinterpret_borrow<py::object>(result);
  py::object tb = rt::getattr(error, "__traceback__");
  rt::call_method(interrupt, "with_traceback", {tb});
  rt::setattr(result, "error_in_exec", interrupt);
  rt::call_method(shell, "showtraceback", {},
                  {{"exc_tuple", py::make_tuple(py::type::handle_of(interrupt), interrupt, tb)},
                   {"running_compiled_code", Py_True}});
  return py::reinterpret_borrow<py::object>(result);
}

// The shell's loop runner for a cell that awaits: runs the cell's coroutine
// to its end on a new loop and closes it. The caller's running loop (the
// kernel's) is set aside meanwhile and is the running loop again afterwards,
// however the run ends. Work the cell handed to the loop's default executor
// goes on in its thread: closing the loop does not wait for it.
py::object run_on_own_loop(py::handle shell, py::handle coro) {
  py::object asyncio = rt::global("asyncio");
  py::object outer = rt::call_method(asyncio, "_get_running_loop");
  py::object loop = rt::call_method(asyncio, "new_event_loop");
  return rt::finally(
      [&] {
        rt::call_method(asyncio, "_set_running_loop", {py::none()});
        py::object task = rt::call_method(loop, "create_task", {coro});
        py::list pressed;
        StopButton button(asyncio, loop, pressed);
        py::object result, interrupt;
        try {
          result = rt::call_method(loop, "run_until_complete", {task});
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_KeyboardInterrupt)) throw;
          if (rt::truthy(rt::call_method(task, "done"))) {
            // Raised in a step of the run's own code: the shell reports it.
            // The task's copy of it is taken, so that it is not reported
            // again as never retrieved.
            if (!rt::truthy(rt::call_method(task, "cancelled"))) rt::call_method(task, "exception");
            throw;
          }
          // Raised in another task's step: the cell is stopped where it
          // waits, as by a press while the loop waits.
          interrupt = rt::exception_of(e);
          rt::call_method(task, "cancel");
          try {
            result = rt::call_method(loop, "run_until_complete", {task});
          } catch (py::error_already_set& cancelled) {
            if (!cancelled.matches(rt::getattr(asyncio, "CancelledError").ptr())) throw;
            throw e;
          }
        }
        if (!interrupt && PyList_GET_SIZE(pressed.ptr()) > 0) interrupt = rt::call(PyExc_KeyboardInterrupt);
        if (interrupt) result = as_interrupted(shell, asyncio, result, interrupt);
        cancel_pending(asyncio, loop);
        rt::call_method(loop, "run_until_complete", {rt::call_method(loop, "shutdown_asyncgens")});
        return result;
      },
      [&] {
        // The caller's loop first (a C call, which no signal interrupts):
        // nothing below may keep it from being the running loop again.
        rt::call_method(asyncio, "_set_running_loop", {outer});
        rt::call_method(loop, "close");
      });
}

// For the run, the shell decides as ever whether a cell awaits; when it does
// and would run it with IPython's asyncio runner, the run's own loop runner
// takes that runner's place until the run ends (OwnLoop). Cells without
// await cost nothing more.
py::object should_run_async(py::handle shell, py::handle decide, py::handle swapped, py::handle raw_cell,
                            py::handle transformed_cell, py::handle preprocessing_exc_tuple) {
  py::object answer =
      rt::call(decide, {raw_cell},
               {{"transformed_cell", transformed_cell}, {"preprocessing_exc_tuple", preprocessing_exc_tuple}});
  if (!rt::truthy(answer) || rt::truthy(swapped)) return answer;
  py::object runner = rt::getattr(shell, "loop_runner");
  if (!runner.is(rt::global("_asyncio_runner"))) return answer;
  rt::call_method(swapped, "append", {runner});
  rt::setattr(shell, "loop_runner",
              rt::function(rt::this_module(), "run_on_own_loop", run_on_own_loop, rt::bind(shell), P("coro")));
  return answer;
}

class OwnLoop {
 public:
  explicit OwnLoop(py::handle shell) : shell_(py::reinterpret_borrow<py::object>(shell)) {
    py::object decide = rt::function(rt::this_module(), "should_run_async", should_run_async,
                                     rt::bind(shell, rt::getattr(shell, "should_run_async"), swapped_), P("raw_cell"),
                                     P("transformed_cell").kwonly().none(),
                                     P("preprocessing_exc_tuple").kwonly().none(), rt::returns("bool"));
    shadows_.shadow(shell, "should_run_async", decide);
  }
  // IPython's runner again. The setter runs Python code, where a second
  // press of the stop button can land; it is tried again rather than leave
  // the run's runner in place, each failure reported as unraisable.
  ~OwnLoop() {
    if (PyList_GET_SIZE(swapped_.ptr()) == 0) return;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (PyObject_SetAttr(shell_.ptr(), rt::lit("loop_runner").ptr(), PyList_GET_ITEM(swapped_.ptr(), 0)) == 0) return;
      PyErr_WriteUnraisable(shell_.ptr());
    }
  }
  OwnLoop(const OwnLoop&) = delete;
  OwnLoop& operator=(const OwnLoop&) = delete;

 private:
  py::object shell_;
  py::list swapped_;  // the runner replaced for the run, if any
  Shadows shadows_;
};

// Take the tap's replacements out again after an exception escaped the run.
void unwrap_after_error(py::handle tap, bool wrapped) {
  if (!tap) return;
  try {
    if (wrapped) {
      rt::call_method(tap, "unwrap_methods");
    } else if (!rt::truthy(rt::getattr(tap, "is_unwrapped"))) {
      // wrap_methods failed half-way: some replacements are installed but no
      // context was pushed; give it one so that unwrapping restores them.
      rt::call_method(tap, "store_context", {}, {{"captured", py::list()}});
      rt::call_method(tap, "unwrap_methods");
    }
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("unwrapping the output tap");
  }
}

py::object stb2text(py::handle shell, py::handle lines) {
  return rt::call_method(rt::getattr(shell, "InteractiveTB"), "stb2text", {lines});
}

// The response of a failed replay or cell run; its keywords are evaluated in
// order: the status, the result record, then the formatter's text. A failed
// cell keeps what it wrote before its error (`captured`), as a plain cell's
// output stays above its traceback; a failed replay has written nothing.
py::object failure_response(py::handle shell, py::handle lines, py::handle captured = py::handle()) {
  py::object status = rt::getattr(rt::global("HTTPStatus"), "INTERNAL_SERVER_ERROR");
  py::object result =
      captured ? rt::call(rt::global("TavrinCacheModel"), {}, {{"exception_msg", lines}, {"captured", captured}})
               : rt::call(rt::global("TavrinCacheModel"), {}, {{"exception_msg", lines}});
  py::object message = stb2text(shell, lines);
  return rt::call(rt::global("TavrinExecutionResponseModel"), {},
                  {{"status", status}, {"result", result}, {"message", message}});
}

// A dict field of the request; None reads as an empty one.
py::dict mapping_or_empty(py::handle request, const char* field) {
  py::object value = rt::getattr(request, field);
  if (value.is_none()) return py::dict();
  return py::reinterpret_borrow<py::dict>(rt::expect(value, rt::Type::Dict));
}

// ---- _get_last_traceback -------------------------------------------------------

py::object get_last_traceback(py::handle shell) {
  auto [etype, evalue, etb] = rt::unpack<3>(rt::call_method(shell, "_get_exc_info"));
  py::object version = rt::getattr(rt::global("sys"), "version_info");
  bool syntax_tb = rt::holds(rt::getattr(version, "major"), Py_GE, py::int_(3)) &&
                   rt::holds(rt::getattr(version, "minor"), Py_GE, py::int_(11)) &&
                   rt::issubclass(etype, PyExc_SyntaxError);
  py::object lines = syntax_tb ? rt::call_method(rt::getattr(shell, "SyntaxTB"), "structured_traceback", {},
                                                 {{"etype", etype}, {"value", evalue}, {"elist", py::list()}})
                               : rt::call_method(rt::getattr(shell, "InteractiveTB"), "structured_traceback", {},
                                                 {{"etype", etype}, {"evalue", evalue}, {"etb", etb}});
  return rt::expect(lines, rt::Type::List);
}

// ---- _run_cell --------------------------------------------------------------------

py::object run_cell(py::handle shell, py::handle cell_code) {
  // The cell runs as a cell at the top level would: not inside an exception
  // the caller is handling. Otherwise its error would be chained to the
  // caller's, and the shell, which reads the handled exception before the one
  // its cell raised, would report the caller's exception instead.
  rt::Handling none(py::handle{});
  py::object result = rt::call_method(shell, "run_cell", {}, {{"raw_cell", cell_code}, {"store_history", Py_False}});
  if (rt::truthy(rt::getattr(result, "success")))
    return py::make_tuple(true, rt::getattr(result, "result"), py::none());
  py::object lines =
      rt::expect(rt::call(rt::global("_get_last_traceback"), {}, {{"ipython_shell", shell}}), rt::Type::List);
  strip(shell);
  return py::make_tuple(false, py::none(), lines);
}

// ---- execute_in_shell -----------------------------------------------------------

struct RunOutcome {
  bool success;
  py::object last_output;
  py::object lines;
};

// Runs one text through _run_cell: the lines are tested first, then the
// success flag's truth.
RunOutcome run(py::handle shell, py::handle code) {
  auto [success, last_output, lines] =
      rt::unpack<3>(rt::call(rt::global("_run_cell"), {}, {{"ipython_shell", shell}, {"cell_code", code}}));
  py::object checked = rt::expect(lines, rt::Type::List);
  return {rt::truthy(success), last_output, checked};
}

// The statements that bring the run's modules back, one line per module
// statement in the mapping's order: a dotted symbol is an import statement of
// its own, any other is bound to its statement's value ("symbol =
// statement"). The component keeps the same lines as its import statements.
py::object import_lines(py::handle module_statements) {
  py::list lines;
  for (py::handle pair : rt::call_method(module_statements, "items")) {
    auto [symbol, statement] = rt::unpack<2>(pair);
    py::object sym = rt::str(symbol), stmt = rt::str(statement);
    if (rt::contains(sym, rt::lit(".")))
      lines.append(stmt);
    else
      lines.append(rt::add(rt::add(sym, rt::lit(" = ")), stmt));
  }
  return lines;
}

// Whether a collected value came back as it was pushed; a comparison that
// raises counts as "unchanged" too. `value == before` is evaluated as the
// interpreter does, without the identity shortcut of a membership test.
bool unchanged(py::handle name, py::handle value, py::handle pushed) {
  try {
    if (!rt::contains(pushed, name)) return false;
    return rt::eq(value, rt::get(pushed, name));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return true;
  }
}

// A function a cell of the pipeline made reads and writes the globals of
// the namespace it was made in: in a plain notebook, and on the shell path,
// that is the one namespace every cell runs in, so a child's `RATE = 0.5`
// changes what the parent's `get_rate()` reads, and the parent's `inc()`
// (`global counter; counter += 1`) counts the child's counter. A function
// that came through a pickle (a worker's or a store's) brings a globals
// mapping of its own instead, and would read and write that. So for a run
// in a worker process, such a function of the run's inputs (made in a cell,
// `__main__`) takes the run's namespace as its globals, when that namespace
// holds every global it brought; otherwise it keeps its own (it would not
// find them).
py::object in_run_namespace(py::handle fn, py::handle ns, py::handle inputs) {
  if (!PyFunction_Check(fn.ptr()) || Py_TYPE(fn.ptr()) != &PyFunction_Type)
    return py::reinterpret_borrow<py::object>(fn);
  py::object globals = rt::getattr(fn, "__globals__");
  if (globals.is(ns) || !rt::eq(rt::getattr(fn, "__module__", py::none()), rt::lit("__main__")))
    return py::reinterpret_borrow<py::object>(fn);
  for (py::handle name : globals) {
    if (rt::truthy(rt::call_method(rt::str(name), "startswith", {rt::lit("__")}))) continue;
    if (!rt::contains(ns, name) && !rt::contains(inputs, name)) return py::reinterpret_borrow<py::object>(fn);
  }
  py::object made = rt::call(rt::getattr(rt::import("types"), "FunctionType"),
                             {rt::getattr(fn, "__code__"), ns, rt::getattr(fn, "__name__"),
                              rt::getattr(fn, "__defaults__"), rt::getattr(fn, "__closure__")});
  for (const char* attr : {"__kwdefaults__", "__qualname__", "__annotations__", "__doc__", "__module__"})
    rt::setattr(made, attr, rt::getattr(fn, attr));
  rt::call_method(rt::getattr(made, "__dict__"), "update", {rt::getattr(fn, "__dict__")});
  return made;
}

void bind_to_run_namespace(py::handle shell, py::handle inputs) {
  py::object ns = user_ns(shell);
  for (py::handle pair : rt::list(rt::call_method(inputs, "items"))) {
    auto [name, value] = rt::unpack<2>(pair);
    py::object bound = in_run_namespace(value, ns, inputs);
    if (!bound.is(value)) rt::set_item(inputs, name, bound);
  }
}

py::object collect_and_respond(py::handle shell, py::handle module_statements, py::handle non_module_locals,
                               py::handle hidden, py::handle last_output, py::handle captured) {
  // The names the run left behind.
  InitLocals init_locals;
  py::object re_match = rt::getattr(rt::global("re"), "match");
  py::dict outputs;
  for (py::handle pair : rt::call_method(user_ns(shell), "items")) {
    auto [name, value] = rt::unpack<2>(pair);
    if (init_locals.contains(name)) continue;
    if (!rt::call(re_match, {rt::lit(kHistoryPattern), name}).is_none()) continue;
    if (rt::contains(hidden, name)) continue;
    outputs[name] = value;
  }

  py::object inspect = rt::global("inspect");
  py::object ismodule = rt::getattr(inspect, "ismodule");
  py::dict module_outputs, non_module_outputs;
  for (auto [name, value] : outputs) {
    if (rt::truthy(rt::call(ismodule, {value})))
      module_outputs[name] = value;
    else
      non_module_outputs[name] = value;
  }
  py::object converted =
      rt::expect(rt::call(rt::global("convert_modules_to_statements"), {module_outputs}), rt::Type::Dict);

  py::object summary = rt::call(rt::global("TavrinComponentOutputsSummaryModel"), {});
  py::object isclass = rt::getattr(inspect, "isclass");
  py::object isfunction = rt::getattr(inspect, "isfunction");
  for (auto [name, value] : non_module_outputs) {
    if (unchanged(name, value, non_module_locals)) continue;
    const char* kind = rt::truthy(rt::call(isclass, {value}))      ? "classes"
                       : rt::truthy(rt::call(isfunction, {value})) ? "functions"
                                                                   : "objects";
    rt::call_method(rt::getattr(summary, kind), "append", {name});
  }
  for (py::handle symbol : py::iter(converted)) {
    if (!rt::contains(module_statements, symbol)) rt::call_method(rt::getattr(summary, "modules"), "append", {symbol});
  }

  return rt::call(rt::global("TavrinCacheModel"), {},
                  {{"module_statements", converted},
                   {"non_module_outputs", non_module_outputs},
                   {"last_output", last_output},
                   {"captured", captured},
                   {"outputs_summary", summary}});
}

// What a caller makes of a run's response while the namespace still holds
// what the cell left in it (a failed run's namespace is stripped already);
// empty for the response itself.
using BeforeRestore = std::function<py::object(py::object)>;

py::object run_request(py::handle shell, py::handle request, py::handle send_to_front, py::handle verbose,
                       py::handle metadata, const BeforeRestore& before_restore) {
  py::object cell_code = rt::expect(rt::getattr(request, "cell_code"), rt::Type::Str);
  py::dict module_statements = mapping_or_empty(request, "module_statements");
  py::dict inputs = mapping_or_empty(request, "non_module_inputs");
  py::dict parameters = mapping_or_empty(request, "parameters");
  py::dict credentials = mapping_or_empty(request, "credentials");

  py::object non_module_locals = rt::copy(inputs);
  rt::call_method(non_module_locals, "update", {parameters});
  rt::call_method(non_module_locals, "update", {credentials});

  Saved saved{rt::expect(rt::copy(user_ns(shell)), rt::Type::Dict), rt::copy(hidden_names(shell))};
  QuietShell quiet(shell);
  OwnLoop own_loop(shell);

  py::object tap;
  bool wrapped = false;
  py::object fd_output;  // the run's capture of descriptors 1 and 2
  try {
    strip(shell);

    RunOutcome replay = run(shell, rt::call_method(rt::lit("\n"), "join", {import_lines(module_statements)}));
    if (!replay.success) {
      restore(shell, saved);
      py::object response = failure_response(shell, replay.lines);
      return before_restore ? before_restore(response) : response;
    }

    // In the kernel's shell, a function the user's namespace holds stays the
    // object it is (what the disk cache and pickle find there by name).
    if (before_restore) bind_to_run_namespace(shell, non_module_locals);
    rt::call_method(shell, "push", {non_module_locals});

    py::list captured;
    tap = rt::call(rt::global("TavrinOutputTap"), {}, {{"metadata", metadata}, {"ipython_shell", shell}});
    rt::call_method(tap, "wrap_methods", {},
                    {{"captured", captured}, {"send_to_front", send_to_front}, {"verbose", verbose}});
    wrapped = true;
    fd_output = rt::call(rt::global("DescriptorCapture"), {tap});

    py::object code = rt::expect(rt::call(rt::global("format_code"), {cell_code}), rt::Type::Str);
    quiet.running(code);
    RunOutcome cell = run(shell, code);
    rt::call_method(fd_output, "finish");
    if (!cell.success) {
      if (rt::truthy(verbose)) {
        py::object re = rt::global("re");
        py::object pattern = rt::call_method(re, "compile", {rt::lit(kEscapePattern), rt::getattr(re, "VERBOSE")});
        py::object plain =
            rt::expect(rt::call_method(pattern, "sub", {rt::lit(""), stb2text(shell, cell.lines)}), rt::Type::Str);
        rt::call_method(rt::getattr(tap, "logger"), "error", {plain});
      }
      wrapped = false;
      rt::call_method(tap, "unwrap_methods");
      restore(shell, saved);
      py::object response = failure_response(shell, cell.lines, captured);
      return before_restore ? before_restore(response) : response;
    }
    wrapped = false;
    rt::call_method(tap, "unwrap_methods");

    py::object hidden = rt::copy(parameters);
    rt::call_method(hidden, "update", {credentials});
    py::object result =
        collect_and_respond(shell, module_statements, non_module_locals, hidden, cell.last_output, captured);
    auto respond = [&] {
      py::object status = rt::getattr(rt::global("HTTPStatus"), "OK");
      return rt::call(rt::global("TavrinExecutionResponseModel"), {},
                      {{"status", status}, {"result", result}, {"message", Py_None}});
    };
    if (!before_restore) {
      restore(shell, saved);
      return respond();
    }
    // Functions and classes the cell made read their globals from this
    // namespace: what serialises them must see it as the cell left it.
    py::object response = before_restore(respond());
    restore(shell, saved);
    return response;
  } catch (...) {
    // Whatever escapes, the tap is out and the user's namespace is back
    // before the exception reaches the caller.
    try {
      if (fd_output) rt::call_method(fd_output, "finish");
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("ending a run's descriptor output");
    }
    unwrap_after_error(tap, wrapped);
    restore_after_error(shell, saved);
    throw;
  }
}

py::object checked_payload(py::handle response, py::handle metadata);

// The run execute_in_process has started and hands to the execute_in_shell
// it calls: that run's response becomes bytes while the cell's namespace is
// still in place (below). One run at a time per process, under the GIL.
struct InProcessRun {
  py::handle metadata;
  py::object response, payload;
};
InProcessRun* in_process_run = nullptr;

py::object execute_in_shell(py::handle shell, py::handle request, py::handle send_to_front, py::handle verbose,
                            py::handle metadata) {
  InProcessRun* run = std::exchange(in_process_run, nullptr);
  if (!run) return run_request(shell, request, send_to_front, verbose, metadata, nullptr);
  // A function or class the cell made reads its globals (its imports,
  // constants, helpers) from the namespace the run is about to put back:
  // serialised now, it travels with them, as it has them in a plain cell.
  return run_request(shell, request, send_to_front, verbose, metadata, [run](py::object response) {
    run->payload = checked_payload(response, run->metadata);
    run->response = response;
    return response;
  });
}

// ---- execute_in_process ------------------------------------------------------

bool serialisable(py::handle obj) {
  try {
    rt::call_method(rt::global("cloudpickle"), "dumps", {obj});
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return false;
  }
}

py::object stderr_item(py::handle text) {
  return rt::call(rt::global("TavrinCapturedModel"), {},
                  {{"type", rt::lit("stream")}, {"name", rt::lit("stderr")}, {"text", text}});
}

// result.captured, made an empty list first when it is None.
py::object captured_of(py::handle result) {
  py::object captured = rt::getattr(result, "captured");
  if (!captured.is_none()) return captured;
  rt::setattr(result, "captured", py::list());
  return rt::getattr(result, "captured");
}

// A run in a worker process has no stdin of the notebook: while it runs,
// input() and getpass() raise at once, as a kernel's do for a front end
// without stdin. What they were before could not serve it: in a worker forked
// from a notebook kernel during a cell they are that kernel's own, which ask
// the front end through the parent's socket and would wait for an answer
// forever, the worker with them; elsewhere they read a stdin no one writes.
// Both are put back when the run ends, however it ends.
class NoStdin {
 public:
  NoStdin() {
    const rt::Module& m = rt::this_module();
    py::object no_input = rt::function(
        m, "input", [](py::handle prompt) { refuse("input"); }, P("prompt").def(py::str("")), rt::returns("str"));
    py::object no_getpass = rt::function(
        m, "getpass", [](py::handle prompt, py::handle stream) { refuse("getpass"); },
        P("prompt").def(py::str("Password: ")), P("stream").none(), rt::returns("str"));
    try {
      replace(rt::import("builtins"), "input", no_input);
      replace(rt::import("getpass"), "getpass", no_getpass);
    } catch (...) {
      put_back();
      throw;
    }
  }
  ~NoStdin() { put_back(); }
  NoStdin(const NoStdin&) = delete;
  NoStdin& operator=(const NoStdin&) = delete;

 private:
  [[noreturn]] static void refuse(const char* what) {
    py::object error = rt::getattr(rt::import("IPython.core.error"), "StdinNotImplementedError");
    rt::raise(error.ptr(), "%s() was called, but a component run in a worker process has no stdin", what);
  }

  void replace(py::handle module, const char* name, py::handle fn) {
    py::object before = rt::getattr(module, name);
    rt::setattr(module, name, fn);
    saved_.push_back({py::reinterpret_borrow<py::object>(module), name, std::move(before)});
  }

  // Newest first; a failure here must not replace the run's own outcome.
  void put_back() noexcept {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      if (PyObject_SetAttr(it->module.ptr(), rt::lit(it->name).ptr(), it->before.ptr()) < 0)
        PyErr_WriteUnraisable(it->module.ptr());
    saved_.clear();
  }

  struct Saved {
    py::object module;
    const char* name;
    py::object before;
  };
  std::vector<Saved> saved_;
};

// A pool's worker, and a celery worker's pool process, is a daemonic process,
// which multiprocessing lets start no children ("daemonic processes are not
// allowed to have children"): a daemon ended by its parent would leave them
// behind. A run may start processes as a plain cell can: while it runs, the
// worker counts as no daemon, and every child the run leaves running is
// ended when the run ends (terminated, killed if it has not ended within
// kChildEndSeconds, and reaped), so none outlives the run. Children the
// worker had before the run are not the run's, and are left alone.
//
// A child the run forks runs multiprocessing's after-fork hooks of this
// process (multiprocessing.util.register_after_fork): in a celery pool
// process those close the worker's broker and backend connections, taking
// locks that its other threads (the sign-of-life writes) may hold at the
// fork, and the child would wait for them for ever. The run's children are
// the cell's: they run only the hooks of what the run made (its queues,
// say). Those join the worker's own hooks when the run ends.
//
// A pool's worker starts its own processes by the pool's start method (a
// started process makes its start method the default): a cell's Pool or
// Process in a spawn worker would spawn, and its children could find none
// of the functions the cell defines. While the run lasts, the default is
// the platform's, as in a plain kernel cell (fork on Linux).
//
// A celery worker's pool process (billiard's) is multiprocessing's current
// process too, with an authentication key of billiard's own type, which
// pickles only while billiard starts a process: multiprocessing's spawn
// could not hand it to a child. While the run lasts the key is
// multiprocessing's own type, with the same bytes.
const double kChildEndSeconds = 5.0;

class RunChildren {
 public:
  RunChildren() : mp_(rt::import("multiprocessing")), util_(rt::import("multiprocessing.util")) {
    py::object config = rt::getattr(rt::call_method(mp_, "current_process"), "_config");
    before_ = rt::steal(PySet_New(rt::call_method(mp_, "active_children").ptr()));
    worker_hooks_ = rt::getattr(util_, "_afterfork_registry");
    rt::setattr(util_, "_afterfork_registry", rt::call(rt::getattr(rt::import("weakref"), "WeakValueDictionary")));
    if (rt::truthy(rt::get(config, rt::lit("daemon"), Py_False))) {
      rt::set_item(config, rt::lit("daemon"), Py_False);
      daemon_config_ = config;
    }
    py::object own_type = rt::getattr(rt::import("multiprocessing.process"), "AuthenticationString");
    py::object authkey = rt::get(config, rt::lit("authkey"), Py_None);
    if (!authkey.is_none() && !rt::isinstance(authkey, own_type)) {
      rt::set_item(config, rt::lit("authkey"), rt::call(own_type, {authkey}));
      authkey_config_ = config;
      authkey_ = authkey;
    }
    default_context_ = rt::getattr(rt::import("multiprocessing.context"), "_default_context");
    start_method_ = rt::getattr(default_context_, "_actual_context");
    rt::setattr(default_context_, "_actual_context", rt::getattr(default_context_, "_default_context"));
  }
  ~RunChildren() {
    try {
      end_left();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("ending the processes a run left running");
    }
    if (daemon_config_ && PyObject_SetItem(daemon_config_.ptr(), rt::lit("daemon").ptr(), Py_True) < 0)
      PyErr_WriteUnraisable(daemon_config_.ptr());
    if (PyObject_SetAttr(default_context_.ptr(), rt::lit("_actual_context").ptr(), start_method_.ptr()) < 0)
      PyErr_WriteUnraisable(default_context_.ptr());
    if (authkey_config_ && PyObject_SetItem(authkey_config_.ptr(), rt::lit("authkey").ptr(), authkey_.ptr()) < 0)
      PyErr_WriteUnraisable(authkey_config_.ptr());
    try {
      py::object run_hooks = rt::getattr(util_, "_afterfork_registry");
      rt::setattr(util_, "_afterfork_registry", worker_hooks_);
      rt::call_method(worker_hooks_, "update", {run_hooks});
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("putting the worker's after-fork hooks back");
    }
  }
  RunChildren(const RunChildren&) = delete;
  RunChildren& operator=(const RunChildren&) = delete;

 private:
  void end_left() {
    py::list left;
    for (py::handle child : rt::call_method(mp_, "active_children"))
      if (!rt::contains(before_, child)) left.append(child);
    for (py::handle child : left) rt::call_method(child, "terminate");
    for (py::handle child : left) {
      rt::call_method(child, "join", {py::float_(kChildEndSeconds)});
      if (rt::truthy(rt::call_method(child, "is_alive"))) {
        rt::call_method(child, "kill");
        rt::call_method(child, "join", {py::float_(kChildEndSeconds)});
      }
    }
  }

  py::object mp_, util_, before_, worker_hooks_, daemon_config_, default_context_, start_method_, authkey_config_,
      authkey_;
};

// The end of a run in this process: everything the run published leaves the
// process before its response does, followed by the end-of-run marker of
// `payload` (the response's bytes; none for a run that raised) and of the
// run's component. So the display relay of a pool's caller has all of it even
// when the pool ends this worker as soon as the response has arrived, and
// can tell the caller when it has republished all of it. A failure here never
// costs the run its response or its error: it is reported as unraisable.
void end_run(py::handle app, py::handle payload, py::handle metadata) {
  if (!app || !rt::hasattr(app, "_end_run")) return;
  try {
    py::object token = py::none();
    if (PyBytes_CheckExact(payload.ptr()) && PyBytes_GET_SIZE(payload.ptr()) > 0)
      token = rt::call(rt::global("_run_end_token"), {payload, rt::get(metadata, rt::lit("component_id"))});
    rt::call_method(app, "_end_run", {token});
  } catch (py::error_already_set& e) {
    e.restore();
    PyErr_WriteUnraisable(app.ptr());
  }
}

py::object run_in_process(py::handle iopub_port, py::handle request, py::handle send_to_front, py::handle verbose,
                          py::handle metadata_or_none, py::handle relay_key) {
  py::object metadata = metadata_or_none.is_none() ? py::dict() : py::reinterpret_borrow<py::object>(metadata_or_none);

  // No port to connect to: the engine host binds one of its own. A relay
  // shows only what is signed with its key: given none (a spawned worker
  // knows only what the run hands it; a forked one also the relays its
  // parent had made), nothing of the run would be shown, so it connects
  // nowhere and waits for no subscription.
  py::object port = py::reinterpret_borrow<py::object>(iopub_port);
  py::object key = py::reinterpret_borrow<py::object>(relay_key);
  if (key.is_none() && rt::holds(port, Py_GT, py::int_(0))) key = rt::call(rt::global("_known_relay_key"), {port});
  py::handle iopub_mode = rt::lit("connect");
  bool connected = true;
  if (rt::holds(port, Py_LE, py::int_(0)) || key.is_none()) {
    port = py::int_(0);
    iopub_mode = rt::lit("bind");
    connected = false;
  }
  py::list argv;
  argv.append(rt::lit("--shell=0"));
  argv.append(rt::lit("--iopub=") + py::str(port));
  argv.append(rt::lit("--control=0"));
  argv.append(rt::lit("--stdin=0"));

  // A request leaves the module table as it found it. The worker kernel's
  // shell takes '__main__' over (when it is made, and for each run here, as a
  // kernel has it); left so, the next task of a pool whose function the
  // caller defined in its own __main__ (a script, a notebook) cannot be
  // unpickled, and the pool loses it with the worker. Entries the request
  // replaced or removed get their values back; modules it imported stay.
  py::object modules = rt::getattr(rt::global("sys"), "modules");
  py::dict found = rt::steal(PyDict_Copy(modules.ptr()));
  auto restore_modules = [&] {
    PyObject *name, *module;
    Py_ssize_t pos = 0;
    while (PyDict_Next(found.ptr(), &pos, &name, &module)) {
      PyObject* now = PyDict_GetItemWithError(modules.ptr(), name);
      if (!now && PyErr_Occurred()) rt::rethrow();
      if (now != module && PyDict_SetItem(modules.ptr(), name, module) < 0) rt::rethrow();
    }
  };

  py::object cloudpickle = rt::global("cloudpickle");
  InProcessRun run{metadata};
  py::object payload;
  py::object app;
  try {
    app = rt::call_method(rt::global("TavrinIPEngineHost"), "instance");
    if (connected)
      rt::call_method(app, "initialize", {}, {{"argv", argv}, {"iopub_mode", iopub_mode}, {"relay_key", key}});
    else
      rt::call_method(app, "initialize", {}, {{"argv", argv}, {"iopub_mode", iopub_mode}});

    py::object shell = rt::getattr(app, "shell");
    rt::call_method(shell, "init_sys_modules");

    py::object request_record = rt::call_method(cloudpickle, "loads", {request});
    NoStdin no_stdin;
    RunChildren run_children;
    in_process_run = &run;
    py::object response = rt::call(rt::global("execute_in_shell"), {},
                                   {{"ipython_shell", shell},
                                    {"request", request_record},
                                    {"send_to_front", send_to_front},
                                    {"verbose", verbose},
                                    {"metadata", metadata}});
    in_process_run = nullptr;
    payload = run.response && run.response.is(response) ? run.payload : checked_payload(response, metadata);
  } catch (py::error_already_set&) {
    in_process_run = nullptr;
    restore_modules();
    if (connected) end_run(app, py::bytes(), metadata);
    throw;
  }
  restore_modules();
  if (connected) end_run(app, payload, metadata);
  return payload;
}

// The notebook's stop button sends SIGINT to the kernel's whole process
// group, pool workers included. A run in a pool worker goes on to its end
// (the engine host ignores SIGINT once initialised, as a kernel does between
// requests); from the first moment of the run on, not only once the engine
// host is up: an interrupt during a worker's first initialisation would end
// the worker, and the pool, which replaces a worker that ended, would drop
// the run with it. The package entry holds the one test of what a pool
// worker is (it applies it already while a spawned worker loads the package).
void spare_a_pool_worker_from_the_stop_button() {
  rt::call(rt::getattr(rt::import("tavrin_core.executors.unit_runner"), "_spare_pool_worker_from_the_stop_button"));
}

// A run a component submitted to a process pool names a file that its worker
// holds locked while the run lasts, and marks done once the pool will deliver
// the answer (a response, or an exception the pool hands over): the process
// that submitted it can so tell a run whose worker ended before answering,
// which the pool itself never reports (see pool_watch).
py::object execute_in_process(py::handle iopub_port, py::handle request, py::handle send_to_front, py::handle verbose,
                              py::handle metadata, py::handle relay_key, py::handle run_watch) {
  spare_a_pool_worker_from_the_stop_button();
  py::object watched = py::none();
  if (!run_watch.is_none())
    watched = rt::call_method(rt::import("tavrin_core.executors.unit_runner.pool_watch"), "worker_run", {run_watch});
  py::object payload;
  try {
    payload = run_in_process(iopub_port, request, send_to_front, verbose, metadata, relay_key);
  } catch (py::error_already_set& e) {
    // An Exception reaches the pool's caller; anything else ends the worker.
    if (!watched.is_none()) {
      try {
        rt::call_method(watched, "end", {py::bool_(e.matches(PyExc_Exception))});
      } catch (py::error_already_set& failed) {
        failed.restore();
        PyErr_WriteUnraisable(watched.ptr());
      }
    }
    throw;
  }
  if (!watched.is_none()) rt::call_method(watched, "end", {Py_True});
  return payload;
}

// The response as bytes, what cannot travel dropped from it first.
py::object checked_payload(py::handle response, py::handle metadata) {
  py::object cloudpickle = rt::global("cloudpickle");
  py::object http = rt::global("HTTPStatus");
  if (rt::ne(rt::getattr(response, "status"), rt::getattr(http, "OK")))
    return rt::expect(rt::call_method(cloudpickle, "dumps", {response}), rt::Type::Bytes);

  py::object result = rt::getattr(response, "result");
  py::object component_name = rt::get(metadata, rt::lit("component_name"), rt::lit(""));

  // A last output that cannot travel is dropped, and the run says so.
  py::object last_output = rt::getattr(result, "last_output");
  if (!last_output.is_none() && !serialisable(last_output)) {
    rt::setattr(response, "status", rt::getattr(http, "PARTIAL_CONTENT"));
    rt::setattr(response, "message", rt::lit("Warning"));
    rt::setattr(result, "last_output", Py_None);
    py::str note = rt::lit("Warning: the last output of component \"") + py::str(component_name) +
                   rt::lit("\" cannot be serialized, so it is not returned.\n");
    py::object captured = captured_of(result);
    rt::call_method(captured, "append", {stderr_item(note)});
  }

  // So are the objects that cannot travel.
  py::list dropped;
  py::object outputs = rt::getattr(result, "non_module_outputs");
  for (py::handle pair : rt::call_method(outputs, "items")) {
    auto [name, value] = rt::unpack<2>(pair);
    if (!serialisable(value)) dropped.append(name);
  }
  if (dropped.size() > 0) {
    rt::setattr(response, "status", rt::getattr(http, "PARTIAL_CONTENT"));
    py::str message = rt::lit(
                          "Warning: Tavrin pipeline does not support non-serializable objects by policy in order "
                          "to pass objects from a parent component to a child component. Objects ") +
                      py::str(dropped) + rt::lit(" in component \"") + py::str(component_name) +
                      rt::lit(
                          "\" cannot be serialized. so these are only available in the component in which they "
                          "have been declared. If necessary, please redefine the objects in the child components\n");
    rt::setattr(response, "message", message);
    // The list first, then the item, in two statements: the order of a
    // call's arguments is not fixed.
    py::object captured = captured_of(result);
    rt::call_method(captured, "append", {stderr_item(rt::getattr(response, "message"))});
    py::object summary = rt::getattr(result, "outputs_summary");
    for (py::handle name : dropped) {
      rt::call_method(outputs, "pop", {name});
      // What the response no longer holds, its summary no longer lists.
      if (summary.is_none()) continue;
      for (const char* kind : {"classes", "functions", "objects"}) {
        py::object names = rt::getattr(summary, kind);
        while (rt::contains(names, name)) rt::call_method(names, "remove", {name});
      }
    }
  }
  return rt::expect(rt::call_method(cloudpickle, "dumps", {response}), rt::Type::Bytes);
}

}  // namespace

TAVRIN_MODULE(run_routines, mod) {
  mod.import("asyncio");
  mod.import("inspect");
  mod.import("re");
  mod.import("signal");
  mod.import("sys");
  mod.import_from("http", {"HTTPStatus"});
  mod.import_from("typing", {"Any", "Dict", "List", "Optional", "Tuple"});
  mod.import("cloudpickle");
  mod.import_from("IPython.core.interactiveshell", {"ExecutionResult", "InteractiveShell", "_asyncio_runner"});
  mod.import_from("tavrin_core.capture", {"TavrinOutputTap"});
  mod.import_from("tavrin_core.capture.descriptor_capture", {"DescriptorCapture"});
  mod.import_from("tavrin_core.common.utils", {"convert_modules_to_statements", "format_code"});
  mod.import_from("tavrin_core.ipython", {"TavrinIPEngineHost"});
  mod.import_from("tavrin_core.ipython.view_relay", {"_known_relay_key", "_run_end_token"});
  mod.import_from("tavrin_core.misc.models",
                  {"TavrinCacheModel", "TavrinCapturedModel", "TavrinComponentOutputsSummaryModel",
                   "TavrinExecutionRequestModel", "TavrinExecutionResponseModel"});

  py::list init_locals;
  for (const char* name : kInitLocals) init_locals.append(rt::lit(name));
  mod.set("SHELL_INIT_LOCALS", init_locals);

  mod.def("_get_last_traceback", get_last_traceback, P("ipython_shell").ann("InteractiveShell"),
          rt::returns("Optional[List[str]]"), rt::doc("Get last_traceback messsage from the InteractiveShell."));
  mod.def("_import_lines", import_lines, P("module_statements").dict().ann("Dict[str, str]"), rt::returns("List[str]"),
          rt::doc("The lines that bring a run's modules back, one per module statement."));
  mod.def("_run_cell", run_cell, P("ipython_shell").ann("InteractiveShell"), P("cell_code").str().ann("str"),
          rt::returns("Tuple[bool, Optional[Any], Optional[List[str]]]"),
          rt::doc("Run the code in the InteractiveShell."));
  mod.def("execute_in_shell", execute_in_shell, P("ipython_shell").ann("InteractiveShell"),
          P("request").ann("TavrinExecutionRequestModel"), P("send_to_front").def(py::bool_(true)).ann("bool"),
          P("verbose").def(py::bool_(false)).ann("bool"), P("metadata").dict().none().ann("Optional[Dict[str, str]]"),
          rt::returns("TavrinExecutionResponseModel"), rt::doc("Execute the request in the InteractiveShell."));
  mod.def("execute_in_process", execute_in_process, P("iopub_port").int_().ann("int"),
          P("request").bytes().ann("bytes"), P("send_to_front").def(py::bool_(true)).ann("bool"),
          P("verbose").def(py::bool_(false)).ann("bool"), P("metadata").dict().none().ann("Optional[Dict[str, str]]"),
          P("relay_key").kwonly().bytes().none().ann("Optional[bytes]"),
          P("run_watch").kwonly().str().none().ann("Optional[str]"), rt::returns("bytes"),
          rt::doc("\n    Used when executing a request in a separate process.\n"
                  "    The request is serialized and creates a new interactiveshell.\n    "));
}
