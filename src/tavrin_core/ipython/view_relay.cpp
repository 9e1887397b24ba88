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

py::handle CLS;  // the class, for super() in __init__ (one reference held for the process)

constexpr const char kTopic[] = "display_data";
constexpr const char kStdout[] = "application/vnd.jupyter.stdout";
constexpr const char kStderr[] = "application/vnd.jupyter.stderr";

py::object logger() { return rt::global("logger"); }

// Log an error with its traceback; the relay goes on with the next message.
void log_error(py::error_already_set& e, const char* what) {
  try {
    rt::call_method(logger(), "error", {rt::lit("TavrinViewRelay: %s; the message is skipped"), py::str(what)},
                    {{"exc_info", e.value()}});
  } catch (py::error_already_set&) {
    // Logging itself failed: nothing more can be said about it.
  }
}

// Log a warning (fmt_text a literal, with one %s for arg).
void log_warning(const char* fmt_text, py::handle arg) {
  try {
    rt::call_method(logger(), "warning", {rt::lit(fmt_text), arg});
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
  py::object text =
      rt::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(frame.ptr()), PyBytes_GET_SIZE(frame.ptr()), "strict"));
  py::object content = rt::call_method(rt::global("json"), "loads", {text});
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
  rt::call_method(rt::getattr(rt::global("sys"), name), "write", {text});
  rt::call_method(rt::getattr(rt::global("sys"), name), "flush");
}

// Steps 3 to 5 of one passed message.
void relay(py::handle self, py::handle last_frame) {
  py::object content = parse_content(last_frame);
  if (!content) return;
  py::object shell = rt::getattr(self, "_ipython_shell");
  if (rt::truthy(rt::call(rt::global("is_zmq_ipython_shell"), {}, {{"ipython_shell", shell}}))) {
    py::object display_pub = rt::getattr(shell, "display_pub");
    py::object target = rt::getattr(display_pub, is_clear_output(content) ? "clear_output" : "publish");
    rt::apply(target, py::handle(), content);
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
  return rt::same_or_equal(rt::getattr(e.value(), "errno"), eterm);
}

// The relay's socket, or None.
py::object socket_of(py::handle self) { return rt::getattr(self, "_iosub_socket", py::none()); }

bool socket_closed(py::handle self) {
  py::object sock = socket_of(self);
  return sock.is_none() || rt::truthy(rt::getattr(sock, "closed"));
}

// ---- methods ----------------------------------------------------------------

void init(py::handle self, py::handle ipython_shell) {
  rt::call_method(rt::super(CLS, self), "__init__");
  rt::setattr(self, "_ipython_shell", ipython_shell);
  rt::setattr(self, "_stop_event", rt::call_method(rt::global("threading"), "Event"));
  py::object zmq = rt::global("zmq");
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
  rt::call_method(rt::global("atexit"), "register", {rt::getattr(self, "close")});
}

py::object iosub_port(py::handle self) { return rt::expect(rt::getattr(self, "_iosub_port"), rt::Type::Int); }

void stop_relay(py::handle self) { rt::call_method(rt::getattr(self, "_stop_event"), "set"); }

py::object stopped(py::handle self) {
  py::object is_set = rt::call_method(rt::getattr(self, "_stop_event"), "is_set");
  if (rt::truthy(is_set)) return is_set;
  return py::bool_(rt::getattr(self, "_iosub_port").is_none());
}

void run(py::handle self) {
  rt::call_method(rt::getattr(self, "_stop_event"), "clear");
  py::object zmq = rt::global("zmq");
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
      rt::call_method(logger(), "error", {rt::lit("TavrinViewRelay: the relay thread ends on %r"), e.value()});
    } catch (py::error_already_set&) {
    }
    py::object sock = socket_of(self);
    try {
      if (!sock.is_none()) rt::call_method(sock, "close", {py::int_(0)});
    } catch (py::error_already_set&) {
    }
    throw;
  }
  // The relay thread owns the socket while it runs, so it closes it on the way
  // out: a close() on another thread that terminates the context then never
  // waits on a socket nobody will close.
  py::object sock = socket_of(self);
  if (!sock.is_none()) rt::call_method(sock, "close", {py::int_(0)});
}

void close_relay(py::handle self) {
  py::object event = rt::getattr(self, "_stop_event", py::none());
  if (!event.is_none()) rt::call_method(event, "set");
  py::object ctx = rt::getattr(self, "_zmq_ctx", py::none());
  if (ctx.is_none() || rt::truthy(rt::getattr(ctx, "closed"))) return;
  py::object sock = socket_of(self);
  bool running_elsewhere = rt::truthy(rt::call_method(self, "is_alive")) &&
                           !rt::call_method(rt::global("threading"), "current_thread").is(self);
  if (running_elsewhere) {
    // The relay thread may be waiting in its receive: terminating the context
    // wakes it with ETERM, it closes its own socket and term() returns.
    rt::call_method(ctx, "term");
    return;
  }
  if (!sock.is_none()) rt::call_method(sock, "close");
  rt::call_method(ctx, "term");
}

void del(py::handle self) { rt::call_method(self, "close"); }

}  // namespace

TAVRIN_MODULE(view_relay, mod) {
  mod.import("atexit");
  mod.import("json");
  mod.import("logging");
  mod.import("sys");
  mod.import("threading");
  mod.import_from("typing", {"Optional"});
  mod.import("zmq");
  mod.import_from("IPython.core.interactiveshell", {"InteractiveShell"});
  mod.import_from("utils", {"is_zmq_ipython_shell"}, 1);
  mod.set("logger", rt::call_method(mod.global("logging"), "getLogger", {py::str(mod.name())}));

  py::object cls =
      rt::Class(mod, "TavrinViewRelay", py::make_tuple(rt::getattr(mod.global("threading"), "Thread")))
          .doc("A router that forwards display_data passed to the IOSub socket to the display_pub in "
               "InteractiveShell.")
          .method("__init__", init, P("ipython_shell").none().ann("Optional[InteractiveShell]"), rt::returns("None"))
          .property("iosub_port", iosub_port, rt::returns("Optional[int]"),
                    rt::doc("Port number for ZeroMQ subscriber."))
          .method("stop", stop_relay, rt::returns("None"), rt::doc("Stop listener."))
          .method("stopped", stopped, rt::returns("bool"), rt::doc("Whether the listener is stopped."))
          .method("run", run, rt::returns("None"), rt::doc("Run listener."))
          .method("close", close_relay, rt::returns("None"), rt::doc("Stop thread and close ZeroMQ subscriber."))
          .method("__del__", del, rt::returns("None"))
          .build();
  CLS = cls.release();
}
