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
// following the user's cells. A failed run's traceback is not shown (the
// routine formats it itself). Instance attributes shadow the methods and are
// removed again when the run ends, however it ends.
class QuietShell {
 public:
  explicit QuietShell(py::handle shell) {
    const rt::Module& m = rt::this_module();
    py::object nothing = rt::function(m, "_show_nothing", []() {}, rt::returns("None"));
    py::object no_format = rt::function(
        m, "compute_format_data", [](py::handle result) { return py::object(py::make_tuple(py::none(), py::none())); },
        P("result"), rt::returns("Tuple[None, None]"));
    py::object no_filing =
        rt::function(m, "update_user_ns", [](py::handle result) {}, P("result"), rt::returns("None"));
    py::object no_traceback = rt::function(
        m, "_showtraceback", [](py::handle etype, py::handle evalue, py::handle stb) {}, P("etype"), P("evalue"),
        P("stb"), rt::returns("None"));
    try {
      py::object hook = rt::getattr(shell, "displayhook");
      shadow(hook, "start_displayhook", nothing);
      shadow(hook, "write_output_prompt", nothing);
      shadow(hook, "compute_format_data", no_format);
      shadow(hook, "update_user_ns", no_filing);
      shadow(hook, "finish_displayhook", nothing);
      shadow(shell, "_showtraceback", no_traceback);
    } catch (...) {
      put_back();
      throw;
    }
  }
  ~QuietShell() { put_back(); }
  QuietShell(const QuietShell&) = delete;
  QuietShell& operator=(const QuietShell&) = delete;

 private:
  struct Shadow {
    py::object obj;
    const char* name;
    py::object own;  // the instance attribute it replaced, if any
  };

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

  std::vector<Shadow> shadows_;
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
// order: the status, the result record, then the formatter's text.
py::object failure_response(py::handle shell, py::handle lines) {
  py::object status = rt::getattr(rt::global("HTTPStatus"), "INTERNAL_SERVER_ERROR");
  py::object result = rt::call(rt::global("TavrinCacheModel"), {}, {{"exception_msg", lines}});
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

py::object execute_in_shell(py::handle shell, py::handle request, py::handle send_to_front, py::handle verbose,
                            py::handle metadata) {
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

  py::object tap;
  bool wrapped = false;
  try {
    strip(shell);

    RunOutcome replay = run(shell, rt::call_method(rt::lit("\n"), "join", {import_lines(module_statements)}));
    if (!replay.success) {
      restore(shell, saved);
      return failure_response(shell, replay.lines);
    }

    rt::call_method(shell, "push", {non_module_locals});

    py::list captured;
    tap = rt::call(rt::global("TavrinOutputTap"), {}, {{"metadata", metadata}, {"ipython_shell", shell}});
    rt::call_method(tap, "wrap_methods", {},
                    {{"captured", captured}, {"send_to_front", send_to_front}, {"verbose", verbose}});
    wrapped = true;

    py::object code = rt::expect(rt::call(rt::global("format_code"), {cell_code}), rt::Type::Str);
    RunOutcome cell = run(shell, code);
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
      return failure_response(shell, cell.lines);
    }
    wrapped = false;
    rt::call_method(tap, "unwrap_methods");

    py::object hidden = rt::copy(parameters);
    rt::call_method(hidden, "update", {credentials});
    py::object result =
        collect_and_respond(shell, module_statements, non_module_locals, hidden, cell.last_output, captured);
    restore(shell, saved);
    py::object status = rt::getattr(rt::global("HTTPStatus"), "OK");
    return rt::call(rt::global("TavrinExecutionResponseModel"), {},
                    {{"status", status}, {"result", result}, {"message", Py_None}});
  } catch (...) {
    // Whatever escapes, the tap is out and the user's namespace is back
    // before the exception reaches the caller.
    unwrap_after_error(tap, wrapped);
    restore_after_error(shell, saved);
    throw;
  }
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

py::object checked_payload(py::handle response, py::handle metadata);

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

py::object execute_in_process(py::handle iopub_port, py::handle request, py::handle send_to_front, py::handle verbose,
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
  py::object response;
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
    response = rt::call(rt::global("execute_in_shell"), {},
                        {{"ipython_shell", shell},
                         {"request", request_record},
                         {"send_to_front", send_to_front},
                         {"verbose", verbose},
                         {"metadata", metadata}});
  } catch (py::error_already_set&) {
    restore_modules();
    if (connected) end_run(app, py::bytes(), metadata);
    throw;
  }
  restore_modules();
  if (!connected) return checked_payload(response, metadata);
  try {
    py::object payload = checked_payload(response, metadata);
    end_run(app, payload, metadata);
    return payload;
  } catch (py::error_already_set&) {
    end_run(app, py::bytes(), metadata);
    throw;
  }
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
  mod.import("inspect");
  mod.import("re");
  mod.import("sys");
  mod.import_from("http", {"HTTPStatus"});
  mod.import_from("typing", {"Any", "Dict", "List", "Optional", "Tuple"});
  mod.import("cloudpickle");
  mod.import_from("IPython.core.interactiveshell", {"ExecutionResult", "InteractiveShell"});
  mod.import_from("tavrin_core.capture", {"TavrinOutputTap"});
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
          P("relay_key").kwonly().bytes().none().ann("Optional[bytes]"), rt::returns("bytes"),
          rt::doc("\n    Used when executing a request in a separate process.\n"
                  "    The request is serialized and creates a new interactiveshell.\n    "));
}
