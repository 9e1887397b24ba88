// TavrinOutputTap: records everything one component run writes, logs and
// displays, by replacing (for the whole process) the logger's info/error, the
// write of sys.stdout and sys.stderr and, in a ZeroMQ kernel shell, the display
// publisher's publish/clear_output, and passes the output on by the flags of
// its current capture context.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "rt.hpp"

namespace py = pybind11;
using rt::P;

namespace {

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

// Writes each line of `string` as "[TavrinComponentName=<name>] <line>\n" to
// the tap's saved stdout (or stderr) write; a lone line break writes nothing.
void echo(py::handle tap, py::handle string, bool to_stderr) {
  if (rt::same_or_equal(string, rt::lit("\n"))) return;
  py::object metadata = rt::getattr(tap, "metadata");
  py::object name = py::none();
  if (!metadata.is_none()) name = rt::expect(rt::get(metadata, rt::lit("component_name")), rt::Type::Str);
  py::object lines = rt::call_method(string, "split", {}, {{"sep", rt::lit("\n")}});
  py::object write = rt::getattr(tap, to_stderr ? "_stderr_write" : "_stdout_write");
  EchoScope scope;
  for (py::handle line : lines)
    rt::call(write, {rt::steal(PyUnicode_FromFormat("[TavrinComponentName=%S] %U\n", name.ptr(), line.ptr()))});
}

// Whether `stream` is a kernel stream: tested on its type's bases, without
// the class's abstract-base instance check (this is asked at every write).
bool is_kernel_stream(py::handle stream) {
  py::object cls = rt::global("OutStream");
  return PyType_Check(cls.ptr()) && PyType_IsSubtype(Py_TYPE(stream.ptr()), reinterpret_cast<PyTypeObject*>(cls.ptr()));
}

// Whether a write to `stream` counts as stderr: a text-stream wrapper or
// kernel stream whose name mentions stderr; every other object is stdout. A
// stream opened on a file descriptor is named by that number, which holds no
// text, so it counts as stdout.
bool is_stderr(py::handle stream) {
  if (!rt::isinstance(stream, rt::global("TextIOWrapper")) && !is_kernel_stream(stream)) return false;
  py::object name = rt::getattr(stream, "name");
  return PyUnicode_Check(name.ptr()) && rt::contains(name, rt::lit("stderr"));
}

void append(py::handle list, py::handle item) { rt::call_method(list, "append", {item}); }

// A TavrinCapturedModel (the class looked up at call time) appended to the
// tap's current captured list.
void record(py::handle tap, std::initializer_list<rt::Kw> fields) {
  py::object item = rt::call(rt::global("TavrinCapturedModel"), {}, fields);
  append(rt::getattr(tap, "captured"), item);
}

py::object display_pub(py::handle tap) { return rt::getattr(rt::getattr(tap, "_ipython_shell"), "display_pub"); }

// A process forked from a run (a cell's os.fork(), a fork-based
// multiprocessing pool) has the run's tap too, and forwards what it writes
// through the kernel's display publisher. Its IOPub thread passes what a
// forked child sends on to the parent process, as the kernel's own streams
// do; but the kernel's session refuses to send from any process but the one
// that made it, and logs the whole message instead. The kernel's streams
// tell the session a child's process id before they send (it is the child's
// copy of the session), and so does the tap, when the publisher sends
// through such a thread. `wrapped_in` is the id of the process the
// replacements were made in: there, nothing is to be done.
void adopt_forked_process(py::handle tap, py::handle wrapped_in) {
  if (PyLong_AsLong(wrapped_in.ptr()) == static_cast<long>(getpid())) return;
  PyErr_Clear();
  py::object pub = rt::getattr(rt::getattr(tap, "_ipython_shell"), "display_pub", py::none());
  py::object session = rt::getattr(pub, "session", py::none());
  py::object pid = rt::getattr(session, "pid", py::none());
  if (!PyLong_CheckExact(pid.ptr())) return;
  long current = static_cast<long>(getpid());
  long made_by = PyLong_AsLong(pid.ptr());
  if (made_by == -1 && PyErr_Occurred()) rt::rethrow();
  if (made_by == current) return;
  py::object sock = rt::getattr(pub, "pub_socket", py::none());
  if (!rt::isinstance(sock, rt::global("BackgroundSocket"))) return;
  if (!rt::truthy(rt::getattr(rt::getattr(sock, "io_thread", py::none()), "_pipe_flag", py::none()))) return;
  rt::setattr(session, "pid", py::int_(current));
}

py::object this_process() { return py::int_(static_cast<long>(getpid())); }

bool is_zmq_shell(py::handle tap) {
  return rt::truthy(
      rt::call(rt::global("is_zmq_ipython_shell"), {}, {{"ipython_shell", rt::getattr(tap, "_ipython_shell")}}));
}

// ---- the five replacements (closures over one tap) -------------------------

// The replacements are named as the closures of wrap_methods they stand for.
// Each binds its tap (rt::bind): a stream or publisher that keeps a
// replacement keeps the tap, and the collector sees that.
std::string local_qualname(const char* name) { return std::string("TavrinOutputTap.wrap_methods.<locals>.") + name; }

py::object make_logging(py::handle tap_handle, bool to_stderr) {
  const char* name = to_stderr ? "_logging_error" : "_logging_info";
  auto body = [to_stderr](py::handle tap, py::handle stream, py::handle string) { echo(tap, string, to_stderr); };
  return rt::function(rt::this_module(), name, body, rt::bind(tap_handle), P("stream").ann("OutStream"),
                      P("string").str().ann("str"), rt::returns("None"), rt::qualname(local_qualname(name).c_str()));
}

// {key: value}
py::dict one_entry(py::handle key, py::handle value) {
  py::dict d;
  if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) rt::rethrow();
  return d;
}

// The object's instance dict, or an empty object when it has none.
py::object instance_dict(py::handle obj) {
  PyObject* d = PyObject_GenericGetDict(obj.ptr(), nullptr);
  if (!d) PyErr_Clear();
  return py::reinterpret_steal<py::object>(d);
}

// Calls the saved publish for one piece of stream text without letting the
// kernel's display publisher flush the streams first. A kernel publisher
// flushes stdout and stderr before every display so that text printed before
// a display is shown before it; each flush, from the main thread, waits for a
// round trip through the IOPub thread, which costs most of the time of a
// forwarded write. The text published here is itself the stream text: what
// keeps the order is the flush before the next real display, which is left
// alone. The front end receives the same display message per write; the
// stream text reaches it in the kernel's usual batches. `no_flush` stands in
// for the publisher's `_flush_streams` during the call, unless something
// (an enclosing publication) has already replaced it.
void publish_stream_text(py::handle tap, py::handle publish, py::handle no_flush,
                         std::initializer_list<rt::Kw> kwargs) {
  py::object shell = rt::getattr(tap, "_ipython_shell");
  py::object pub = rt::getattr(shell, "display_pub", py::none());
  py::object own = instance_dict(pub);
  py::handle key = rt::lit("_flush_streams");
  bool patch = own && rt::hasattr(pub, "_flush_streams");
  if (patch) {
    int present = PyDict_Contains(own.ptr(), key.ptr());
    if (present < 0) rt::rethrow();
    patch = present == 0;
  }
  if (!patch) {
    rt::call(publish, {}, kwargs);
    return;
  }
  if (PyDict_SetItem(own.ptr(), key.ptr(), no_flush.ptr()) < 0) rt::rethrow();
  try {
    rt::call(publish, {}, kwargs);
  } catch (...) {
    if (PyDict_DelItem(own.ptr(), key.ptr()) < 0) PyErr_Clear();
    throw;
  }
  if (PyDict_DelItem(own.ptr(), key.ptr()) < 0) rt::rethrow();
}

// A kernel stream whose descriptor is captured (the kernel's capture, or
// the run's own while a run lasts): the descriptor, else -1.
int captured_fd(py::handle stream) {
  if (!is_kernel_stream(stream)) return -1;
  if (!rt::truthy(rt::getattr(stream, "_should_watch", Py_False))) return -1;
  py::object fd = rt::getattr(stream, "_original_stdstream_fd", py::none());
  long value = PyLong_CheckExact(fd.ptr()) ? PyLong_AsLong(fd.ptr()) : -1;
  if (value == -1 && PyErr_Occurred()) rt::rethrow();
  return value == 1 || value == 2 ? static_cast<int>(value) : -1;
}

// Text a process forked from the run writes to a kernel stream: the copy of
// the run's captured list it holds ends with it, and it cannot tell the
// front end what it wrote in its order with the run's other output. Its
// descriptor, which it shares with the run, is read by the run (or, once the
// run is over, by the kernel): the text goes there, and the run takes it in
// as it takes in what the process writes there itself. False when the
// stream's descriptor is not captured.
bool to_shared_descriptor(py::handle stream, py::handle text) {
  int fd = captured_fd(stream);
  if (fd < 0) return false;
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!bytes) rt::rethrow();
  py::gil_scoped_release nogil;
  for (Py_ssize_t done = 0; done < size;) {
    ssize_t n = write(fd, bytes + done, static_cast<size_t>(size - done));
    if (n > 0)
      done += n;
    else if (n < 0 && errno == EINTR)
      continue;
    else
      break;  // nowhere to go: dropped, as by a closed descriptor
  }
  return true;
}

// Whether the stream is closed (a kernel stream: without its publishing
// thread, as its `closed` says, read without calling Python code).
bool is_closed(py::handle stream) {
  if (is_kernel_stream(stream)) return rt::getattr(stream, "pub_thread", py::none()).is_none();
  return rt::truthy(rt::getattr(stream, "closed", Py_False));
}

// What the stream's own class answers a write to the closed stream (its
// error); a kernel stream's as a kernel's stream class answers.
py::object refused(py::handle stream, py::handle string) {
  py::object cls = is_kernel_stream(stream) ? rt::global("OutStream") : py::type::of(stream);
  return rt::call(rt::getattr(cls, "write"), {stream, string});
}

py::object make_stream_write(py::handle tap_handle) {
  py::object no_flush = rt::function(
      rt::this_module(), "_flush_streams", []() {}, rt::returns("None"),
      rt::qualname(local_qualname("_flush_streams").c_str()));
  auto body = [](py::handle tap, py::handle no_flush, py::handle wrapped_in, py::handle stream, py::handle string) {
    // The echo is the tap's own: the logger's info may belong to a tap
    // wrapped inside this one by now.
    // What the run echoes, keeps and passes on is text a message, a record
    // and the front end can carry: a lone surrogate (a file name decoded
    // with surrogateescape, say) would fail the run's own write where a
    // plain cell goes on.
    py::object text = rt::utf8_safe(string);
    // A closed stream refuses the text, as it does outside a run.
    if (is_closed(stream)) return refused(stream, string);
    if (PyLong_AsLong(wrapped_in.ptr()) != static_cast<long>(getpid()) && to_shared_descriptor(stream, text))
      return py::object(py::int_(PyUnicode_GET_LENGTH(string.ptr())));
    if (echo_depth == 0 && rt::truthy(rt::getattr(tap, "verbose"))) echo(tap, text, false);
    bool to_stderr = is_stderr(stream);
    record(tap, {{"type", rt::lit("stream")}, {"name", rt::lit(to_stderr ? "stderr" : "stdout")}, {"text", text}});
    if (rt::truthy(rt::getattr(tap, "send_to_front"))) {
      py::object publish = rt::getattr(tap, "_display_publish");
      if (!publish.is_none()) {
        adopt_forked_process(tap, wrapped_in);
        py::dict data =
            one_entry(rt::lit(to_stderr ? "application/vnd.jupyter.stderr" : "application/vnd.jupyter.stdout"), text);
        // A copy: the publisher may merge into the mapping it is given (an
        // outer tap's replacement does), which must not change the run's own.
        py::object metadata = rt::getattr(tap, "metadata");
        if (!metadata.is_none()) metadata = rt::copy(metadata);
        publish_stream_text(
            tap, publish, no_flush,
            {{"data", data}, {"metadata", metadata}, {"transient", py::dict()}, {"update", py::bool_(false)}});
      }
      rt::call_method(tap, to_stderr ? "_stderr_write" : "_stdout_write", {text});
    }
    return py::object(py::int_(PyUnicode_GET_LENGTH(string.ptr())));
  };
  return rt::function(rt::this_module(), "_stream_write", body, rt::bind(tap_handle, no_flush, this_process()),
                      P("stream").ann("Union[TextIOWrapper, OutStream, LoggingProxy]"), P("string").str().ann("str"),
                      rt::returns("int"), rt::qualname(local_qualname("_stream_write").c_str()));
}

py::object make_display_publish(py::handle tap_handle) {
  auto body = [](py::handle tap, py::handle wrapped_in, py::handle publisher, py::handle data,
                 py::handle given_metadata, py::handle transient, py::handle update) {
    py::object metadata = py::reinterpret_borrow<py::object>(given_metadata);
    py::object run_metadata = rt::getattr(tap, "metadata");
    if (!run_metadata.is_none()) {
      if (metadata.is_none())
        metadata = rt::copy(run_metadata);
      else if (PyDict_Update(metadata.ptr(), run_metadata.ptr()) < 0)
        rt::rethrow();
    }
    record(tap, {{"type", rt::lit("display_data")},
                 {"data", data},
                 {"metadata", metadata},
                 {"transient", transient},
                 {"update", update}});
    if (rt::truthy(rt::getattr(tap, "send_to_front"))) {
      py::object publish = rt::getattr(tap, "_display_publish");
      if (!publish.is_none()) {
        adopt_forked_process(tap, wrapped_in);
        rt::call(publish, {data, metadata, transient, update});
      }
    }
  };
  return rt::function(rt::this_module(), "_display_publish", body, rt::bind(tap_handle, this_process()),
                      P("publisher").ann("ZMQDisplayPublisher"), P("data").dict().ann("Dict[str, Any]"),
                      P("metadata").dict().none().ann("Optional[Dict[str, Any]]"),
                      P("transient").dict().none().ann("Optional[Dict[str, Any]]"),
                      P("update").def(py::bool_(false)).ann("bool"), rt::returns("None"),
                      rt::qualname(local_qualname("_display_publish").c_str()));
}

py::object make_clear_output(py::handle tap_handle) {
  auto body = [](py::handle tap, py::handle wrapped_in, py::handle publisher, py::handle wait) {
    record(tap, {{"type", rt::lit("clear_output")}, {"wait", wait}});
    if (rt::truthy(rt::getattr(tap, "send_to_front"))) {
      py::object clear = rt::getattr(tap, "_clear_output");
      if (!clear.is_none()) {
        adopt_forked_process(tap, wrapped_in);
        rt::call(clear, {}, {{"wait", wait}});
      }
    }
  };
  return rt::function(rt::this_module(), "_clear_output", body, rt::bind(tap_handle, this_process()),
                      P("publisher").ann("ZMQDisplayPublisher"), P("wait").def(py::bool_(false)).ann("bool"),
                      rt::returns("None"), rt::qualname(local_qualname("_clear_output").c_str()));
}

// ---- installing and restoring ------------------------------------------------

// One attribute set by an installation, and how to undo it: put `previous`
// back, or, when the attribute was not the object's own before (the method
// came from its class), drop the instance entry again.
struct Patch {
  py::object obj;
  py::handle name;      // interned
  py::object previous;  // empty: the object had no such attribute
  py::object own_dict;  // set: remove `name` from this instance dict to undo
};

void install(std::vector<Patch>& done, py::handle obj, const char* name, py::handle fn) {
  py::handle key = rt::lit(name);
  py::object previous = rt::getattr(obj, name, py::handle());  // empty when missing
  py::object dict = instance_dict(obj);
  bool was_own = dict && rt::contains(dict, key);
  py::object bound = rt::call(rt::global("MethodType"), {fn, obj});
  rt::setattr(obj, name, bound);
  py::object own_dict;
  if (dict && !was_own && PyDict_GetItemWithError(dict.ptr(), key.ptr()) == bound.ptr()) own_dict = dict;
  PyErr_Clear();  // a failed look-up only means the undo assigns `previous` back
  done.push_back({py::reinterpret_borrow<py::object>(obj), key, std::move(previous), std::move(own_dict)});
}

// Undoes what a failed installation had already set, newest first. The error
// that made the installation fail travels in the exception being handled, so
// it is the one the caller sees; a failure while undoing is reported as
// unraisable.
void roll_back(std::vector<Patch>& done) {
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    int r;
    if (it->own_dict)
      r = PyDict_DelItem(it->own_dict.ptr(), it->name.ptr());
    else if (it->previous)
      r = PyObject_SetAttr(it->obj.ptr(), it->name.ptr(), it->previous.ptr());
    else
      r = PyObject_DelAttr(it->obj.ptr(), it->name.ptr());
    if (r < 0) PyErr_WriteUnraisable(it->obj.ptr());
  }
  done.clear();
}

// obj.<name> = tap.<saved>
void restore(py::handle obj, const char* name, py::handle tap, const char* saved) {
  rt::setattr(obj, name, rt::getattr(tap, saved));
}

void restore_logger(py::handle tap, py::handle logger) {
  restore(logger, "info", tap, "_logging_info");
  restore(logger, "error", tap, "_logging_error");
}

void restore_publisher(py::handle tap, py::handle pub) {
  restore(pub, "publish", tap, "_display_publish");
  restore(pub, "clear_output", tap, "_clear_output");
}

// ---- class body ------------------------------------------------------------------

void init(py::handle self, py::handle metadata, py::handle shell) {
  rt::setattr(self, "_metadata", metadata);
  rt::setattr(self, "_ipython_shell", shell);
  rt::setattr(self, "_captured_list", py::list());
  rt::setattr(self, "_send_to_front_list", py::list());
  rt::setattr(self, "_verbose_list", py::list());
  py::object logger_name = rt::add(rt::global("__name__"), rt::lit(".TavrinOutputTap"));
  py::object logger = rt::call_method(rt::global("logging"), "getLogger", {}, {{"name", logger_name}});
  rt::setattr(self, "_logger", logger);
  rt::setattr(self, "_logging_info", rt::getattr(logger, "info"));
  rt::setattr(self, "_logging_error", rt::getattr(logger, "error"));
  py::object sys = rt::global("sys");
  rt::setattr(self, "_stdout_write", rt::getattr(rt::getattr(sys, "stdout"), "write"));
  rt::setattr(self, "_stderr_write", rt::getattr(rt::getattr(sys, "stderr"), "write"));
  rt::setattr(self, "_display_publish", py::none());
  rt::setattr(self, "_clear_output", py::none());
  // The objects whose methods this tap replaced, while it has them replaced.
  rt::setattr(self, "_wrapped_objects", py::none());
  if (is_zmq_shell(self)) {
    py::object pub = display_pub(self);
    rt::setattr(self, "_display_publish", rt::getattr(pub, "publish"));
    rt::setattr(self, "_clear_output", rt::getattr(pub, "clear_output"));
  }
}

// The top of one of the context stacks: self.<stack>[-1].
py::object last_of(py::handle self, const char* stack) { return rt::item(rt::getattr(self, stack), py::int_(-1)); }

py::object get_metadata(py::handle self) { return rt::expect(rt::getattr(self, "_metadata"), rt::Type::Dict); }
py::object get_captured(py::handle self) { return rt::expect(last_of(self, "_captured_list"), rt::Type::List); }
py::object get_send_to_front(py::handle self) { return last_of(self, "_send_to_front_list"); }
py::object get_verbose(py::handle self) { return last_of(self, "_verbose_list"); }
py::object get_logger(py::handle self) { return rt::getattr(self, "_logger"); }

py::object is_unwrapped(py::handle self) {
  py::object current = rt::getattr(rt::getattr(rt::global("sys"), "stdout"), "write");
  return rt::compare(current, rt::getattr(self, "_stdout_write"), Py_EQ);
}

py::object has_remaining_context(py::handle self) { return py::bool_(rt::truthy(rt::getattr(self, "_captured_list"))); }

void store_context(py::handle self, py::handle captured, py::handle send_to_front, py::handle verbose) {
  append(rt::getattr(self, "_captured_list"), captured);
  append(rt::getattr(self, "_send_to_front_list"), send_to_front);
  append(rt::getattr(self, "_verbose_list"), verbose);
}

void remove_context(py::handle self) {
  rt::call_method(rt::getattr(self, "_captured_list"), "pop");
  rt::call_method(rt::getattr(self, "_send_to_front_list"), "pop");
  rt::call_method(rt::getattr(self, "_verbose_list"), "pop");
}

void wrap_methods(py::handle tap, py::handle captured, py::handle send_to_front, py::handle verbose) {
  py::object logging_info = make_logging(tap, false);
  py::object logging_error = make_logging(tap, true);
  py::object stream_write = make_stream_write(tap);
  py::object display_publish = make_display_publish(tap);
  py::object clear_output = make_clear_output(tap);

  // A call that fails part-way puts back what it had installed and pushes no
  // context, so the process's output methods are never left half-replaced.
  std::vector<Patch> done;
  try {
    if (rt::truthy(rt::getattr(tap, "is_unwrapped"))) {
      py::object logger = rt::getattr(tap, "_logger");
      install(done, logger, "info", logging_info);
      install(done, logger, "error", logging_error);
      py::object sys = rt::global("sys");
      py::object out = rt::getattr(sys, "stdout");
      install(done, out, "write", stream_write);
      py::object err = rt::getattr(sys, "stderr");
      install(done, err, "write", stream_write);
      py::object pub = py::none();
      if (is_zmq_shell(tap)) {
        pub = display_pub(tap);
        install(done, pub, "publish", display_publish);
        install(done, pub, "clear_output", clear_output);
      }
      // Remembered so that unwrapping restores these very objects, even when
      // sys.stdout or sys.stderr has been rebound in the meantime.
      rt::setattr(tap, "_wrapped_objects", py::make_tuple(logger, out, err, pub));
    }
    rt::call_method(tap, "store_context", {},
                    {{"captured", captured}, {"send_to_front", send_to_front}, {"verbose", verbose}});
  } catch (...) {
    if (!done.empty()) {
      roll_back(done);
      if (PyObject_SetAttr(tap.ptr(), rt::lit("_wrapped_objects").ptr(), Py_None) < 0) PyErr_WriteUnraisable(tap.ptr());
    }
    throw;
  }
}

// A kernel stream keeps what it is given for a while and sends it from its
// IOPub thread; a run's text forwarded to it would reach the front end after
// what the run's caller sends next (a component's execute_input and result,
// say). So a tap's last unwrap sends it out first. A stream that cannot be
// flushed (closed by now) has nothing to send.
void flush_kernel_stream(py::handle stream) {
  if (!rt::isinstance(stream, rt::global("OutStream"))) return;
  try {
    rt::call_method(stream, "flush");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

void unwrap_methods(py::handle tap) {
  rt::call_method(tap, "remove_context");
  if (rt::truthy(rt::getattr(tap, "has_remaining_context"))) return;

  py::object wrapped = rt::getattr(tap, "_wrapped_objects");
  if (!wrapped.is_none()) {
    // Restore on the objects this tap patched, not on whatever sys.stdout and
    // sys.stderr name now.
    auto [logger, out, err, pub] = rt::unpack<4>(wrapped);
    restore_logger(tap, logger);
    restore(out, "write", tap, "_stdout_write");
    restore(err, "write", tap, "_stderr_write");
    if (!pub.is_none()) restore_publisher(tap, pub);
    rt::setattr(tap, "_wrapped_objects", py::none());
    flush_kernel_stream(out);
    flush_kernel_stream(err);
    return;
  }

  // This tap installed nothing (it found other methods in force when it was
  // wrapped): it puts its saved methods back where the streams are now.
  restore_logger(tap, rt::getattr(tap, "_logger"));
  py::object sys = rt::global("sys");
  restore(rt::getattr(sys, "stdout"), "write", tap, "_stdout_write");
  restore(rt::getattr(sys, "stderr"), "write", tap, "_stderr_write");
  if (is_zmq_shell(tap)) restore_publisher(tap, display_pub(tap));
}

const char* const kDoc =
    "Wrapper manager for display-pub Session's send method.\n"
    "\n"
    "While wrapped, the following methods are replaced for the whole process:\n"
    "    - sys.stdout.write()\n"
    "    - sys.stderr.write()\n"
    "    - shell.display_pub.publish()\n"
    "    - shell.display_pub.clear_output()\n"
    "\n"
    "Output travels through two chains:\n"
    "    text:    print() -> sys.stdout.write() -> the stream's own send\n"
    "    display: display() -> shell.display_pub.publish() -> the publisher's own send\n"
    "\n"
    "On Windows, sys.stdout is sometimes a colorama StreamWrapper instead of\n"
    "ipykernel's OutStream.\n";

}  // namespace

TAVRIN_MODULE(output_tap, mod) {
  mod.import("logging");
  mod.import("sys");
  mod.import_from("io", {"TextIOWrapper"});
  mod.import_from("types", {"MethodType"});
  mod.import_from("typing", {"Any", "Dict", "List", "Optional", "Union"});
  mod.import_from("IPython.core.interactiveshell", {"InteractiveShell"});
  mod.import_from("ipykernel.iostream", {"BackgroundSocket", "OutStream"});
  mod.import_from("ipykernel.zmqshell", {"ZMQDisplayPublisher"});
  mod.import_from("celery.utils.log", {"LoggingProxy"});
  mod.import_from("tavrin_core.ipython", {"is_zmq_ipython_shell"});
  mod.import_from("tavrin_core.misc.models", {"TavrinCapturedModel"});

  rt::Class(mod, "TavrinOutputTap", py::tuple())
      .doc(kDoc)
      .method("__init__", init, P("metadata").dict().none().ann("Optional[Dict[str, str]]"),
              P("ipython_shell").none().ann("Optional[InteractiveShell]"), rt::returns("None"))
      .property("metadata", get_metadata, rt::returns("Optional[Dict[str, str]]"))
      .property("captured", get_captured, rt::returns("List[TavrinCapturedModel]"))
      .property("send_to_front", get_send_to_front, rt::returns("bool"))
      .property("verbose", get_verbose, rt::returns("bool"))
      .property("logger", get_logger, rt::returns("logging.Logger"))
      .property("is_unwrapped", is_unwrapped, rt::returns("bool"))
      .property("has_remaining_context", has_remaining_context, rt::returns("bool"))
      .method("store_context", store_context, P("captured").list().ann("List[TavrinCapturedModel]"),
              P("send_to_front").def(py::bool_(true)).ann("bool"), P("verbose").def(py::bool_(false)).ann("bool"),
              rt::returns("None"))
      .method("remove_context", remove_context, rt::returns("None"))
      .method("wrap_methods", wrap_methods, P("captured").list().ann("List[TavrinCapturedModel]"),
              P("send_to_front").def(py::bool_(true)).ann("bool"), P("verbose").def(py::bool_(true)).ann("bool"),
              rt::returns("None"))
      .method("unwrap_methods", unwrap_methods, rt::returns("None"))
      .build();
}
