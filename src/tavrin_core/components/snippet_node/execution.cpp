// Running a component: in the kernel's shell or on a remote worker, in the
// caller's thread (execute); in a worker of the caller's process pool, or on a
// remote worker through that pool (execute_async, whose result comes back on
// the pool's result thread); and showing what a run produced.
//
// A component is RUNNING from the start of a run until its result is loaded.
// Whatever fails on the way (the request's serialisation, the transport, a
// closed pool, the execution routine, a remote answer of the wrong type)
// marks it FAILED with the error lines of that failure before the exception
// goes on to the caller: a component never stays RUNNING because of an error,
// nor because a multiprocessing pool lost its run (see watched below).
// The pool's callbacks raise nothing: an exception out of a callback ends the
// pool's result thread (or its task thread), and every later run of that pool
// would wait for ever. Their own failures become FAILED with error lines too.
#include "snippet_node.hpp"

namespace snippet_node {

namespace {

// How the worker's note of a dropped last output begins.
const char* const kLastOutputDropped = "Warning: the last output of component \"";

// {"component_id": id, "component_name": name}, new for each run.
py::dict run_metadata(py::handle self) {
  py::dict metadata;
  rt::set_item(metadata, rt::lit("component_id"), rt::getattr(self, "id"));
  rt::set_item(metadata, rt::lit("component_name"), rt::getattr(self, "name"));
  return metadata;
}

// What execute and execute_async share before they run: the defaults, the
// RUNNING status, the run's import lines and input names, and the request.
struct Run {
  py::object module_statements, non_module_inputs, parameters;
};

Run start_run(py::handle self, py::handle module_statements, py::handle non_module_inputs, py::handle parameters) {
  Run run{py::reinterpret_borrow<py::object>(module_statements), py::reinterpret_borrow<py::object>(non_module_inputs),
          py::reinterpret_borrow<py::object>(parameters)};
  if (run.module_statements.is_none()) run.module_statements = py::dict();
  if (run.non_module_inputs.is_none()) run.non_module_inputs = py::dict();
  rt::setattr(self, "status", node_state("RUNNING"));
  // What an earlier run wrote is not this run's: a run that fails before it
  // has a result keeps only its error lines.
  rt::setattr(self, "_captured", py::none());
  return run;
}

py::object build_request(py::handle self, const Run& run) {
  rt::setattr(self, "_import_statements",
              rt::call(rt::global("_import_lines"), {}, {{"module_statements", run.module_statements}}));
  rt::setattr(self, "_non_module_inputs_names", rt::list(rt::call_method(run.non_module_inputs, "keys")));
  return rt::call(rt::global("TavrinExecutionRequestModel"), {},
                  {{"cell_code", rt::getattr(self, "cell_code")},
                   {"module_statements", run.module_statements},
                   {"non_module_inputs", run.non_module_inputs},
                   {"parameters", run.parameters}});
}

py::object remote_runner(py::handle self) {
  return rt::call(rt::global("TavrinRemoteUnitRunner"), {},
                  {{"identifier", rt::getattr(self, "id")},
                   {"name", rt::getattr(self, "name")},
                   {"backend", rt::getattr(rt::getattr(self, "remote_config"), "backend")},
                   {"broker", rt::getattr(rt::getattr(self, "remote_config"), "broker")}});
}

// The runner's ping: None when it answers success, else the RuntimeError that
// says why the runner cannot be used.
py::object ping_failure(py::handle runner) {
  auto [ok, message] = rt::unpack<2>(rt::call_method(runner, "ping"));
  if (rt::truthy(ok)) return py::none();
  py::object text = rt::add(rt::lit("An error occurred creating TavrinRemoteUnitRunner: "), rt::str(message));
  return rt::call(PyExc_RuntimeError, {text});
}

py::object dumps(py::handle obj) { return rt::call_method(rt::global("cloudpickle"), "dumps", {obj}); }
py::object loads(py::handle data) { return rt::call_method(rt::global("cloudpickle"), "loads", {data}); }

void send_execute_input(py::handle self) {
  py::dict content;
  rt::set_item(content, rt::lit("code"), rt::getattr(self, "cell_code"));
  rt::set_item(content, rt::lit("execution_count"),
               rt::getattr(rt::getattr(self, "_ipython_shell"), "execution_count"));
  rt::set_item(content, rt::lit("metadata"), component_id_metadata(self));
  publish(self, "execute_input", content);
}

// self.handle_error(exc) with `exc` as the exception being handled, so that
// the traceback body of the lines is its own (not whatever the calling thread
// happens to be handling, nor nothing on a pool's thread).
void handle_error_for(py::handle self, py::handle exc) {
  rt::Handling handling(exc);
  rt::call_method(self, "handle_error", {exc});
}

// FAILED with the error lines of `exc`; raises nothing. When the lines of
// `exc` cannot be made (its text conversion raises, say), they describe that
// failure instead; should that fail too, it goes to the log. Answers whether
// the lines describe `exc`.
bool mark_failed(py::handle self, py::handle exc) {
  try {
    handle_error_for(self, exc);
    return true;
  } catch (py::error_already_set& first) {
    try {
      handle_error_for(self, rt::exception_of(first));
    } catch (py::error_already_set& second) {
      try {
        rt::call_method(
            logger(), "error",
            {rt::lit("Component %r: its error lines could not be made: %r"), rt::getattr(self, "_id"), second.value()});
      } catch (py::error_already_set&) {
      }
    }
    return false;
  }
}

// The steps of a run until its result is loaded: a failure marks the
// component FAILED and goes on to the caller.
template <class F>
py::object until_loaded(py::handle self, F&& steps) {
  try {
    return steps();
  } catch (py::error_already_set& e) {
    mark_failed(self, rt::exception_of(e));
    throw;
  }
}

// The worker's traceback of an exception a process pool hands over: the pool
// sends it as text, the exception's cause (multiprocessing's RemoteTraceback,
// the exception itself has none). Like the body of local error lines, without
// the formatter's heading and the exception's own closing line(s). None for an
// exception that has a traceback here or no such cause.
py::object worker_traceback(py::handle exc) {
  if (!rt::getattr(exc, "__traceback__", py::none()).is_none()) return py::none();
  py::object cause = rt::getattr(exc, "__cause__", py::none());
  py::object pool = rt::import("multiprocessing.pool");
  if (cause.is_none() || !rt::isinstance(cause, rt::getattr(pool, "RemoteTraceback"))) return py::none();
  py::object text = rt::getattr(cause, "tb", py::none());
  if (!PyUnicode_Check(text.ptr())) return py::none();
  text = rt::call_method(rt::call_method(text, "removeprefix", {rt::lit("\n\"\"\"\n")}), "removesuffix",
                         {rt::lit("\"\"\"")});
  text = rt::call_method(text, "removeprefix", {rt::lit("Traceback (most recent call last):\n")});
  py::object closing =
      rt::call_method(rt::lit(""), "join", {rt::call_method(rt::global("traceback"), "format_exception_only", {exc})});
  return rt::call_method(text, "removesuffix", {closing});
}

// The pool's error callback of one submission: the submitted call raised (in
// the worker, in the runner, or in the pool's transport).
py::object pool_error_callback(py::handle self) {
  return rt::function(
      rt::this_module(), "handle_error",
      [](py::handle node, py::handle exc) {
        if (!mark_failed(node, exc)) return;
        try {
          py::object body = worker_traceback(exc);
          py::object lines = rt::getattr(node, "_exception_msg");
          if (body.is_none() || !PyList_CheckExact(lines.ptr()) || PyList_GET_SIZE(lines.ptr()) != 4) return;
          py::object reset = py::str("\033[0m");
          rt::set_item(lines, py::int_(2), rt::add(rt::add(reset, body), reset));
        } catch (py::error_already_set&) {
          // The lines stay as handle_error made them.
        }
      },
      rt::bind(self), rt::P("exc"), rt::returns("None"),
      rt::qualname("TavrinComponentSnippetNode.execute_async.<locals>.handle_error"));
}

py::object submit(py::handle self, py::handle pool, py::handle func, py::handle args, py::handle kwds = py::handle()) {
  if (kwds)
    return rt::call_method(pool, "apply_async", {},
                           {{"func", func},
                            {"args", args},
                            {"kwds", kwds},
                            {"callback", rt::getattr(self, "_execute_async_result")},
                            {"error_callback", pool_error_callback(self)}});
  return rt::call_method(pool, "apply_async", {},
                         {{"func", func},
                          {"args", args},
                          {"callback", rt::getattr(self, "_execute_async_result")},
                          {"error_callback", pool_error_callback(self)}});
}

py::object pool_watch() { return rt::import("tavrin_core.executors.unit_runner.pool_watch"); }

// A multiprocessing pool reports neither a worker that ended during a run nor
// a run that its terminate() dropped: the run's handle would never become
// ready, and the component would read RUNNING for good. So the run is watched
// from here until it is answered; a lost run ends FAILED through its handle's
// error callback, and `get()` raises the error that says what was lost. The
// run is submitted already: a failure to watch it is logged, not raised.
py::object watched(py::handle self, py::handle pool, py::object handle, py::handle path) {
  try {
    rt::call_method(pool_watch(), "watch", {pool, handle, path, rt::getattr(self, "_name")});
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    try {
      rt::call_method(logger(), "warning",
                      {rt::lit("Component %r: its pool run is not watched, so a lost worker goes unnoticed: %r"),
                       rt::getattr(self, "_id"), e.value()});
    } catch (py::error_already_set&) {
    }
  }
  return handle;
}

// The relay of this process on `port` and the key its runs sign with: handed
// to the run beside the port, through the pool. When no relay of this
// process relays on that port (closed, never started, another process's),
// the run's output would go nowhere: the run gets no port (so it neither
// connects nor waits for a subscription), and the user is told once per
// component. Answers the key, or None with `port` set to 0.
py::object relay_key_for(py::handle self, py::object& port) {
  if (!rt::holds(port, Py_GT, py::int_(0))) return py::none();
  py::object relay = rt::import("tavrin_core.ipython.view_relay");
  py::object key = rt::call_method(relay, "_running_relay_key", {port});
  if (!key.is_none()) return key;
  py::object told = rt::getattr(self, "_unrelayed_told", py::none());
  if (!rt::truthy(told)) {
    rt::setattr(self, "_unrelayed_told", Py_True);
    rt::call_method(logger(), "warning",
                    {rt::lit("Component %r (%s): no display relay of this kernel runs on port %s, so what its pool "
                             "runs print or display is not shown in the notebook."),
                     rt::getattr(self, "_name"), rt::getattr(self, "_id"), port});
  }
  port = py::int_(0);
  return py::none();
}

// The exception the shell last reported (sys.last_value), or None.
py::object last_reported() { return rt::getattr(rt::global("sys"), "last_value", py::none()); }

// Whether a failed run's lines end with a KeyboardInterrupt: the last line of
// a traceback names the exception ("KeyboardInterrupt: ..."), colours aside.
bool lines_say_interrupted(py::handle lines) {
  if (!PyList_CheckExact(lines.ptr()) || PyList_GET_SIZE(lines.ptr()) == 0) return false;
  py::object last = rt::item(lines, py::int_(-1));
  if (!PyUnicode_Check(last.ptr())) return false;
  py::object plain =
      rt::call_method(rt::call(rt::getattr(rt::global("re"), "compile"), {rt::lit(R"(\x1b\[[0-9;]*[A-Za-z])")}), "sub",
                      {rt::lit(""), last});
  py::object tail = rt::call_method(rt::call_method(plain, "strip"), "rsplit", {rt::lit("\n"), py::int_(1)});
  py::object line = rt::item(tail, py::int_(-1));
  return rt::truthy(rt::call(rt::getattr(rt::global("re"), "match"), {rt::lit("KeyboardInterrupt(:|$)"), line}));
}

// The interrupt that stopped a run in the shell, or an empty object: the run
// failed, and the shell reported a KeyboardInterrupt during it (one other than
// `before`, what it had reported last before the run), or the run's lines end
// with one. The interrupt itself is answered when the shell kept it.
py::object run_interrupt(py::handle response, py::handle before) {
  py::object result = rt::getattr(response, "result", py::none());
  if (result.is_none()) return py::object();
  py::object lines = rt::getattr(result, "exception_msg", py::none());
  if (lines.is_none()) return py::object();
  py::object reported = last_reported();
  if (!reported.is(before) && rt::isinstance(reported, PyExc_KeyboardInterrupt)) return reported;
  if (lines_say_interrupted(lines)) return rt::call(PyExc_KeyboardInterrupt);
  return py::object();
}

}  // namespace

// ---- synchronous run ------------------------------------------------------------

py::object execute(py::handle self, py::handle module_statements, py::handle non_module_inputs, py::handle parameters,
                   py::handle send_to_front, py::handle verbose) {
  Run run = start_run(self, module_statements, non_module_inputs, parameters);
  py::object interrupt;
  bool loaded = rt::truthy(until_loaded(self, [&]() -> py::object {
    py::object request = build_request(self, run);
    py::object response;
    if (!rt::getattr(self, "remote_config").is_none()) {
      py::object runner = remote_runner(self);
      py::object failure = ping_failure(runner);
      if (!failure.is_none()) {
        // The lines say why the worker cannot be used, not what the caller
        // may be handling at the moment.
        handle_error_for(self, failure);
        return py::bool_(false);
      }
      py::object answer = rt::call_method(runner, "execute", {},
                                          {{"request", dumps(request)},
                                           {"send_to_front", Py_False},
                                           {"verbose", Py_False},
                                           {"metadata", run_metadata(self)}});
      response = loads(rt::expect(answer, rt::Type::Bytes));
    } else {
      py::object before = last_reported();
      response = rt::call(rt::global("execute_in_shell"), {},
                          {{"ipython_shell", rt::getattr(self, "_ipython_shell")},
                           {"request", request},
                           {"send_to_front", send_to_front},
                           {"verbose", verbose},
                           {"metadata", run_metadata(self)}});
      interrupt = run_interrupt(response, before);
    }
    rt::call_method(self, "load_memory_cache", {}, {{"cache", rt::getattr(response, "result")}});
    return py::bool_(true);
  }));
  if (!loaded) return py::none();

  rt::call_method(self, "clear_diskcache");
  if (can_publish(self)) send_execute_input(self);
  if (rt::eq(rt::getattr(self, "status"), node_state("FAILED"))) {
    // A run the stop button ended (the shell absorbed the interrupt into a
    // failed run) stops the notebook too: the component records the
    // interrupt, and the interrupt goes on out of the cell, so that the cell
    // ends in an error and the cells queued after it do not run.
    if (interrupt) handle_error_for(self, interrupt);
    if (rt::truthy(send_to_front)) {
      // A remote run's output comes back with its result: what it wrote
      // before its error is shown above the error, as in a plain cell.
      if (!rt::getattr(self, "remote_config").is_none()) rt::call_method(self, "show_captured");
      rt::call_method(self, "show_exception_msg");
    }
    if (interrupt) {
      PyErr_SetObject(PyExc_KeyboardInterrupt, interrupt.ptr());
      rt::rethrow();
    }
    return py::none();
  }
  if (rt::truthy(send_to_front)) {
    if (!rt::getattr(self, "remote_config").is_none()) rt::call_method(self, "show_captured");
    if (rt::truthy(rt::call(rt::global("is_io_redirected")))) rt::call_method(self, "show_last_output");
  }
  push_outputs(self);
  return rt::getattr(self, "last_output");
}

// ---- pooled and remote runs -------------------------------------------------------

py::object execute_async(py::handle self, py::handle process_pool, py::handle iopub_port, py::handle module_statements,
                         py::handle non_module_inputs, py::handle parameters, py::handle send_to_front) {
  Run run = start_run(self, module_statements, non_module_inputs, parameters);
  return until_loaded(self, [&]() -> py::object {
    py::object request = dumps(build_request(self, run));
    if (!rt::getattr(self, "remote_config").is_none()) {
      py::object runner = remote_runner(self);
      py::object failure = ping_failure(runner);
      if (!failure.is_none()) {
        PyErr_SetObject(PyExc_RuntimeError, failure.ptr());
        rt::rethrow();
      }
      py::tuple args = py::make_tuple(request, py::bool_(false), py::bool_(false), run_metadata(self));
      rt::setattr(self, "_relay_port", py::none());
      return watched(self, process_pool, submit(self, process_pool, rt::getattr(runner, "execute"), args), py::none());
    }
    py::object port = py::reinterpret_borrow<py::object>(iopub_port);
    py::object key = relay_key_for(self, port);
    py::tuple args = py::make_tuple(port, request, send_to_front, py::bool_(false), run_metadata(self));
    rt::setattr(self, "_relay_port", key.is_none() ? py::none() : port);
    py::object path = rt::call_method(pool_watch(), "run_path", {process_pool});
    py::dict kwds;
    if (!key.is_none()) rt::set_item(kwds, rt::lit("relay_key"), key);
    if (!path.is_none()) rt::set_item(kwds, rt::lit("run_watch"), path);
    if (kwds.size() == 0)
      return watched(self, process_pool, submit(self, process_pool, rt::global("execute_in_process"), args), path);
    return watched(self, process_pool, submit(self, process_pool, rt::global("execute_in_process"), args, kwds), path);
  });
}

namespace {

// A pooled run's output reaches the notebook through the display relay, its
// result through the pool: before the component reports itself done, the
// relay of this process on the run's port must have republished everything
// the run published (the worker's end-of-run marker, drawn from the
// response). The wait is bounded and ends at once without such a relay; a
// failure here costs the run nothing but the order of its messages.
void await_relayed_output(py::handle self, py::handle response) {
  try {
    py::object port = rt::getattr(self, "_relay_port", py::none());
    if (!PyLong_CheckExact(port.ptr()) || !rt::holds(port, Py_GT, py::int_(0))) return;
    rt::setattr(self, "_relay_port", py::none());
    py::object relay = rt::import("tavrin_core.ipython.view_relay");
    py::object token = rt::call_method(relay, "_run_end_token", {response, rt::getattr(self, "id")});
    rt::call_method(relay, "_await_run_end", {port, token});
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

// The warnings of a pooled run that dropped what cannot travel (its last
// output, objects such as a lock or a generator): the worker adds them last
// to what the run wrote, after its output was relayed, so the notebook would
// show nothing of them. Shown here, tagged with the component, when the run's
// output is shown (relayed); the remote path shows them with the rest.
void show_dropped(py::handle self, py::handle loaded) {
  if (rt::ne(rt::getattr(loaded, "status"),
             rt::getattr(rt::getattr(rt::import("http"), "HTTPStatus"), "PARTIAL_CONTENT")))
    return;
  py::object message = rt::getattr(loaded, "message");
  py::object captured = rt::getattr(rt::getattr(loaded, "result"), "captured");
  if (!PyList_Check(captured.ptr())) return;
  Py_ssize_t n = PyList_GET_SIZE(captured.ptr());
  for (Py_ssize_t i = std::max<Py_ssize_t>(0, n - 2); i < n; ++i) {
    py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(captured.ptr(), i));
    py::object text = rt::getattr(item, "text", py::none());
    if (!PyUnicode_Check(text.ptr())) continue;
    if (rt::eq(text, message) || rt::truthy(rt::call_method(text, "startswith", {rt::lit(kLastOutputDropped)})))
      show_stderr(self, text);
  }
}

}  // namespace

py::object execute_async_result(py::handle self, py::handle response) {
  bool relayed = !rt::getattr(self, "_relay_port", py::none()).is_none();
  await_relayed_output(self, response);
  try {
    py::object loaded = loads(response);
    rt::call_method(self, "load_memory_cache", {}, {{"cache", rt::getattr(loaded, "result")}});
    rt::call_method(self, "clear_diskcache");
    if (relayed && can_publish(self)) show_dropped(self, loaded);
    if (can_publish(self)) send_execute_input(self);
    return rt::getattr(self, "last_output");
  } catch (py::error_already_set& e) {
    mark_failed(self, rt::exception_of(e));
    return py::none();
  }
}

// ---- showing a run's result ----------------------------------------------------------

// A value that displays itself (_ipython_display_, as a plotly figure does)
// shows that display while it is formatted, and the formatter then returns
// nothing for it. Its display carries the component's identifier, as the
// run's own displays do, and no empty execute_result follows it: a cell's
// display hook sends none either.
void show_last_output(py::handle self) {
  if (rt::getattr(self, "last_output").is_none()) return;
  if (can_publish(self)) {
    py::object shell = rt::getattr(self, "_ipython_shell");
    py::object formatter = rt::getattr(shell, "display_formatter");
    py::object tap = rt::call(rt::global("TavrinOutputTap"), {},
                              {{"metadata", component_id_metadata(self)}, {"ipython_shell", shell}});
    rt::call_method(tap, "wrap_methods", {},
                    {{"captured", py::list()}, {"send_to_front", Py_True}, {"verbose", Py_False}});
    py::object formatted =
        rt::finally([&] { return rt::call_method(formatter, "format", {rt::getattr(self, "last_output")}); },
                    [&] { rt::call_method(tap, "unwrap_methods"); });
    auto [data, unused] = rt::unpack<2>(formatted);
    if (!rt::truthy(data)) return;
    py::dict content;
    rt::set_item(content, rt::lit("execution_count"), rt::getattr(shell, "execution_count"));
    rt::set_item(content, rt::lit("data"), data);
    rt::set_item(content, rt::lit("metadata"), component_id_metadata(self));
    publish(self, "execute_result", content);
    return;
  }
  py::object stdout_ = rt::getattr(rt::global("sys"), "stdout");
  rt::call_method(stdout_, "write", {rt::steal(PyObject_Repr(rt::getattr(self, "last_output").ptr()))});
  rt::call_method(stdout_, "flush");
}

void show_captured(py::handle self) {
  if (!rt::truthy(rt::getattr(self, "captured"))) return;
  py::object io =
      rt::call(rt::global("TavrinCapturedIO"), {},
               {{"captured", rt::getattr(self, "captured")}, {"ipython_shell", rt::getattr(self, "_ipython_shell")}});
  rt::call_method(io, "show", {}, {{"component_id", rt::getattr(self, "_id")}});
}

void show_exception_msg(py::handle self) {
  if (!rt::truthy(rt::getattr(self, "exception_msg"))) return;
  // An error message may hold a lone surrogate (a file name, say), which no
  // message can carry: shown with U+FFFD in its place.
  show_stderr(self, rt::utf8_safe(rt::call_method(rt::lit("\n"), "join", {rt::getattr(self, "exception_msg")})));
}

}  // namespace snippet_node
