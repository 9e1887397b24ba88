// TavrinViewRelay: a thread in the notebook kernel that receives the IOPub
// traffic of worker kernels on a loopback SUB socket and republishes their
// display data through the notebook shell's display publisher.
//
// The wire: workers connect their IOPub PUB socket to our port; of each
// multipart message only frame 0 (the topic) and the last frame (the JSON
// content) are read, and only the topic "display_data" passes. A worker's
// display publisher sends its clear-output events under that same topic with
// the content {"wait": ...}; those go to the publisher's clear_output.
//
// The relay trusts whoever connects: a worker kernel signs its messages with a
// session key of its own that the relay never learns, so the signature frame
// cannot be checked here.
#include "rt.hpp"

#include <cstring>

namespace py = pybind11;
using rt::P;

namespace {

const rt::Module* M;
py::handle CLS;  // the class, for super() in __init__ (one reference held for the process)

constexpr const char kTopic[] = "display_data";
constexpr const char kStdout[] = "application/vnd.jupyter.stdout";
constexpr const char kStderr[] = "application/vnd.jupyter.stderr";

py::object logger() { return M->g("logger"); }

// Log an error with its traceback; the relay goes on with the next message.
void log_error(py::error_already_set& e, const char* what) {
  try {
    rt::call_method(logger(), "error", {py::str("TavrinViewRelay: %s; the message is skipped"), py::str(what)},
                    {{"exc_info", e.value()}});
  } catch (py::error_already_set&) {
    // Logging itself failed: nothing more can be said about it.
  }
}

void log_warning(const char* fmt_text, py::handle arg) {
  try {
    rt::call_method(logger(), "warning", {py::str(fmt_text), arg});
  } catch (py::error_already_set&) {
  }
}

bool is_topic(py::handle frame) {
  if (!PyBytes_Check(frame.ptr())) return false;
  // Comparing the raw bytes is the same test as decoding them as UTF-8 and
  // comparing the text, without failing on bytes that are not UTF-8.
  return PyBytes_GET_SIZE(frame.ptr()) == (Py_ssize_t)(sizeof(kTopic) - 1) &&
         std::memcmp(PyBytes_AS_STRING(frame.ptr()), kTopic, sizeof(kTopic) - 1) == 0;
}

// The content mapping of a passed message, or an empty object when it is not
// a JSON object (logged).
py::object parse_content(py::handle frame) {
  if (!PyBytes_Check(frame.ptr())) {
    log_warning("TavrinViewRelay: dropped a message whose content frame is %s, not bytes",
                py::str(rt::type_name(frame)));
    return py::object();
  }
  PyObject* text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(frame.ptr()), PyBytes_GET_SIZE(frame.ptr()), "strict");
  if (!text) rt::rethrow();
  py::object content = rt::call_method(M->g("json"), "loads", {py::reinterpret_steal<py::object>(text)});
  if (!PyDict_Check(content.ptr())) {
    log_warning("TavrinViewRelay: dropped a message whose content is a JSON %s, not an object",
                py::str(rt::type_name(content)));
    return py::object();
  }
  return content;
}

// A clear-output event of a worker's display publisher: {"wait": ...}, no data.
bool is_clear_output(py::handle content) {
  return !rt::contains(content, rt::lit("data")) && rt::contains(content, rt::lit("wait"));
}

// sys.<name>.write(text); sys.<name>.flush(), the stream looked up for each
// (name is a literal).
void write_stream(const char* name, py::handle text) {
  rt::call_method(rt::getattr(M->g("sys"), name), "write", {text});
  rt::call_method(rt::getattr(M->g("sys"), name), "flush");
}

// Steps 3 to 5 of one passed message.
void relay(py::handle self, py::handle last_frame) {
  py::object content = parse_content(last_frame);
  if (!content) return;
  py::object shell = rt::getattr(self, "_ipython_shell");
  if (rt::truthy(rt::call(M->g("is_zmq_ipython_shell"), {}, {{"ipython_shell", shell}}))) {
    py::object display_pub = rt::getattr(shell, "display_pub");
    py::object target = rt::getattr(display_pub, is_clear_output(content) ? "clear_output" : "publish");
    target(**content);
    return;
  }
  PyObject* data = PyDict_GetItemString(content.ptr(), "data");
  if (!data) return;  // a clear-output event, or no data: nothing to write
  if (!PyDict_Check(data)) {
    log_warning("TavrinViewRelay: dropped a message whose data is %s, not a mapping",
                py::str(rt::type_name(data)));
    return;
  }
  if (PyObject* out = PyDict_GetItemString(data, kStdout)) {
    write_stream("stdout", out);
  } else if (PyObject* err = PyDict_GetItemString(data, kStderr)) {
    write_stream("stderr", err);
  }
}

// Whether a ZeroMQ error says its context was terminated.
bool is_eterm(py::error_already_set& e, py::handle eterm) {
  return rt::equal(rt::getattr(e.value(), "errno"), eterm);
}

bool socket_closed(py::handle self) {
  py::object sock = rt::getattr_or_none(self, "_iosub_socket");
  return sock.is_none() || rt::truthy(rt::getattr(sock, "closed"));
}

// ---- methods ----------------------------------------------------------------

py::object init(rt::Args& a) {
  py::handle self = a.self();
  rt::call_method(rt::super(CLS, self), "__init__");
  rt::setattr(self, "_ipython_shell", a[1]);
  rt::setattr(self, "_stop_event", rt::call_method(M->g("threading"), "Event"));
  py::object zmq = M->g("zmq");
  py::object ctx = rt::call_method(zmq, "Context");
  rt::setattr(self, "_zmq_ctx", ctx);
  py::object sock;
  try {
    sock = rt::call_method(ctx, "socket", {rt::getattr(zmq, "SUB")});
    rt::setattr(self, "_iosub_socket", sock);
    rt::setattr(self, "_iosub_port", rt::call_method(sock, "bind_to_random_port", {rt::lit("tcp://127.0.0.1")}));
    rt::call_method(sock, "setsockopt_string", {rt::getattr(zmq, "SUBSCRIBE"), rt::lit("")});
  } catch (py::error_already_set& e) {
    // Release what was made before the error reaches the caller unchanged.
    try {
      if (sock) rt::call_method(sock, "close", {py::int_(0)});
      rt::call_method(ctx, "term");
    } catch (py::error_already_set& ignored) {
      (void)ignored;
    }
    throw;
  }
  rt::call_method(M->g("atexit"), "register", {rt::getattr(self, "close")});
  return py::none();
}

py::object iosub_port(rt::Args& a) {
  return rt::expect(rt::getattr(a.self(), "_iosub_port"), rt::Type::Int);
}

py::object stop_relay(rt::Args& a) {
  rt::call_method(rt::getattr(a.self(), "_stop_event"), "set");
  return py::none();
}

py::object stopped(rt::Args& a) {
  py::handle self = a.self();
  py::object is_set = rt::call_method(rt::getattr(self, "_stop_event"), "is_set");
  if (rt::truthy(is_set)) return is_set;
  return py::bool_(rt::getattr(self, "_iosub_port").is_none());
}

py::object run(rt::Args& a) {
  py::handle self = a.self();
  rt::call_method(rt::getattr(self, "_stop_event"), "clear");
  py::object zmq = M->g("zmq");
  py::object zmq_error = rt::getattr(zmq, "ZMQError");
  py::object eterm = rt::getattr(zmq, "ETERM");
  try {
    while (!rt::truthy(rt::call_method(self, "stopped"))) {
      py::list frames;
      try {
        frames = rt::call_method(rt::getattr(self, "_iosub_socket"), "recv_multipart");
      } catch (py::error_already_set& e) {
        if (!e.matches(zmq_error)) throw;
        if (is_eterm(e, eterm)) break;  // our context was terminated by close()
        // A socket closed under us would fail the same way forever.
        if (socket_closed(self)) break;
        continue;
      }
      Py_ssize_t n = PyList_GET_SIZE(frames.ptr());
      if (n == 0 || !is_topic(PyList_GET_ITEM(frames.ptr(), 0))) continue;
      try {
        relay(self, PyList_GET_ITEM(frames.ptr(), n - 1));
      } catch (py::error_already_set& e) {
        // ZeroMQ errors are the loop's own: ETERM ends it (the kernel's
        // context is gone, nothing can be published any more), any other is
        // dropped quietly.
        if (e.matches(zmq_error)) {
          if (is_eterm(e, eterm)) break;
          continue;
        }
        if (!e.matches(PyExc_Exception)) throw;
        log_error(e, "could not republish a relayed message");
      }
    }
  } catch (py::error_already_set& e) {
    // An error the loop cannot go on after (one that is not an Exception, or
    // a receive that fails other than by ZeroMQ): say so before it ends the
    // thread.
    try {
      rt::call_method(logger(), "error", {py::str("TavrinViewRelay: the relay thread ends on %r"), e.value()});
    } catch (py::error_already_set&) {
    }
    py::object sock = rt::getattr_or_none(self, "_iosub_socket");
    try {
      if (!sock.is_none()) rt::call_method(sock, "close", {py::int_(0)});
    } catch (py::error_already_set&) {
    }
    throw;
  }
  // The relay thread owns the socket while it runs, so it closes it on the way
  // out: a close() on another thread that terminates the context then never
  // waits on a socket nobody will close.
  py::object sock = rt::getattr_or_none(self, "_iosub_socket");
  if (!sock.is_none()) rt::call_method(sock, "close", {py::int_(0)});
  return py::none();
}

py::object close_relay(rt::Args& a) {
  py::handle self = a.self();
  py::object event = rt::getattr_or_none(self, "_stop_event");
  if (!event.is_none()) rt::call_method(event, "set");
  py::object ctx = rt::getattr_or_none(self, "_zmq_ctx");
  if (ctx.is_none() || rt::truthy(rt::getattr(ctx, "closed"))) return py::none();
  py::object sock = rt::getattr_or_none(self, "_iosub_socket");
  bool running_elsewhere = rt::truthy(rt::call_method(self, "is_alive")) &&
                           !rt::call_method(M->g("threading"), "current_thread").is(self);
  if (running_elsewhere) {
    // The relay thread may be waiting in its receive: terminating the context
    // wakes it with ETERM, it closes its own socket and term() returns.
    rt::call_method(ctx, "term");
    return py::none();
  }
  if (!sock.is_none()) rt::call_method(sock, "close");
  rt::call_method(ctx, "term");
  return py::none();
}

py::object del(rt::Args& a) {
  rt::call_method(a.self(), "close");
  return py::none();
}

}  // namespace

PYBIND11_MODULE(view_relay, m) {
  M = new rt::Module(m);
  const rt::Module& mod = *M;
  mod.import("atexit");
  mod.import("json");
  mod.import("logging");
  mod.import("sys");
  mod.import("threading");
  mod.import_from("typing", {"Optional"});
  mod.import("zmq");
  mod.import_from("IPython.core.interactiveshell", {"InteractiveShell"});
  mod.import_from("utils", {"is_zmq_ipython_shell"}, 1);
  mod.set("logger", rt::call_method(mod.g("logging"), "getLogger", {py::str(mod.name())}));

  py::object cls =
      rt::Class(mod, "TavrinViewRelay", py::make_tuple(mod.g("threading").attr("Thread")))
          .doc("A router that forwards display_data passed to the IOSub socket to the display_pub in "
               "InteractiveShell.")
          .method({.name = "__init__",
                   .params = {P("self"), P("ipython_shell").none().ann("Optional[InteractiveShell]")},
                   .ret = "None"},
                  init)
          .property({.name = "iosub_port", .params = {P("self")}, .ret = "Optional[int]",
                     .doc = "Port number for ZeroMQ subscriber."},
                    iosub_port, "Port number for ZeroMQ subscriber.")
          .method({.name = "stop", .params = {P("self")}, .ret = "None", .doc = "Stop listener."}, stop_relay)
          .method({.name = "stopped", .params = {P("self")}, .ret = "bool",
                   .doc = "Whether the listener is stopped."},
                  stopped)
          .method({.name = "run", .params = {P("self")}, .ret = "None", .doc = "Run listener."}, run)
          .method({.name = "close", .params = {P("self")}, .ret = "None",
                   .doc = "Stop thread and close ZeroMQ subscriber."},
                  close_relay)
          .method({.name = "__del__", .params = {P("self")}, .ret = "None"}, del)
          .build();
  CLS = cls.release();
}
