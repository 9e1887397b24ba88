// TavrinIPEngineHost: the kernel application a process without a notebook
// kernel of its own runs (pool workers, celery workers, a component built
// without a shell). Its IOPub socket is bound by the kernel or connected to a
// port another process bound (the display relay).
//
// One application per process, initialised again for every request a worker
// handles. Each initialisation releases what the previous one in this process
// set up (sockets, IOPub/control/heartbeat threads, stream redirections) and
// keeps the one interactive shell, re-pointed at the new kernel and IOPub
// socket. A worker forked from a process that ran a kernel (a notebook kernel
// or an engine host) drops the inherited application, kernel and shell
// singletons and starts on a fresh ZeroMQ context; the shell it makes keeps
// its history in memory (see keep_history_in_memory).
#include <unistd.h>

#include <vector>

#include "rt.hpp"

namespace py = pybind11;
using rt::P;

namespace {

const rt::Module* M;

// Process that last initialised the engine host (copied into forked children,
// where it no longer matches getpid()).
pid_t g_init_pid = 0;
// Process that found a kernel application inherited through fork and dropped it.
pid_t g_forked_pid = 0;
// Handlers configure_tornado_logger added to the "tornado" logger during the
// last initialisation: released with the rest of it.
std::vector<py::object> g_tornado_handlers;
// Whether the connection file is the one the base initialisation created
// (and registered for removal at exit), not one it was given.
bool g_owns_connection_file = false;
// Whether the last IOPub socket was connected to another process's port.
bool g_iopub_connected = false;

const char* const kMatplotlibCell =
    "try:\n"
    "    import matplotlib\n"
    "except (ImportError, ModuleNotFoundError):\n"
    "    pass\n"
    "else:\n"
    "    matplotlib.rcParams['backend'] = 'module://matplotlib_inline.backend_inline'";

// The process's standard streams, each with the interpreter's own one.
struct StdStream {
  const char* name;
  const char* own;
};
const StdStream kStdStreams[] = {{"stdout", "__stdout__"}, {"stderr", "__stderr__"}};

py::object imp(const char* name) { return py::module_::import(name); }

py::object host_class() { return M->g("TavrinIPEngineHost"); }

bool is_outstream(py::handle obj) {
  return rt::isinstance(obj, imp("ipykernel.iostream").attr("OutStream"));
}

// stream.fileno(), or None when the stream has none to give.
py::object fileno_or_none(py::handle stream) {
  try {
    return rt::call_method(stream, "fileno");
  } catch (py::error_already_set&) {
    return py::none();
  }
}

// A stream a kernel output stream can redirect from: a real file descriptor
// behind it, and not itself a kernel stream (one inherited from a parent
// kernel reports the parent's saved descriptor).
bool has_own_fd(py::handle stream) {
  if (stream.is_none()) return false;
  py::object outstream = imp("ipykernel.iostream").attr("OutStream");
  try {
    if (rt::isinstance(stream, outstream)) return false;
  } catch (py::error_already_set&) {
    return false;
  }
  py::object fd = fileno_or_none(stream);
  return PyLong_CheckExact(fd.ptr()) && fd >= py::int_(0);
}

// An application whose IOPub thread does not run in this process: the kernel
// of a parent process this one was forked from (or a closed one).
bool is_stale_foreign(py::handle app) {
  py::object thread = rt::getattr_or_none(rt::getattr_or_none(app, "iopub_thread"), "thread");
  if (thread.is_none()) return false;
  return !rt::truthy(rt::call_method(thread, "is_alive"));
}

void clear_singleton(py::handle obj) {
  if (obj.is_none()) return;
  py::object cls = py::type::of(obj);
  if (rt::hasattr(cls, "clear_instance")) rt::call_method(cls, "clear_instance");
}

// Forget an application inherited through fork together with its kernel and
// shell: their sockets, threads and streams belong to the parent process and
// are neither used nor closed here.
void forget_inherited(py::handle app) {
  py::object kernel = rt::getattr_or_none(app, "kernel");
  py::object shell = rt::getattr_or_none(app, "shell");
  if (shell.is_none()) shell = rt::getattr_or_none(kernel, "shell");
  clear_singleton(app);
  clear_singleton(kernel);
  clear_singleton(shell);
  g_init_pid = 0;
  g_forked_pid = getpid();
}

// SQLite's locks are process-wide (its memory allocator takes one on every
// allocation), and a thread of the parent process may have held one when this
// process was forked: the parent's history-saving thread writes each cell of a
// notebook to the history database while the cell runs, so a pool made in a
// cell forks its workers during that write. The held lock is never released
// here and the new shell's history manager would wait forever opening its
// database. The shell made after a fork therefore keeps its history in memory
// and never calls SQLite (a HistoryManager.enabled given on the command line
// still wins). The parent's history objects and their connections stay
// untouched.
void keep_history_in_memory(py::handle app) {
  rt::setattr(rt::getattr(rt::getattr(app, "config"), "HistoryManager"), "enabled", py::bool_(false));
}

// Close every other descriptor of the pipe whose read end is `fid` (the
// kernel stream keeps only the read end; its write end stays open after the
// stream is closed), then the read end itself.
void close_redirect_pipe(py::handle fid) {
  if (fid.is_none()) return;
  py::object os = imp("os");
  py::object stat = imp("stat");
  py::object st;
  try {
    st = rt::call_method(os, "fstat", {fid});
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    return;
  }
  py::list names;
  try {
    names = rt::call_method(os, "listdir", {rt::lit("/proc/self/fd")});
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
  }
  long read_end = fid.cast<long>();
  for (py::handle name : names) {
    long fd = py::int_(py::reinterpret_borrow<py::object>(name)).cast<long>();
    if (fd <= 2 || fd == read_end) continue;
    py::object other;
    try {
      other = rt::call_method(os, "fstat", {py::int_(fd)});
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
      continue;
    }
    if (rt::truthy(rt::call_method(stat, "S_ISFIFO", {rt::getattr(other, "st_mode")})) &&
        rt::equal(rt::getattr(other, "st_ino"), rt::getattr(st, "st_ino")) &&
        rt::equal(rt::getattr(other, "st_dev"), rt::getattr(st, "st_dev")))
      rt::call_method(os, "close", {py::int_(fd)});
  }
  rt::call_method(os, "close", {fid});
}

// Close a kernel output stream of the previous initialisation: its watcher
// thread ends and the file descriptor it redirected is restored. Log handlers
// that ipykernel pointed at the stream's saved descriptor go back to the
// interpreter's stderr first.
void close_outstream(py::handle app, py::handle stream) {
  if (!is_outstream(stream) || rt::truthy(stream.attr("closed"))) return;
  py::object sys = imp("sys"), os = imp("os");
  try {
    rt::call_method(stream, "flush");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  py::object copy = rt::getattr_or_none(stream, "_original_stdstream_copy");
  std::vector<py::object> detached;
  if (!copy.is_none()) {
    for (py::handle handler : py::list(rt::getattr(rt::getattr(app, "log"), "handlers"))) {
      py::object hs = rt::getattr_or_none(handler, "stream");
      if (hs.is_none() || hs.is(sys.attr("__stderr__")) || hs.is(sys.attr("__stdout__"))) continue;
      py::object fd = fileno_or_none(hs);
      if (!fd.is_none() && rt::equal(fd, copy))
        detached.push_back(rt::call_method(handler, "setStream", {rt::getattr(sys, "__stderr__")}));
    }
    // The handlers' files own the saved descriptor: the stream restores
    // from a duplicate, and those files close the original.
    if (!detached.empty()) rt::setattr(stream, "_original_stdstream_copy", rt::call_method(os, "dup", {copy}));
  }
  py::object fid = rt::getattr_or_none(stream, "_fid");
  bool watched = rt::truthy(rt::getattr_or_none(stream, "_should_watch"));
  rt::call_method(stream, "close");
  if (watched) close_redirect_pipe(fid);
  for (auto& f : detached) {
    try {
      rt::call_method(f, "close");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
    }
  }
}

void close_socket(py::handle s) {
  if (!s.is_none() && !rt::truthy(rt::getattr(s, "closed"))) rt::call_method(s, "close");
}

// Release what the previous initialisation in this process set up, so that
// the base initialisation can run again (it refuses a second context).
void release_previous(py::handle app) {
  py::object sys = imp("sys"), atexit = imp("atexit"), gc = imp("gc");
  py::object kernel = rt::getattr_or_none(app, "kernel");

  // Output streams: the kernel keeps the ones made for it even after
  // reset_io handed the process its own streams back.
  py::object streams[2] = {rt::getattr_or_none(kernel, "_stdout"), rt::getattr_or_none(kernel, "_stderr")};
  for (int i = 0; i < 2; ++i) {
    const StdStream& std_stream = kStdStreams[i];
    py::object current = sys.attr(std_stream.name);
    close_outstream(app, streams[i]);
    for (auto& s : streams)
      if (current.is(s)) sys.attr(std_stream.name) = sys.attr(std_stream.own);
  }
  py::object hook = rt::getattr_or_none(app, "displayhook");
  if (!hook.is_none() && rt::getattr(sys, "displayhook").is(hook))
    sys.attr("displayhook") = sys.attr("__displayhook__");

  // Control thread first: its loop serves the control and debugger streams.
  py::object control = rt::getattr_or_none(app, "control_thread");
  if (!control.is_none() && rt::truthy(rt::call_method(control, "is_alive"))) {
    rt::call_method(control, "stop");
    rt::call_method(control, "join", {py::int_(30)});
  }
  if (!kernel.is_none()) {
    for (const char* name : {"shell_stream", "control_stream", "debugpy_stream"}) {
      py::object stream = rt::getattr_or_none(kernel, name);
      if (!stream.is_none() && !rt::truthy(rt::call_method(stream, "closed"))) rt::call_method(stream, "close");
    }
    close_socket(rt::getattr_or_none(kernel, "stdin_socket"));
    py::object callbacks = gc.attr("callbacks");
    py::object cleaner = rt::getattr_or_none(kernel, "_clean_thread_parent_frames");
    if (!cleaner.is_none() && rt::contains(callbacks, cleaner)) rt::call_method(callbacks, "remove", {cleaner});
    clear_singleton(kernel);
  }
  for (const char* name : {"shell_socket", "stdin_socket", "control_socket", "debugpy_socket", "debug_shell_socket"})
    close_socket(rt::getattr_or_none(app, name));

  py::object iopub = rt::getattr_or_none(app, "iopub_thread");
  if (!iopub.is_none()) {
    rt::call_method(iopub, "stop");
    rt::call_method(iopub, "close");
    rt::call_method(atexit, "unregister", {rt::getattr(iopub, "stop")});
    app.attr("iopub_thread") = py::none();
  }
  py::object heartbeat = rt::getattr_or_none(app, "heartbeat");
  if (!heartbeat.is_none()) {
    rt::call_method(rt::getattr(heartbeat, "context"), "term");
    rt::call_method(heartbeat, "join", {py::int_(30)});
    app.attr("heartbeat") = py::none();
  }
  py::object tornado = rt::call_method(imp("logging"), "getLogger", {rt::lit("tornado")});
  for (auto& h : g_tornado_handlers) rt::call_method(tornado, "removeHandler", {h});
  g_tornado_handlers.clear();

  // The connection file names the sockets just closed; left in place, the
  // next initialisation would read its ports back (a connected IOPub port
  // belongs to another process).
  if (g_owns_connection_file) {
    rt::call_method(app, "cleanup_connection_file");
    rt::call_method(atexit, "unregister", {rt::getattr(app, "cleanup_connection_file")});
  }
  if (g_iopub_connected) app.attr("iopub_port") = py::int_(0);
  g_iopub_connected = false;

  rt::call_method(atexit, "unregister", {rt::getattr(app, "close")});
  py::object context = rt::getattr_or_none(app, "context");
  if (!context.is_none()) rt::call_method(context, "destroy");
  app.attr("context") = py::none();
}

// Before the base initialisation redirects them: give each standard stream
// that has no descriptor of its own (celery's logging proxy, a parent
// kernel's stream inherited through fork) the interpreter's own stream back.
// Returns false when a stream still has no descriptor to watch.
bool prepare_std_streams() {
  py::object sys = imp("sys");
  bool ok = true;
  for (const StdStream& std_stream : kStdStreams) {
    if (has_own_fd(sys.attr(std_stream.name))) continue;
    py::object own = sys.attr(std_stream.own);
    if (has_own_fd(own))
      sys.attr(std_stream.name) = own;
    else
      ok = false;
  }
  return ok;
}

// After an initialisation that reused the process's shell: point it at the
// new kernel and drop the repeated registrations.
void adopt_shell(py::handle app) {
  py::object shell = rt::getattr_or_none(app, "shell");
  if (shell.is_none()) return;
  py::object kernel = rt::getattr_or_none(app, "kernel");
  if (!kernel.is_none() && rt::hasattr(shell, "kernel")) shell.attr("kernel") = kernel;
  py::object configurables = rt::getattr_or_none(shell, "configurables");
  if (PyList_Check(configurables.ptr())) {
    // Each configurable once, in the order of first registration.
    py::list unique;
    for (py::handle c : configurables) {
      bool seen = false;
      for (py::handle u : unique)
        if (u.is(c)) {
          seen = true;
          break;
        }
      if (!seen) unique.append(c);
    }
    configurables[py::slice(0, PyList_GET_SIZE(configurables.ptr()), 1)] = unique;
  }
  py::object data_pub = rt::getattr_or_none(shell, "_data_pub");
  if (!data_pub.is_none()) {
    py::object pub = shell.attr("display_pub");
    data_pub.attr("session") = pub.attr("session");
    data_pub.attr("pub_socket") = pub.attr("pub_socket");
  }
}

py::object instance(rt::Args& a) {
  py::handle cls = a[0];
  py::object current = rt::getattr_or_none(cls, "_instance");
  if (!current.is_none()) {
    bool inherited = rt::isinstance(current, host_class()) ? g_init_pid != 0 && g_init_pid != getpid()
                                                           : is_stale_foreign(current);
    if (inherited) forget_inherited(current);
  }
  return rt::super(host_class(), cls).attr("instance")(*a("args"), **a("kwargs"));
}

py::object connect_socket(rt::Args& a) {
  py::handle self = a.self(), s = a[1];
  py::object port = py::reinterpret_borrow<py::object>(a[2]);
  py::str transport = py::str(self.attr("transport"));
  py::str ip = py::str(self.attr("ip"));
  py::object iface = transport + rt::lit("://") + ip;
  py::object Path = M->g("Path");
  auto ipc_path = [&](py::handle p) { return ip + rt::lit("-") + py::str(p); };
  if (rt::equal(transport, rt::lit("tcp"))) {
    if (port <= py::int_(0)) {
      port = rt::expect(rt::call_method(s, "bind_to_random_port", {iface}), rt::Type::Int);
    } else {
      rt::call_method(s, "connect", {rt::lit("tcp://") + ip + rt::lit(":") + py::str(port)});
    }
  } else if (rt::equal(transport, rt::lit("ipc"))) {
    if (port <= py::int_(0)) {
      // The first free path of ip-1, ip-2, ...
      port = py::int_(1);
      py::object path = ipc_path(port);
      while (rt::truthy(rt::call_method(Path(path), "exists"))) {
        port = rt::expect(port + py::int_(1), rt::Type::Int);
        path = ipc_path(port);
      }
      rt::call_method(s, "bind", {rt::lit("ipc://") + path});
    } else {
      rt::call_method(s, "connect", {rt::lit("ipc://") + ipc_path(port)});
    }
  }
  return rt::expect(port, rt::Type::Int);
}

py::object init_iopub(rt::Args& a) {
  py::handle self = a.self(), context = a[1];
  rt::setattr(self, "iopub_socket", rt::call_method(context, "socket", {rt::getattr(M->g("zmq"), "PUB")}));
  rt::setattr(rt::getattr(self, "iopub_socket"), "linger", py::int_(1000));
  py::object mode = rt::getattr(self, "_iopub_mode");
  g_iopub_connected = false;
  if (rt::equal(mode, rt::lit("bind"))) {
    rt::setattr(self, "iopub_port",
                rt::call_method(self, "_bind_socket", {rt::getattr(self, "iopub_socket"), rt::getattr(self, "iopub_port")}));
  } else if (rt::equal(mode, rt::lit("connect"))) {
    py::object requested = rt::getattr(self, "iopub_port");
    rt::setattr(self, "iopub_port", rt::call_method(self, "_connect_socket", {rt::getattr(self, "iopub_socket"), requested}));
    g_iopub_connected = requested > py::int_(0);
  }
  rt::call_method(rt::getattr(self, "log"), "debug",
                  {rt::lit("iopub PUB Channel on port: ") + py::str(rt::getattr(self, "iopub_port"))});

  // Remember the handlers configure_tornado_logger adds: released with the rest.
  py::object tornado = rt::call_method(M->g("logging"), "getLogger", {rt::lit("tornado")});
  py::list before(rt::getattr(tornado, "handlers"));
  rt::call_method(self, "configure_tornado_logger");
  for (py::handle h : py::list(rt::getattr(tornado, "handlers")))
    if (!rt::contains(before, h)) g_tornado_handlers.push_back(py::reinterpret_borrow<py::object>(h));

  py::object thread = rt::call(M->g("IOPubThread"), {rt::getattr(self, "iopub_socket")}, {{"pipe", Py_True}});
  rt::setattr(self, "iopub_thread", thread);
  rt::call_method(thread, "start");
  rt::setattr(self, "iopub_socket", rt::getattr(thread, "background_socket"));
  return py::none();
}

py::object log_connection_info(rt::Args& a) {
  py::handle self = a.self();
  py::object Path = M->g("Path");
  py::object connection_file = rt::getattr(self, "connection_file");
  py::object basename = rt::getattr(Path(connection_file), "name");
  py::object tail = connection_file;
  if (rt::equal(basename, connection_file) ||
      rt::equal(py::str(rt::getattr(Path(connection_file), "parent")), rt::getattr(self, "connection_dir")))
    tail = basename;
  py::list lines;
  lines.append(rt::lit("To connect another client to this kernel, use:"));
  lines.append(rt::lit("    --existing ") + py::str(tail));
  py::object log = rt::getattr(self, "log");
  for (py::handle line : lines) rt::call_method(log, "info", {line});
  if (!rt::truthy(rt::getattr(self, "parent_handle")) &&
      rt::call(M->g("int"), {rt::getattr(self, "log_level")}) <= rt::getattr(M->g("logging"), "INFO")) {
    py::object print = M->g("print");
    py::object out = rt::getattr(M->g("sys"), "__stdout__");
    rt::call(print, {M->g("_ctrl_c_message")}, {{"file", out}});
    for (py::handle line : lines) rt::call(print, {line}, {{"file", out}});
  }
  py::dict ports;
  ports["shell"] = rt::getattr(self, "shell_port");
  ports["iopub"] = rt::getattr(self, "iopub_port");
  ports["stdin"] = rt::getattr(self, "stdin_port");
  ports["hb"] = rt::getattr(self, "hb_port");
  ports["control"] = rt::getattr(self, "control_port");
  rt::setattr(self, "_ports", ports);
  return py::none();
}

py::object initialize(rt::Args& a) {
  py::handle self = a.self();
  rt::setattr(self, "_iopub_mode", a[2]);

  bool again = !rt::getattr_or_none(self, "context").is_none();
  if (again) {
    if (g_init_pid == getpid()) {
      release_previous(self);
    } else {
      // Set up by the process this one was forked from: leave it alone.
      clear_singleton(rt::getattr_or_none(self, "kernel"));
      clear_singleton(rt::getattr_or_none(self, "shell"));
      rt::setattr(self, "connection_file", rt::lit(""));
      for (const char* port : {"shell_port", "iopub_port", "stdin_port", "hb_port", "control_port"})
        rt::setattr(self, port, py::int_(0));
      g_owns_connection_file = true;
      g_iopub_connected = false;
      rt::setattr(self, "context", py::none());
      rt::setattr(self, "iopub_thread", py::none());
      rt::setattr(self, "heartbeat", py::none());
      g_tornado_handlers.clear();
      g_forked_pid = getpid();
    }
  } else {
    py::object Path = M->g("Path");
    py::object cf = rt::getattr(self, "connection_file");
    g_owns_connection_file =
        !rt::truthy(cf) || !(rt::truthy(rt::call_method(Path(cf), "exists")) ||
                             rt::truthy(rt::call_method(Path(rt::getattr(self, "abs_connection_file")), "exists")));
  }

  if (g_forked_pid == getpid()) keep_history_in_memory(self);

  // Without a descriptor to watch, the kernel streams must not try to.
  bool fds_ok = prepare_std_streams();
  py::object capture = rt::getattr(self, "capture_fd_output");
  if (!fds_ok) rt::setattr(self, "capture_fd_output", Py_False);

  // The kernel object made by each initialisation wraps Thread.__init__ and
  // Thread.run again, and its IO patching wraps faulthandler.enable and
  // faulthandler.register again; keep only the first wrapping, or a worker
  // serving many requests ends in a RecursionError.
  py::object Thread = rt::getattr(imp("threading"), "Thread");
  py::object thread_init = rt::getattr(Thread, "__init__"), thread_run = rt::getattr(Thread, "run");
  py::object faulthandler = imp("faulthandler");
  py::object fh_enable = rt::getattr(faulthandler, "enable");
  py::object fh_register = rt::getattr_or_none(faulthandler, "register");
  try {
    rt::call_method(rt::super(host_class(), self), "initialize", {}, {{"argv", a[1]}});
  } catch (...) {
    if (!fds_ok) rt::setattr(self, "capture_fd_output", capture);
    throw;
  }
  if (!fds_ok) rt::setattr(self, "capture_fd_output", capture);
  g_init_pid = getpid();
  if (again) {
    rt::setattr(Thread, "__init__", thread_init);
    rt::setattr(Thread, "run", thread_run);
    rt::setattr(faulthandler, "enable", fh_enable);
    if (!fh_register.is_none()) rt::setattr(faulthandler, "register", fh_register);
    adopt_shell(self);
  }

  py::object shell = rt::getattr(self, "shell");
  if (rt::truthy(shell))
    rt::call_method(shell, "run_cell", {}, {{"raw_cell", rt::lit(kMatplotlibCell)}, {"store_history", Py_False}});
  return py::none();
}

}  // namespace

PYBIND11_MODULE(engine_host, m) {
  M = new rt::Module(m);
  const rt::Module& mod = *M;
  mod.import("logging");
  mod.import("sys");
  mod.import_from("pathlib", {"Path"});
  mod.import_from("typing", {"Any", "List", "Optional"});
  mod.import("zmq");
  mod.import_from("ipykernel.iostream", {"IOPubThread"});
  mod.import_from("ipykernel.kernelapp", {"IPKernelApp", "_ctrl_c_message"});
  mod.import_from("IPython.core.application", {"catch_config_error"});
  try {
    mod.import_from("typing", {"Literal"});
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    mod.import_from("typing_extensions", {"Literal"});
  }

  py::object init = rt::function(
      mod,
      {.name = "initialize",
       .params = {P("self"), P("argv").list().none().ann("Optional[List[str]]"),
                  P("iopub_mode").def(py::str("bind")).ann("Literal['bind', 'connect']")},
       .ret = "None",
       .doc = "Initialize the application.",
       .qualname = "TavrinIPEngineHost.initialize"},
      initialize);

  rt::Class(mod, "TavrinIPEngineHost", py::make_tuple(mod.g("IPKernelApp")))
      .doc("The IPYKernel application class for Tavrin.")
      .annotate("_iopub_mode", "Literal['bind', 'connect']")
      .attr("_iopub_mode", py::str("bind"))
      .classmethod({.name = "instance", .params = {P("cls"), P("args").star(), P("kwargs").starstar()}}, instance)
      .method({.name = "_connect_socket", .params = {P("self"), P("s").ann("Any"), P("port").int_().ann("int")},
               .ret = "int"},
              connect_socket)
      .method({.name = "init_iopub",
               .params = {P("self"), P("context").ann("zmq.Context")},
               .ret = "None",
               .doc = "Initialize the iopub channel."},
              init_iopub)
      .method({.name = "log_connection_info",
               .params = {P("self")},
               .ret = "None",
               .doc = "Display connection info, and store ports."},
              log_connection_info)
      .attr("initialize", mod.g("catch_config_error")(init))
      .build();
}
