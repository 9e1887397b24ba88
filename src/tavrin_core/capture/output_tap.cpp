// TavrinOutputTap: records everything one component run writes, logs and
// displays, by replacing (for the whole process) the logger's info/error, the
// write of sys.stdout and sys.stderr and, in a ZeroMQ kernel shell, the display
// publisher's publish/clear_output, and passes the output on by the flags of
// its current capture context.
#include "rt.hpp"

#include <vector>

namespace py = pybind11;
using rt::P;

namespace {

const rt::Module* M;

// Interned attribute names, made once at module start-up (never freed).
struct Names {
  PyObject *metadata, *captured, *send_to_front, *verbose, *is_unwrapped, *has_remaining_context;
  PyObject *_metadata, *_ipython_shell, *_captured_list, *_send_to_front_list, *_verbose_list;
  PyObject *_logger, *_logging_info, *_logging_error, *_stdout_write, *_stderr_write;
  PyObject *_display_publish, *_clear_output, *_wrapped_objects;
  PyObject *info, *error, *write, *publish, *clear_output, *display_pub, *stdout_, *stderr_, *name;
  PyObject *append, *pop, *store_context, *remove_context, *get;
  PyObject *newline, *stderr_text, *stdout_text, *component_name;
  PyObject *type_stream, *type_display, *type_clear, *kw_stream, *kw_display, *kw_clear;
};
Names* N;

PyObject* intern(const char* s) {
  PyObject* o = PyUnicode_InternFromString(s);
  if (!o) rt::rethrow();
  return o;
}

py::object getattr(py::handle obj, PyObject* name) {
  PyObject* v = PyObject_GetAttr(obj.ptr(), name);
  if (!v) rt::rethrow();
  return py::reinterpret_steal<py::object>(v);
}

void setattr(py::handle obj, PyObject* name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) rt::rethrow();
}

py::object call0(py::handle fn) {
  PyObject* r = PyObject_CallNoArgs(fn.ptr());
  if (!r) rt::rethrow();
  return py::reinterpret_steal<py::object>(r);
}

py::object call1(py::handle fn, py::handle arg) {
  PyObject* r = PyObject_CallOneArg(fn.ptr(), arg.ptr());
  if (!r) rt::rethrow();
  return py::reinterpret_steal<py::object>(r);
}

// Echo lines write through the saved streams. Text that reaches a stream
// replacement while an echo is being written on the same thread is not echoed
// again: with taps nested while verbose, the inner tap's echo passes through
// the outer tap's stream replacement and would otherwise be echoed back and
// forth between the two.
thread_local int echo_depth = 0;

struct EchoScope {
  EchoScope() { ++echo_depth; }
  ~EchoScope() { --echo_depth; }
  EchoScope(const EchoScope&) = delete;
  EchoScope& operator=(const EchoScope&) = delete;
};

bool is_newline(py::handle string) {
  return PyUnicode_Compare(string.ptr(), N->newline) == 0;
}

// Writes each line of `string` as "[TavrinComponentName=<name>] <line>\n" to
// the tap's saved stdout (or stderr) write; a lone line break writes nothing.
void echo(py::handle tap, py::handle string, bool to_stderr) {
  if (is_newline(string)) return;
  py::object metadata = getattr(tap, N->metadata);
  py::object name = py::none();
  if (!metadata.is_none()) {
    PyObject* v = PyObject_CallMethodObjArgs(metadata.ptr(), N->get, N->component_name, Py_None, nullptr);
    if (!v) rt::rethrow();
    name = rt::expect(py::reinterpret_steal<py::object>(v), rt::Type::Str);
  }
  PyObject* pieces_raw = PyUnicode_Split(string.ptr(), N->newline, -1);
  if (!pieces_raw) rt::rethrow();
  py::object pieces = py::reinterpret_steal<py::object>(pieces_raw);
  py::object write = getattr(tap, to_stderr ? N->_stderr_write : N->_stdout_write);
  EchoScope scope;
  Py_ssize_t n = PyList_GET_SIZE(pieces.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* line = PyUnicode_FromFormat("[TavrinComponentName=%S] %U\n", name.ptr(),
                                          PyList_GET_ITEM(pieces.ptr(), i));
    if (!line) rt::rethrow();
    call1(write, py::reinterpret_steal<py::object>(line));
  }
}

// "stderr" for a text-stream wrapper or kernel stream whose name mentions
// stderr, "stdout" for every other object.
PyObject* stream_name(py::handle stream) {
  int named = PyObject_IsInstance(stream.ptr(), M->g("TextIOWrapper").ptr());
  if (named < 0) rt::rethrow();
  if (!named) {
    named = PyObject_IsInstance(stream.ptr(), M->g("OutStream").ptr());
    if (named < 0) rt::rethrow();
  }
  if (named) {
    py::object name = getattr(stream, N->name);
    int has = PySequence_Contains(name.ptr(), N->stderr_text);
    if (has < 0) rt::rethrow();
    if (has) return N->stderr_text;
  }
  return N->stdout_text;
}

// TavrinCapturedModel(**fields), the class looked up at call time; `kwnames`
// names the values in order.
py::object make_item(py::handle kwnames, std::initializer_list<py::handle> values) {
  PyObject* args[6];
  size_t n = 0;
  for (py::handle v : values) args[n++] = v.ptr();
  PyObject* r = PyObject_Vectorcall(M->g("TavrinCapturedModel").ptr(), args, 0, kwnames.ptr());
  if (!r) rt::rethrow();
  return py::reinterpret_steal<py::object>(r);
}

void record(py::handle tap, py::handle item) {
  py::object captured = getattr(tap, N->captured);
  PyObject* r = PyObject_CallMethodOneArg(captured.ptr(), N->append, item.ptr());
  if (!r) rt::rethrow();
  Py_DECREF(r);
}

// ---- the five replacements (closures over one tap) -------------------------

py::object make_logging(py::object tap, bool to_stderr) {
  const char* name = to_stderr ? "_logging_error" : "_logging_info";
  return rt::function(
      *M,
      {.name = name,
       .params = {P("stream").ann("OutStream"), P("string").str().ann("str")},
       .ret = "None",
       .qualname = std::string("TavrinOutputTap.wrap_methods.<locals>.") + name},
      [tap, to_stderr](rt::Args& a) -> py::object {
        echo(tap, a[1], to_stderr);
        return py::none();
      });
}

py::object make_stream_write(py::object tap) {
  return rt::function(
      *M,
      {.name = "_stream_write",
       .params = {P("stream").ann("Union[TextIOWrapper, OutStream, LoggingProxy]"), P("string").str().ann("str")},
       .ret = "int",
       .qualname = "TavrinOutputTap.wrap_methods.<locals>._stream_write"},
      [tap](rt::Args& a) -> py::object {
        py::handle stream = a[0], string = a[1];
        // The echo is the tap's own: the logger's info may belong to a tap
        // wrapped inside this one by now.
        if (echo_depth == 0 && rt::truthy(getattr(tap, N->verbose)) && !is_newline(string))
          echo(tap, string, false);
        PyObject* name = stream_name(stream);
        py::object item = make_item(N->kw_stream, {N->type_stream, name, string});
        record(tap, item);
        if (rt::truthy(getattr(tap, N->send_to_front))) {
          py::object publish = getattr(tap, N->_display_publish);
          if (!publish.is_none()) {
            py::dict data;
            data[py::str("application/vnd.jupyter.") + py::handle(name)] = string;
            // A copy: the publisher may merge into the mapping it is given (an
            // outer tap's replacement does), which must not change this run's
            // own metadata.
            py::object metadata = getattr(tap, N->metadata);
            if (!metadata.is_none()) {
              PyObject* copy = PyDict_Copy(metadata.ptr());
              if (!copy) rt::rethrow();
              metadata = py::reinterpret_steal<py::object>(copy);
            }
            publish(py::arg("data") = data, py::arg("metadata") = metadata, py::arg("transient") = py::dict(),
                    py::arg("update") = false);
          }
          bool err = PyUnicode_Compare(name, N->stderr_text) == 0;
          call1(getattr(tap, err ? N->_stderr_write : N->_stdout_write), string);
        }
        return py::reinterpret_steal<py::object>(PyLong_FromSsize_t(PyUnicode_GET_LENGTH(string.ptr())));
      });
}

py::object make_display_publish(py::object tap) {
  return rt::function(
      *M,
      {.name = "_display_publish",
       .params = {P("publisher").ann("ZMQDisplayPublisher"), P("data").dict().ann("Dict[str, Any]"),
                  P("metadata").dict().none().ann("Optional[Dict[str, Any]]"),
                  P("transient").dict().none().ann("Optional[Dict[str, Any]]"),
                  P("update").def(py::bool_(false)).ann("bool")},
       .ret = "None",
       .qualname = "TavrinOutputTap.wrap_methods.<locals>._display_publish"},
      [tap](rt::Args& a) -> py::object {
        py::handle data = a[1], transient = a[3], update = a[4];
        py::object metadata = py::reinterpret_borrow<py::object>(a[2]);
        py::object run_metadata = getattr(tap, N->metadata);
        if (!run_metadata.is_none()) {
          if (metadata.is_none()) {
            PyObject* copy = PyDict_Copy(run_metadata.ptr());
            if (!copy) rt::rethrow();
            metadata = py::reinterpret_steal<py::object>(copy);
          } else if (PyDict_Update(metadata.ptr(), run_metadata.ptr()) < 0) {
            rt::rethrow();
          }
        }
        py::object item = make_item(N->kw_display, {N->type_display, data, metadata, transient, update});
        record(tap, item);
        if (rt::truthy(getattr(tap, N->send_to_front))) {
          py::object publish = getattr(tap, N->_display_publish);
          if (!publish.is_none()) publish(data, metadata, transient, update);
        }
        return py::none();
      });
}

py::object make_clear_output(py::object tap) {
  return rt::function(
      *M,
      {.name = "_clear_output",
       .params = {P("publisher").ann("ZMQDisplayPublisher"), P("wait").def(py::bool_(false)).ann("bool")},
       .ret = "None",
       .qualname = "TavrinOutputTap.wrap_methods.<locals>._clear_output"},
      [tap](rt::Args& a) -> py::object {
        py::handle wait = a[1];
        record(tap, make_item(N->kw_clear, {N->type_clear, wait}));
        if (rt::truthy(getattr(tap, N->send_to_front))) {
          py::object clear = getattr(tap, N->_clear_output);
          if (!clear.is_none()) clear(py::arg("wait") = wait);
        }
        return py::none();
      });
}

// ---- installing and restoring ------------------------------------------------

// One attribute set by an installation, and how to undo it: put `previous`
// back, or, when the attribute was not the object's own before (the method
// came from its class), drop the instance entry again.
struct Patch {
  py::object obj;
  PyObject* name;
  py::object previous;  // empty: the object had no such attribute
  py::object own_dict;  // set: remove `name` from this instance dict to undo
};

// The object's instance dict, or an empty object when it has none.
py::object instance_dict(py::handle obj) {
  PyObject* d = PyObject_GenericGetDict(obj.ptr(), nullptr);
  if (!d) {
    PyErr_Clear();
    return py::object();
  }
  return py::reinterpret_steal<py::object>(d);
}

void install(std::vector<Patch>& done, py::handle obj, PyObject* name, py::handle fn) {
  py::object previous;
  PyObject* v = PyObject_GetAttr(obj.ptr(), name);
  if (v) {
    previous = py::reinterpret_steal<py::object>(v);
  } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
  } else {
    rt::rethrow();
  }
  py::object dict = instance_dict(obj);
  bool was_own = false;
  if (dict) {
    int has = PyDict_Contains(dict.ptr(), name);
    if (has < 0) rt::rethrow();
    was_own = has == 1;
  }
  py::object bound = M->g("MethodType")(fn, obj);
  setattr(obj, name, bound);
  py::object own_dict;
  if (dict && !was_own && PyDict_GetItemWithError(dict.ptr(), name) == bound.ptr()) own_dict = dict;
  PyErr_Clear();  // a failed look-up only means the undo assigns `previous` back
  done.push_back({py::reinterpret_borrow<py::object>(obj), name, std::move(previous), std::move(own_dict)});
}

// Undoes what a failed installation had already set, newest first. The error
// that made the installation fail is the one the caller sees; a failure while
// undoing is reported as unraisable.
void roll_back(std::vector<Patch>& done) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    int r;
    if (it->own_dict) r = PyDict_DelItem(it->own_dict.ptr(), it->name);
    else if (it->previous) r = PyObject_SetAttr(it->obj.ptr(), it->name, it->previous.ptr());
    else r = PyObject_DelAttr(it->obj.ptr(), it->name);
    if (r < 0) PyErr_WriteUnraisable(it->obj.ptr());
  }
  done.clear();
  PyErr_Restore(type, value, tb);
}

bool is_zmq_shell(py::handle tap) {
  return rt::truthy(M->g("is_zmq_ipython_shell")(py::arg("ipython_shell") = getattr(tap, N->_ipython_shell)));
}

// ---- class body ------------------------------------------------------------------

py::object init(rt::Args& a) {
  py::handle self = a[0], metadata = a[1], shell = a[2];
  setattr(self, N->_metadata, metadata);
  setattr(self, N->_ipython_shell, shell);
  setattr(self, N->_captured_list, py::list());
  setattr(self, N->_send_to_front_list, py::list());
  setattr(self, N->_verbose_list, py::list());
  py::object logger = M->g("logging").attr("getLogger")(
      py::arg("name") = M->g("__name__") + py::str(".TavrinOutputTap"));
  setattr(self, N->_logger, logger);
  setattr(self, N->_logging_info, getattr(logger, N->info));
  setattr(self, N->_logging_error, getattr(logger, N->error));
  py::object sys = M->g("sys");
  setattr(self, N->_stdout_write, getattr(getattr(sys, N->stdout_), N->write));
  setattr(self, N->_stderr_write, getattr(getattr(sys, N->stderr_), N->write));
  setattr(self, N->_display_publish, py::none());
  setattr(self, N->_clear_output, py::none());
  // The objects whose methods this tap replaced, while it has them replaced.
  setattr(self, N->_wrapped_objects, py::none());
  if (is_zmq_shell(self)) {
    py::object pub = getattr(getattr(self, N->_ipython_shell), N->display_pub);
    setattr(self, N->_display_publish, getattr(pub, N->publish));
    setattr(self, N->_clear_output, getattr(pub, N->clear_output));
  }
  return py::none();
}

py::object last_of(py::handle self, PyObject* stack) {
  py::object list = getattr(self, stack);
  py::object index = py::int_(-1);
  PyObject* v = PyObject_GetItem(list.ptr(), index.ptr());
  if (!v) rt::rethrow();
  return py::reinterpret_steal<py::object>(v);
}

py::object is_unwrapped(rt::Args& a) {
  py::object current = getattr(getattr(M->g("sys"), N->stdout_), N->write);
  py::object saved = getattr(a.self(), N->_stdout_write);
  PyObject* r = PyObject_RichCompare(current.ptr(), saved.ptr(), Py_EQ);
  if (!r) rt::rethrow();
  return py::reinterpret_steal<py::object>(r);
}

py::object has_remaining_context(rt::Args& a) {
  int r = PyObject_IsTrue(getattr(a.self(), N->_captured_list).ptr());
  if (r < 0) rt::rethrow();
  return py::bool_(r == 1);
}

py::object store_context(rt::Args& a) {
  py::handle self = a[0];
  PyObject* stacks[] = {N->_captured_list, N->_send_to_front_list, N->_verbose_list};
  for (int i = 0; i < 3; ++i) {
    PyObject* r = PyObject_CallMethodOneArg(getattr(self, stacks[i]).ptr(), N->append, a[1 + i].ptr());
    if (!r) rt::rethrow();
    Py_DECREF(r);
  }
  return py::none();
}

py::object remove_context(rt::Args& a) {
  py::handle self = a[0];
  for (PyObject* stack : {N->_captured_list, N->_send_to_front_list, N->_verbose_list}) {
    PyObject* r = PyObject_CallMethodNoArgs(getattr(self, stack).ptr(), N->pop);
    if (!r) rt::rethrow();
    Py_DECREF(r);
  }
  return py::none();
}

py::object wrap_methods(rt::Args& a) {
  py::object tap = py::reinterpret_borrow<py::object>(a[0]);
  py::handle captured = a[1], send_to_front = a[2], verbose = a[3];
  py::object logging_info = make_logging(tap, false);
  py::object logging_error = make_logging(tap, true);
  py::object stream_write = make_stream_write(tap);
  py::object display_publish = make_display_publish(tap);
  py::object clear_output = make_clear_output(tap);

  // A call that fails part-way puts back what it had installed and pushes no
  // context, so the process's output methods are never left half-replaced.
  std::vector<Patch> done;
  try {
    if (rt::truthy(getattr(tap, N->is_unwrapped))) {
      py::object logger = getattr(tap, N->_logger);
      install(done, logger, N->info, logging_info);
      install(done, logger, N->error, logging_error);
      py::object sys = M->g("sys");
      py::object out = getattr(sys, N->stdout_);
      install(done, out, N->write, stream_write);
      py::object err = getattr(sys, N->stderr_);
      install(done, err, N->write, stream_write);
      py::object pub = py::none();
      if (is_zmq_shell(tap)) {
        pub = getattr(getattr(tap, N->_ipython_shell), N->display_pub);
        install(done, pub, N->publish, display_publish);
        install(done, pub, N->clear_output, clear_output);
      }
      // Remembered so that unwrapping restores these very objects, even when
      // sys.stdout or sys.stderr has been rebound in the meantime.
      setattr(tap, N->_wrapped_objects, py::make_tuple(logger, out, err, pub));
    }
    getattr(tap, N->store_context)(py::arg("captured") = captured, py::arg("send_to_front") = send_to_front,
                                   py::arg("verbose") = verbose);
  } catch (...) {
    if (!done.empty()) {
      roll_back(done);
      PyObject *type, *value, *tb;
      PyErr_Fetch(&type, &value, &tb);
      if (PyObject_SetAttr(tap.ptr(), N->_wrapped_objects, Py_None) < 0) PyErr_WriteUnraisable(tap.ptr());
      PyErr_Restore(type, value, tb);
    }
    throw;
  }
  return py::none();
}

void restore(py::handle obj, PyObject* name, py::handle tap, PyObject* saved) {
  setattr(obj, name, getattr(tap, saved));
}

py::object unwrap_methods(rt::Args& a) {
  py::object tap = py::reinterpret_borrow<py::object>(a[0]);
  call0(getattr(tap, N->remove_context));
  if (rt::truthy(getattr(tap, N->has_remaining_context))) return py::none();

  py::object wrapped = getattr(tap, N->_wrapped_objects);
  if (!wrapped.is_none()) {
    // Restore on the objects this tap patched, not on whatever sys.stdout and
    // sys.stderr name now.
    py::tuple objs = py::reinterpret_borrow<py::tuple>(wrapped);
    py::object logger = objs[0], out = objs[1], err = objs[2], pub = objs[3];
    restore(logger, N->info, tap, N->_logging_info);
    restore(logger, N->error, tap, N->_logging_error);
    restore(out, N->write, tap, N->_stdout_write);
    restore(err, N->write, tap, N->_stderr_write);
    if (!pub.is_none()) {
      restore(pub, N->publish, tap, N->_display_publish);
      restore(pub, N->clear_output, tap, N->_clear_output);
    }
    setattr(tap, N->_wrapped_objects, py::none());
    return py::none();
  }

  // This tap installed nothing (it found other methods in force when it was
  // wrapped): it puts its saved methods back where the streams are now.
  py::object logger = getattr(tap, N->_logger);
  restore(logger, N->info, tap, N->_logging_info);
  restore(logger, N->error, tap, N->_logging_error);
  py::object sys = M->g("sys");
  restore(getattr(sys, N->stdout_), N->write, tap, N->_stdout_write);
  restore(getattr(sys, N->stderr_), N->write, tap, N->_stderr_write);
  if (is_zmq_shell(tap)) {
    py::object pub = getattr(getattr(tap, N->_ipython_shell), N->display_pub);
    restore(pub, N->publish, tap, N->_display_publish);
    restore(pub, N->clear_output, tap, N->_clear_output);
  }
  return py::none();
}

const char* const kDoc =
    "Wrapper manager for display-pub Session's send method.\n"
    "\n"
    "While wrapped, the following methods are replaced for the whole process:\n"
    "    - sys.stdout.write()\n"
    "    - sys.stderr.write()\n"
    "    - shell.display_pub.publish()\n"
    "    - shell.display_pub.clear_output()\n"
    "(and the info/error methods of the tap's own logger).\n"
    "\n"
    "Output travels through two chains:\n"
    "    text:    print() -> sys.stdout.write() -> the stream's own send\n"
    "    display: display() -> shell.display_pub.publish() -> the publisher's own send\n"
    "\n"
    "On Windows, sys.stdout is sometimes a colorama StreamWrapper instead of\n"
    "ipykernel's OutStream.\n";

}  // namespace

PYBIND11_MODULE(output_tap, m) {
  M = new rt::Module(m);
  const rt::Module& mod = *M;
  N = new Names{
      intern("metadata"), intern("captured"), intern("send_to_front"), intern("verbose"),
      intern("is_unwrapped"), intern("has_remaining_context"),
      intern("_metadata"), intern("_ipython_shell"), intern("_captured_list"),
      intern("_send_to_front_list"), intern("_verbose_list"),
      intern("_logger"), intern("_logging_info"), intern("_logging_error"),
      intern("_stdout_write"), intern("_stderr_write"),
      intern("_display_publish"), intern("_clear_output"), intern("_wrapped_objects"),
      intern("info"), intern("error"), intern("write"), intern("publish"), intern("clear_output"),
      intern("display_pub"), intern("stdout"), intern("stderr"), intern("name"),
      intern("append"), intern("pop"), intern("store_context"), intern("remove_context"), intern("get"),
      intern("\n"), intern("stderr"), intern("stdout"), intern("component_name"),
      intern("stream"), intern("display_data"), intern("clear_output"),
      py::make_tuple("type", "name", "text").release().ptr(),
      py::make_tuple("type", "data", "metadata", "transient", "update").release().ptr(),
      py::make_tuple("type", "wait").release().ptr(),
  };

  mod.import("logging");
  mod.import("sys");
  mod.import_from("io", {"TextIOWrapper"});
  mod.import_from("types", {"MethodType"});
  mod.import_from("typing", {"Any", "Dict", "List", "Optional", "Union"});
  mod.import_from("IPython.core.interactiveshell", {"InteractiveShell"});
  mod.import_from("ipykernel.iostream", {"OutStream"});
  mod.import_from("ipykernel.zmqshell", {"ZMQDisplayPublisher"});
  mod.import_from("celery.utils.log", {"LoggingProxy"});
  mod.import_from("tavrin_core.ipython", {"is_zmq_ipython_shell"});
  mod.import_from("tavrin_core.misc.models", {"TavrinCapturedModel"});

  auto self = [] { return P("self"); };
  rt::Class(mod, "TavrinOutputTap", py::tuple())
      .doc(kDoc)
      .method({.name = "__init__",
               .params = {self(), P("metadata").dict().none().ann("Optional[Dict[str, str]]"),
                          P("ipython_shell").none().ann("Optional[InteractiveShell]")},
               .ret = "None"},
              init)
      .property({.name = "metadata", .params = {self()}, .ret = "Optional[Dict[str, str]]"},
                [](rt::Args& a) { return rt::expect(getattr(a.self(), N->_metadata), rt::Type::Dict); })
      .property({.name = "captured", .params = {self()}, .ret = "List[TavrinCapturedModel]"},
                [](rt::Args& a) { return rt::expect(last_of(a.self(), N->_captured_list), rt::Type::List); })
      .property({.name = "send_to_front", .params = {self()}, .ret = "bool"},
                [](rt::Args& a) { return last_of(a.self(), N->_send_to_front_list); })
      .property({.name = "verbose", .params = {self()}, .ret = "bool"},
                [](rt::Args& a) { return last_of(a.self(), N->_verbose_list); })
      .property({.name = "logger", .params = {self()}, .ret = "logging.Logger"},
                [](rt::Args& a) { return getattr(a.self(), N->_logger); })
      .property({.name = "is_unwrapped", .params = {self()}, .ret = "bool"}, is_unwrapped)
      .property({.name = "has_remaining_context", .params = {self()}, .ret = "bool"}, has_remaining_context)
      .method({.name = "store_context",
               .params = {self(), P("captured").list().ann("List[TavrinCapturedModel]"),
                          P("send_to_front").def(py::bool_(true)).ann("bool"),
                          P("verbose").def(py::bool_(false)).ann("bool")},
               .ret = "None"},
              store_context)
      .method({.name = "remove_context", .params = {self()}, .ret = "None"}, remove_context)
      .method({.name = "wrap_methods",
               .params = {self(), P("captured").list().ann("List[TavrinCapturedModel]"),
                          P("send_to_front").def(py::bool_(true)).ann("bool"),
                          P("verbose").def(py::bool_(true)).ann("bool")},
               .ret = "None"},
              wrap_methods)
      .method({.name = "unwrap_methods", .params = {self()}, .ret = "None"}, unwrap_methods)
      .build();
}
