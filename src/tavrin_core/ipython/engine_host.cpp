// TavrinIPEngineHost: the kernel application a process without a notebook
// kernel of its own runs (pool workers, celery workers, a component built
// without a shell). Its IOPub socket is bound by the kernel or connected to a
// port another process bound (the display relay); given no port, it is bound
// inside the process, where no other process can read what a run prints.
//
// One application per process, initialised again for every request a worker
// handles. Each initialisation releases what the previous one in this process
// set up (sockets, IOPub/control/heartbeat threads, stream redirections) and
// keeps the one interactive shell, re-pointed at the new kernel and IOPub
// socket. It starts from free ports and the same configuration folders each
// time, and writes no connection file of its own. A worker forked from a
// process that ran a kernel (a notebook kernel or an engine host) drops the
// inherited application, kernel and shell singletons (a bare shell singleton
// of a terminal IPython too) and starts on a fresh ZeroMQ context; the shell
// it makes keeps its history in memory (see keep_history_in_memory).
//
// A connected IOPub socket reaches the display relay of the process that
// owns the pool, which may end this worker as soon as a run's result is
// there: the execution routine ends each such run with end_run (_end_run),
// which sees everything the run published out of the process, behind it an
// end-of-run marker the relay confirms to the waiting component.
//
// The process's standard streams are two objects for the life of the process
// (_WorkerStream), set up anew by every initialisation, so a stream that code
// kept from an earlier run (a logging handler, say) writes into the current
// run's output. A worker whose pyplot draws inline shows a run's figures at
// the run's end, as the kernel's inline backend does after a cell.
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "rt.hpp"

namespace py = pybind11;
using rt::P;

namespace {

// Process that last initialised the engine host (copied into forked children,
// where it no longer matches getpid()).
pid_t g_init_pid = 0;
// Process that found a kernel application or shell inherited through fork
// and dropped it.
pid_t g_forked_pid = 0;
// Process that loaded this module.
pid_t g_load_pid = 0;
// Handlers configure_tornado_logger added to the "tornado" logger during the
// last initialisation: released with the rest of it.
std::vector<py::object> g_tornado_handlers;
// Whether the connection file is one the base initialisation would create
// (and registered for removal at exit), not one it was given.
bool g_owns_connection_file = false;
// Whether the session signs with the key of a display relay (see
// set_session_key).
bool g_relay_signed = false;

// How long a connected IOPub socket waits for the relay's subscription (ms),
// and the end of a run for the IOPub thread to hand its messages over (s).
constexpr int kSubscriberWaitMs = 2000;
constexpr double kHandOverWait = 10.0;
// How long the end of a run waits for its output to leave a connected IOPub
// socket (ms). The relay holds only a few messages per peer and takes in the
// rest as it reads, so while it is held up for a moment (its thread waiting
// for the interpreter lock, say) the run's last output waits here.
constexpr int kDeliverLingerMs = 10000;

const char* const kMatplotlibCell =
    "try:\n"
    "    import matplotlib\n"
    "except (ImportError, ModuleNotFoundError):\n"
    "    pass\n"
    "else:\n"
    "    matplotlib.rcParams['backend'] = 'module://matplotlib_inline.backend_inline'";

// The kernel stream factory the base application uses unless configured
// otherwise; this application makes its streams with _WorkerStream instead.
const char* const kDefaultOutStream = "ipykernel.iostream.OutStream";
const char* const kInlineBackend = "module://matplotlib_inline.backend_inline";

// The process's standard streams, each with the interpreter's own one.
struct StdStream {
  const char* name;
  const char* own;
};
const StdStream kStdStreams[] = {{"stdout", "__stdout__"}, {"stderr", "__stderr__"}};

// The kernel's ports: the key log_connection_info stores each under, and the
// application's attribute.
struct Port {
  const char* key;
  const char* attr;
};
const Port kPorts[] = {{"shell", "shell_port"},
                       {"iopub", "iopub_port"},
                       {"stdin", "stdin_port"},
                       {"hb", "hb_port"},
                       {"control", "control_port"}};

// str(obj); a str stays the object it is.
py::object to_str(py::handle obj) {
  if (PyUnicode_Check(obj.ptr())) return py::reinterpret_borrow<py::object>(obj);
  return rt::str(obj);
}

// int(obj) as a C long.
long to_long(py::handle obj) {
  py::object number = rt::steal(PyNumber_Long(obj.ptr()));
  long value = PyLong_AsLong(number.ptr());
  if (value == -1 && PyErr_Occurred()) rt::rethrow();
  return value;
}

bool is_outstream(py::handle obj) {
  return rt::isinstance(obj, rt::getattr(rt::import("ipykernel.iostream"), "OutStream"));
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
  py::object outstream = rt::getattr(rt::import("ipykernel.iostream"), "OutStream");
  try {
    if (rt::isinstance(stream, outstream)) return false;
  } catch (py::error_already_set&) {
    return false;
  }
  py::object fd = fileno_or_none(stream);
  return PyLong_CheckExact(fd.ptr()) && rt::holds(fd, Py_GE, py::int_(0));
}

// An application whose IOPub thread does not run in this process: the kernel
// of a parent process this one was forked from (or a closed one).
bool is_stale_foreign(py::handle app) {
  py::object thread = rt::getattr(rt::getattr(app, "iopub_thread", py::none()), "thread", py::none());
  if (thread.is_none()) return false;
  return !rt::truthy(rt::call_method(thread, "is_alive"));
}

void clear_singleton(py::handle obj) {
  if (obj.is_none()) return;
  py::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()));
  if (rt::hasattr(cls, "clear_instance")) rt::call_method(cls, "clear_instance");
}

// Forget an application inherited through fork together with its kernel and
// shell: their sockets, threads and streams belong to the parent process and
// are neither used nor closed here.
void forget_inherited(py::handle app) {
  py::object kernel = rt::getattr(app, "kernel", py::none());
  py::object shell = rt::getattr(app, "shell", py::none());
  if (shell.is_none()) shell = rt::getattr(kernel, "shell", py::none());
  clear_singleton(app);
  clear_singleton(kernel);
  clear_singleton(shell);
  g_init_pid = 0;
  g_forked_pid = getpid();
}

// Whether this process was forked from another Python process: one that had
// loaded this module already, or the parent of a multiprocessing child.
bool is_forked_child() {
  if (g_load_pid != getpid()) return true;
  py::object parent = rt::call_method(rt::import("multiprocessing"), "parent_process");
  return !parent.is_none();
}

// A bare interactive shell singleton in a forked child (the process it was
// forked from is a terminal IPython, say, with no kernel application) is the
// parent's: the kernel shell the base initialisation makes would refuse to
// be a second singleton beside it (MultipleInstanceError). It is dropped like
// the shell of an inherited kernel application, and left untouched in the
// process that made it. A shell that an initialisation in this process made
// is this process's own.
void forget_inherited_shell() {
  py::object shell_class = rt::getattr(rt::import("IPython.core.interactiveshell"), "InteractiveShell");
  py::object shell = rt::getattr(shell_class, "_instance", py::none());
  if (shell.is_none() || g_init_pid == getpid() || !is_forked_child()) return;
  clear_singleton(shell);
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
  py::object os = rt::import("os");
  py::object stat = rt::import("stat");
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
  long read_end = to_long(fid);
  for (py::handle name : names) {
    long fd = to_long(name);
    if (fd <= 2 || fd == read_end) continue;
    py::object other;
    try {
      other = rt::call_method(os, "fstat", {py::int_(fd)});
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
      continue;
    }
    if (rt::truthy(rt::call_method(stat, "S_ISFIFO", {rt::getattr(other, "st_mode")})) &&
        rt::same_or_equal(rt::getattr(other, "st_ino"), rt::getattr(st, "st_ino")) &&
        rt::same_or_equal(rt::getattr(other, "st_dev"), rt::getattr(st, "st_dev")))
      rt::call_method(os, "close", {py::int_(fd)});
  }
  rt::call_method(os, "close", {fid});
}

// Close a kernel output stream of the previous initialisation: its watcher
// thread ends and the file descriptor it redirected is restored. Log handlers
// that ipykernel pointed at the stream's saved descriptor go back to the
// interpreter's stderr first.
void close_outstream(py::handle app, py::handle stream) {
  if (!is_outstream(stream) || rt::truthy(rt::getattr(stream, "closed"))) return;
  py::object sys = rt::import("sys"), os = rt::import("os");
  try {
    rt::call_method(stream, "flush");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  py::object copy = rt::getattr(stream, "_original_stdstream_copy", py::none());
  std::vector<py::object> detached;
  if (!copy.is_none()) {
    for (py::handle handler : rt::list(rt::getattr(rt::getattr(app, "log"), "handlers"))) {
      py::object hs = rt::getattr(handler, "stream", py::none());
      if (hs.is_none() || hs.is(rt::getattr(sys, "__stderr__")) || hs.is(rt::getattr(sys, "__stdout__"))) continue;
      py::object fd = fileno_or_none(hs);
      if (!fd.is_none() && rt::same_or_equal(fd, copy))
        detached.push_back(rt::call_method(handler, "setStream", {rt::getattr(sys, "__stderr__")}));
    }
    // The handlers' files own the saved descriptor: the stream restores
    // from a duplicate, and those files close the original.
    if (!detached.empty()) rt::setattr(stream, "_original_stdstream_copy", rt::call_method(os, "dup", {copy}));
  }
  py::object fid = rt::getattr(stream, "_fid", py::none());
  bool watched = rt::truthy(rt::getattr(stream, "_should_watch", py::none()));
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

// Wait until done() answers true, at most `seconds`, sleeping (the GIL
// released) between looks. Answers done()'s last answer.
bool wait_until(const std::function<bool()>& done, double seconds) {
  py::object sleep = rt::getattr(rt::import("time"), "sleep");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    rt::call(sleep, {py::float_(0.001)});
  }
  return true;
}

// Stop an IOPub thread of this process so that its event loop closes with no
// task pending. IOPubThread.stop() marks the thread stopped before its loop
// ends, and the thread then only requests the cancellation of its event-pipe
// clean-up task without running the loop again: the task stays pending in a
// closed loop, and when it is collected (a gc.collect() in a later run is
// enough) asyncio prints "Task was destroyed but it is pending!" into that
// run's stderr. So the task is cancelled on the thread's own loop, and seen
// finished, before the thread is stopped.
void stop_iopub_thread(py::handle iopub) {
  py::object thread = rt::getattr(iopub, "thread", py::none());
  auto alive = [&] { return !thread.is_none() && rt::truthy(rt::call_method(thread, "is_alive")); };
  auto task = [&] { return rt::getattr(iopub, "_event_pipe_gc_task", py::none()); };
  // The thread makes the task as its loop starts.
  if (alive() && wait_until([&] { return !task().is_none() || !alive(); }, 5.0)) {
    py::object gc_task = task();
    if (!gc_task.is_none() && !rt::truthy(rt::call_method(gc_task, "done"))) {
      rt::call_method(rt::getattr(iopub, "io_loop"), "add_callback", {rt::getattr(gc_task, "cancel")});
      wait_until([&] { return rt::truthy(rt::call_method(gc_task, "done")) || !alive(); }, 5.0);
    }
  }
  rt::call_method(iopub, "stop");
  rt::call_method(iopub, "close");
  rt::call_method(rt::import("atexit"), "unregister", {rt::getattr(iopub, "stop")});
}

// IPython's initialisation appends the environment's and the system's
// configuration folders to config_file_paths every time it runs (the profile
// folder only the first time). Take off what the previous one appended, so
// that each initialisation searches the same folders for its configuration,
// not a list three entries longer per request.
void forget_config_folders(py::handle app) {
  py::object application = rt::import("IPython.core.application");
  py::list appended = rt::list(rt::getattr(application, "ENV_CONFIG_DIRS"));
  for (py::handle dir : rt::getattr(application, "SYSTEM_CONFIG_DIRS")) appended.append(dir);
  py::object paths = rt::getattr(app, "config_file_paths", py::none());
  Py_ssize_t k = PyList_GET_SIZE(appended.ptr());
  if (k == 0 || !PyList_Check(paths.ptr())) return;
  // The profile folder stays first.
  for (Py_ssize_t n = PyList_GET_SIZE(paths.ptr()); n - k >= 1; n -= k) {
    py::object tail = rt::steal(PyList_GetSlice(paths.ptr(), n - k, n));
    if (!rt::eq(tail, appended)) break;
    if (PyList_SetSlice(paths.ptr(), n - k, n, nullptr) < 0) rt::rethrow();
  }
}

// Every kernel makes a debugger, whose locks the debugger's library lists
// (by weak reference) to reset them after a fork; the list only grows. Drop
// the references of the locks already gone with earlier kernels.
void forget_dead_debugger_locks() {
  py::object constants = rt::get(rt::getattr(rt::import("sys"), "modules"), rt::lit("_pydevd_bundle.pydevd_constants"));
  py::object locks = rt::getattr(constants, "_fork_safe_locks", py::none());
  if (!PyList_Check(locks.ptr())) return;
  py::list alive;
  for (py::handle ref : locks)
    if (!rt::call(ref).is_none()) alive.append(ref);
  if (PyList_SetSlice(locks.ptr(), 0, PyList_GET_SIZE(locks.ptr()), alive.ptr()) < 0) rt::rethrow();
}

// Close the kernel's output streams (their buffered text goes out first) and
// give the process its own streams and display hook back. The kernel keeps
// the streams made for it even after reset_io handed the process its own
// streams back.
void release_streams(py::handle app) {
  py::object sys = rt::import("sys");
  py::object kernel = rt::getattr(app, "kernel", py::none());
  py::object streams[2] = {rt::getattr(kernel, "_stdout", py::none()), rt::getattr(kernel, "_stderr", py::none())};
  for (int i = 0; i < 2; ++i) {
    const StdStream& std_stream = kStdStreams[i];
    py::object current = rt::getattr(sys, std_stream.name);
    close_outstream(app, streams[i]);
    for (auto& s : streams)
      if (current.is(s)) rt::setattr(sys, std_stream.name, rt::getattr(sys, std_stream.own));
  }
  py::object hook = rt::getattr(app, "displayhook", py::none());
  if (!hook.is_none() && rt::getattr(sys, "displayhook").is(hook))
    rt::setattr(sys, "displayhook", rt::getattr(sys, "__displayhook__"));
}

// The context of a connected IOPub socket (see init_iopub): destroying it
// waits, up to the socket's linger, until what was sent has left the process.
void destroy_iopub_context(py::handle app) {
  py::object ctx = rt::getattr(app, "_iopub_context", py::none());
  if (ctx.is_none()) return;
  rt::setattr(app, "_iopub_context", py::none());
  if (!rt::truthy(rt::getattr(ctx, "closed"))) rt::call_method(ctx, "destroy");
}

// Release what the previous initialisation in this process set up, so that
// the base initialisation can run again (it refuses a second context).
void release_previous(py::handle app) {
  py::object atexit = rt::import("atexit"), gc = rt::import("gc");
  py::object kernel = rt::getattr(app, "kernel", py::none());

  release_streams(app);

  // Control thread first: its loop serves the control and debugger streams.
  py::object control = rt::getattr(app, "control_thread", py::none());
  if (!control.is_none() && rt::truthy(rt::call_method(control, "is_alive"))) {
    rt::call_method(control, "stop");
    rt::call_method(control, "join", {py::int_(30)});
  }
  if (!kernel.is_none()) {
    for (const char* name : {"shell_stream", "control_stream", "debugpy_stream"}) {
      py::object stream = rt::getattr(kernel, name, py::none());
      if (!stream.is_none() && !rt::truthy(rt::call_method(stream, "closed"))) rt::call_method(stream, "close");
    }
    close_socket(rt::getattr(kernel, "stdin_socket", py::none()));
    py::object callbacks = rt::getattr(gc, "callbacks");
    py::object cleaner = rt::getattr(kernel, "_clean_thread_parent_frames", py::none());
    if (!cleaner.is_none() && rt::contains(callbacks, cleaner)) rt::call_method(callbacks, "remove", {cleaner});
    clear_singleton(kernel);
  }
  for (const char* name : {"shell_socket", "stdin_socket", "control_socket", "debugpy_socket", "debug_shell_socket"})
    close_socket(rt::getattr(app, name, py::none()));

  py::object iopub = rt::getattr(app, "iopub_thread", py::none());
  if (!iopub.is_none()) {
    stop_iopub_thread(iopub);
    rt::setattr(app, "iopub_thread", py::none());
  }
  destroy_iopub_context(app);
  py::object heartbeat = rt::getattr(app, "heartbeat", py::none());
  if (!heartbeat.is_none()) {
    rt::call_method(rt::getattr(heartbeat, "context"), "term");
    rt::call_method(heartbeat, "join", {py::int_(30)});
    rt::setattr(app, "heartbeat", py::none());
  }
  py::object tornado = rt::call_method(rt::import("logging"), "getLogger", {rt::lit("tornado")});
  for (auto& h : g_tornado_handlers) rt::call_method(tornado, "removeHandler", {h});
  g_tornado_handlers.clear();
  forget_dead_debugger_locks();

  // No connection file of ours was written (see write_connection_file), but
  // the base registers its removal, and that of the ipc socket files, at
  // every initialisation: do it now and drop the registration.
  if (g_owns_connection_file) {
    rt::call_method(app, "cleanup_connection_file");
    rt::call_method(atexit, "unregister", {rt::getattr(app, "cleanup_connection_file")});
  }

  rt::call_method(atexit, "unregister", {rt::getattr(app, "close")});
  py::object context = rt::getattr(app, "context", py::none());
  if (!context.is_none()) rt::call_method(context, "destroy");
  rt::setattr(app, "context", py::none());
}

// Before the base initialisation redirects them: give each standard stream
// that has no descriptor of its own (celery's logging proxy, a parent
// kernel's stream inherited through fork) the interpreter's own stream back.
// Returns false when a stream still has no descriptor to watch.
bool prepare_std_streams() {
  py::object sys = rt::import("sys");
  bool ok = true;
  for (const StdStream& std_stream : kStdStreams) {
    if (has_own_fd(rt::getattr(sys, std_stream.name))) continue;
    py::object own = rt::getattr(sys, std_stream.own);
    if (has_own_fd(own))
      rt::setattr(sys, std_stream.name, own);
    else
      ok = false;
  }
  return ok;
}

// After an initialisation that reused the process's shell: point it at the
// new kernel and drop the repeated registrations.
void adopt_shell(py::handle app) {
  py::object shell = rt::getattr(app, "shell", py::none());
  if (shell.is_none()) return;
  py::object kernel = rt::getattr(app, "kernel", py::none());
  if (!kernel.is_none() && rt::hasattr(shell, "kernel")) rt::setattr(shell, "kernel", kernel);
  py::object configurables = rt::getattr(shell, "configurables", py::none());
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
    rt::set_item(configurables, py::slice(0, PyList_GET_SIZE(configurables.ptr()), 1), unique);
  }
  py::object data_pub = rt::getattr(shell, "_data_pub", py::none());
  if (!data_pub.is_none()) {
    py::object pub = rt::getattr(shell, "display_pub");
    rt::setattr(data_pub, "session", rt::getattr(pub, "session"));
    rt::setattr(data_pub, "pub_socket", rt::getattr(pub, "pub_socket"));
  }
}

// ---- the process's standard streams ----------------------------------------

// Every initialisation makes kernel streams for the new IOPub channel, and
// each run's end closes them. Code that kept a stream of an earlier run (a
// logging handler made by basicConfig holds sys.stderr) would write into a
// closed stream for good: every later log line a "--- Logging error ---".
// So the streams are one object per name for the life of the process,
// closed at the end of a run and set up anew (the same object) by the next
// initialisation; between runs they write to the interpreter's own stream,
// where sys.stdout and sys.stderr then point too.

// The interpreter's own stream of a kernel stream's name.
py::object own_stream(py::handle stream) {
  py::object name = rt::getattr(stream, "name", py::none());
  bool err = PyUnicode_Check(name.ptr()) && rt::eq(name, rt::lit("stderr"));
  return rt::getattr(rt::import("sys"), err ? "__stderr__" : "__stdout__");
}

// Closed: between two runs (or before the first). A stream counts as set up
// only once it is set up entirely, and as closed from the start of closing,
// so that a thread writing meanwhile never meets a stream half made.
bool stream_closed(py::handle stream) { return !rt::truthy(rt::getattr(stream, "_live")); }

// This process's stream of the name the kernel asks for (the third argument);
// one inherited through fork belongs to the parent and is left to it.
py::object worker_stream_new(py::handle cls, py::handle args, py::handle kwargs) {
  py::object name = PyTuple_GET_SIZE(args.ptr()) > 2
                        ? py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), 2))
                    : kwargs ? rt::get(kwargs, rt::lit("name"))
                             : py::none();
  py::object streams = rt::getattr(cls, "_streams");
  py::object found = rt::get(streams, name);
  if (!found.is_none() && rt::eq(rt::getattr(found, "_master_pid", py::none()), py::int_(getpid()))) return found;
  py::object made = rt::call(rt::getattr(rt::global("OutStream"), "__new__"), {cls});
  rt::set_item(streams, name, made);
  return made;
}

// Sets the stream up for the new channel as a new kernel stream would be: what
// the last run left on it (its closed pipe's descriptors, a write replaced
// while it ran) goes first.
void worker_stream_init(py::handle self, py::handle args, py::handle kwargs) {
  // Still open (or left half set up by an interrupted initialisation): its
  // redirection of the descriptor is undone first.
  if (!rt::getattr(self, "pub_thread", py::none()).is_none()) rt::call_method(self, "close");
  py::object own = rt::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
  PyDict_Clear(own.ptr());
  py::object init_args = rt::steal(PySequence_Concat(py::make_tuple(self).ptr(), args.ptr()));
  rt::apply(rt::getattr(rt::global("OutStream"), "__init__"), init_args, kwargs);
  rt::setattr(self, "_live", Py_True);
}

void worker_stream_close(py::handle self) {
  rt::setattr(self, "_live", Py_False);
  rt::call(rt::getattr(rt::global("OutStream"), "close"), {self});
}

py::object worker_stream_write(py::handle self, py::handle string) {
  if (!stream_closed(self)) return rt::call(rt::getattr(rt::global("OutStream"), "write"), {self, string});
  py::object own = own_stream(self);
  if (!own.is_none()) return rt::call_method(own, "write", {string});
  if (!PyUnicode_Check(string.ptr()))
    rt::raise(PyExc_TypeError, "write() argument must be str, not %.200s", rt::type_name(string));
  return py::int_(PyUnicode_GET_LENGTH(string.ptr()));
}

// Each line through write, whatever write is now (the output tap's during a run).
void worker_stream_writelines(py::handle self, py::handle sequence) {
  for (py::handle line : py::iter(sequence)) rt::call_method(self, "write", {line});
}

void worker_stream_flush(py::handle self) {
  if (!stream_closed(self)) {
    rt::call(rt::getattr(rt::global("OutStream"), "flush"), {self});
    return;
  }
  py::object own = own_stream(self);
  if (!own.is_none()) rt::call_method(own, "flush");
}

// A closed stream's saved descriptor is closed (and its number may be reused).
py::object worker_stream_fileno(py::handle self) {
  if (!stream_closed(self)) return rt::call(rt::getattr(rt::global("OutStream"), "fileno"), {self});
  py::object own = own_stream(self);
  if (own.is_none()) rt::raise(rt::getattr(rt::import("io"), "UnsupportedOperation").ptr(), "fileno");
  return rt::call_method(own, "fileno");
}

// ---- figures ----------------------------------------------------------------

// Whether pyplot draws through the inline backend here. Only what is already
// imported is looked at (matplotlib is never imported for this), and the
// backend setting is read as stored, without resolving it.
bool draws_inline() {
  py::object modules = rt::getattr(rt::import("sys"), "modules");
  if (rt::get(modules, rt::lit("matplotlib.pyplot")).is_none() ||
      rt::get(modules, rt::lit("matplotlib_inline.backend_inline")).is_none())
    return false;
  py::object rc = rt::getattr(rt::get(modules, rt::lit("matplotlib")), "rcParams", py::none());
  if (!PyDict_Check(rc.ptr())) return false;
  PyObject* backend = PyDict_GetItemWithError(rc.ptr(), rt::lit("backend").ptr());
  if (!backend) {
    if (PyErr_Occurred()) rt::rethrow();
    return false;
  }
  py::handle b(backend);
  return rt::same_or_equal(b, rt::lit(kInlineBackend)) || rt::same_or_equal(b, rt::lit("inline"));
}

// The inline backend shows a cell's open figures, and closes them, when the
// cell ends (its flush_figures, which the kernel's matplotlib set-up registers
// on its shell's post_execute event). It registers itself on the shell of the
// process where it is first loaded: a worker forked from a notebook kernel
// that had drawn already inherits it loaded, registered on the kernel's shell,
// and the shell made here would never show a figure. Registered here as the
// kernel does it, with the figure formats that make a figure an image; the
// figures such a worker inherits were the parent's and are closed.
void show_figures_at_cell_end(py::handle shell) {
  py::object inline_backend =
      rt::get(rt::getattr(rt::import("sys"), "modules"), rt::lit("matplotlib_inline.backend_inline"));
  py::object flush = rt::getattr(inline_backend, "flush_figures");
  py::object events = rt::getattr(shell, "events");
  if (rt::contains(rt::item(rt::getattr(events, "callbacks"), rt::lit("post_execute")), flush)) return;
  if (is_forked_child()) {
    py::object pyplot = rt::get(rt::getattr(rt::import("sys"), "modules"), rt::lit("matplotlib.pyplot"));
    rt::call_method(pyplot, "close", {rt::lit("all")});
  }
  py::object config =
      rt::call_method(rt::getattr(inline_backend, "InlineBackend"), "instance", {}, {{"parent", shell}});
  rt::setattr(config, "shell", shell);
  py::object configurables = rt::getattr(shell, "configurables");
  if (!rt::contains(configurables, config)) rt::call_method(configurables, "append", {config});
  rt::apply(rt::getattr(inline_backend, "select_figure_formats"),
            py::make_tuple(shell, rt::getattr(config, "figure_formats")), rt::getattr(config, "print_figure_kwargs"));
  rt::call_method(events, "register", {rt::lit("post_execute"), flush});
}

// ---- the class's functions --------------------------------------------------

py::object instance(py::handle cls, py::handle args, py::handle kwargs) {
  py::object current = rt::getattr(cls, "_instance", py::none());
  if (!current.is_none()) {
    bool inherited = rt::isinstance(current, rt::global("TavrinIPEngineHost"))
                         ? g_init_pid != 0 && g_init_pid != getpid()
                         : is_stale_foreign(current);
    if (inherited) forget_inherited(current);
  }
  forget_inherited_shell();
  return rt::apply(rt::getattr(rt::super(rt::global("TavrinIPEngineHost"), cls), "instance"), args, kwargs);
}

py::object connect_socket(py::handle self, py::handle s, py::handle port) {
  py::object chosen = py::reinterpret_borrow<py::object>(port);
  py::object transport = to_str(rt::getattr(self, "transport"));
  py::object ip = to_str(rt::getattr(self, "ip"));
  py::object iface = rt::add(rt::add(transport, rt::lit("://")), ip);
  py::object Path = rt::global("Path");
  auto ipc_path = [&](py::handle p) { return rt::add(rt::add(ip, rt::lit("-")), to_str(p)); };
  if (rt::same_or_equal(transport, rt::lit("tcp"))) {
    if (rt::holds(chosen, Py_LE, py::int_(0))) {
      chosen = rt::expect(rt::call_method(s, "bind_to_random_port", {iface}), rt::Type::Int);
    } else {
      rt::call_method(s, "connect", {rt::add(rt::add(rt::add(rt::lit("tcp://"), ip), rt::lit(":")), to_str(chosen))});
    }
  } else if (rt::same_or_equal(transport, rt::lit("ipc"))) {
    if (rt::holds(chosen, Py_LE, py::int_(0))) {
      // The first free path of ip-1, ip-2, ...
      chosen = py::int_(1);
      py::object path = ipc_path(chosen);
      while (rt::truthy(rt::call_method(rt::call(Path, {path}), "exists"))) {
        chosen = rt::expect(rt::add(chosen, py::int_(1)), rt::Type::Int);
        path = ipc_path(chosen);
      }
      rt::call_method(s, "bind", {rt::add(rt::lit("ipc://"), path)});
    } else {
      rt::call_method(s, "connect", {rt::add(rt::lit("ipc://"), ipc_path(chosen))});
    }
  }
  return rt::expect(chosen, rt::Type::Int);
}

// Wait, at most kSubscriberWaitMs milliseconds, until the subscriber a connected
// IOPub socket reaches has subscribed. Until its subscription has come
// through, a publisher drops what it sends, so the first output of a run
// would be lost. The subscription message is read off the socket.
void wait_for_subscriber(py::handle sock) {
  py::object zmq = rt::global("zmq");
  py::object ready = rt::call_method(sock, "poll", {py::int_(kSubscriberWaitMs), rt::getattr(zmq, "POLLIN")});
  if (rt::truthy(ready)) rt::call_method(sock, "recv", {rt::getattr(zmq, "NOBLOCK")});
}

// The IOPub socket of a kernel given no port to publish on (a run with no
// display relay to reach, a component's kernel in a process without a shell):
// nothing outside the process is meant to read it, and a loopback port would
// hand every write of its runs (printed secrets included) to whichever local
// process subscribes there. It is bound inside the process instead, where
// nothing subscribes and what it publishes is dropped; its port is 0.
void bind_in_process(py::handle app, py::handle sock) {
  static unsigned long long made = 0;
  std::string endpoint = "inproc://tavrin-iopub-" + std::to_string(getpid()) + "-" + std::to_string(++made);
  rt::call_method(sock, "bind", {py::str(endpoint)});
  rt::setattr(app, "iopub_port", py::int_(0));
}

void init_iopub(py::handle self, py::handle context) {
  py::object zmq = rt::global("zmq");
  py::object mode = rt::getattr(self, "_iopub_mode");
  bool connect = rt::same_or_equal(mode, rt::lit("connect"));
  // A connected socket publishes to the display relay of another process,
  // which may end this one (a pool's terminate) as soon as the run's result
  // has arrived. So it lives on a context of its own, which end_run destroys
  // to see the run's output out of the process first (as ipykernel does for
  // the pipe of a forked child), and it is an XPUB, which tells when the
  // relay has subscribed. It never drops at a high-water mark: the relay
  // reads at its own pace.
  py::object sock;
  if (connect) {
    py::object own = rt::call_method(zmq, "Context");
    rt::setattr(self, "_iopub_context", own);
    sock = rt::call_method(own, "socket", {rt::getattr(zmq, "XPUB")});
    rt::setattr(sock, "sndhwm", py::int_(0));
  } else {
    sock = rt::call_method(context, "socket", {rt::getattr(zmq, "PUB")});
  }
  rt::setattr(self, "iopub_socket", sock);
  rt::setattr(sock, "linger", py::int_(connect ? kDeliverLingerMs : 1000));
  bool bind = rt::same_or_equal(mode, rt::lit("bind"));
  if ((bind || connect) && !rt::holds(rt::getattr(self, "iopub_port"), Py_GT, py::int_(0))) {
    bind_in_process(self, sock);
  } else if (bind) {
    rt::setattr(self, "iopub_port", rt::call_method(self, "_bind_socket", {sock, rt::getattr(self, "iopub_port")}));
  } else if (connect) {
    rt::setattr(self, "iopub_port", rt::call_method(self, "_connect_socket", {sock, rt::getattr(self, "iopub_port")}));
    wait_for_subscriber(sock);
  }
  rt::call_method(rt::getattr(self, "log"), "debug",
                  {rt::add(rt::lit("iopub PUB Channel on port: "), to_str(rt::getattr(self, "iopub_port")))});

  // Remember the handlers configure_tornado_logger adds: released with the
  // rest. The logger appends to its handler list in place, so what was there
  // before is a copy.
  py::object tornado = rt::call_method(rt::global("logging"), "getLogger", {rt::lit("tornado")});
  py::list before = rt::list(rt::getattr(tornado, "handlers"));
  rt::call_method(self, "configure_tornado_logger");
  for (py::handle h : rt::list(rt::getattr(tornado, "handlers")))
    if (!rt::contains(before, h)) g_tornado_handlers.push_back(py::reinterpret_borrow<py::object>(h));

  py::object thread = rt::call(rt::global("IOPubThread"), {rt::getattr(self, "iopub_socket")}, {{"pipe", Py_True}});
  rt::setattr(self, "iopub_thread", thread);
  rt::call_method(thread, "start");
  rt::setattr(self, "iopub_socket", rt::getattr(thread, "background_socket"));
}

// Processes forked from the run (a cell's os.fork(), a fork-based pool) send
// what they print to this process's IOPub thread through its pipe, and the
// thread passes it on as it reads it. What they sent before the run ended is
// read now, so that it goes out before the end-of-run marker instead of being
// left behind when the thread stops. Bounded like every wait here.
void take_in_forked_output(py::handle iopub) {
  py::object pipe_in = rt::getattr(iopub, "_pipe_in", py::none());
  if (pipe_in.is_none()) return;
  py::object read = rt::call_method(rt::import("threading"), "Event");
  py::object take_in = rt::function(
      rt::this_module(), "_take_in_forked_output",
      [](py::handle stream, py::handle done) {
        try {
          rt::call_method(stream, "flush", {rt::getattr(rt::import("zmq"), "POLLIN")});
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_Exception)) throw;
        }
        rt::call(done);
      },
      rt::bind(pipe_in, rt::getattr(read, "set")), rt::returns("None"));
  rt::call_method(iopub, "schedule", {take_in});
  rt::call_method(read, "wait", {py::float_(kHandOverWait)});
}

// The end of a run on a connected IOPub socket: what the run wrote still
// buffered in the kernel streams goes out, then the end-of-run marker
// (topic "end_of_run", content {"token": token}; none without a token), which
// the display relay confirms once it has republished everything before it;
// then the IOPub thread stops and its context is destroyed, which returns
// once all of it has left the process (or after the socket's linger, when the
// relay is gone). The kernel streams and display hook end with it: until the
// next initialisation nothing of this process goes to the relay. Every wait
// here is bounded.
void end_run(py::handle self, py::handle token) {
  if (!rt::same_or_equal(rt::getattr(self, "_iopub_mode"), rt::lit("connect"))) return;
  py::object iopub = rt::getattr(self, "iopub_thread", py::none());
  if (iopub.is_none() || rt::getattr(self, "_iopub_context", py::none()).is_none()) return;
  py::object thread = rt::getattr(iopub, "thread", py::none());
  if (!thread.is_none() && rt::truthy(rt::call_method(thread, "is_alive"))) {
    release_streams(self);
    take_in_forked_output(iopub);
    if (!token.is_none()) {
      py::dict content;
      rt::set_item(content, rt::lit("token"), token);
      rt::call_method(rt::getattr(self, "session"), "send", {rt::getattr(self, "iopub_socket"), rt::lit("end_of_run")},
                      {{"content", content}, {"ident", py::bytes("end_of_run")}});
    }
    // The IOPub thread runs what it is given in order: once this event is
    // set, everything before it has been handed to the socket.
    py::object sent = rt::call_method(rt::import("threading"), "Event");
    rt::call_method(iopub, "schedule", {rt::getattr(sent, "set")});
    rt::call_method(sent, "wait", {py::float_(kHandOverWait)});
  }
  stop_iopub_thread(iopub);
  destroy_iopub_context(self);
}

void log_connection_info(py::handle self) {
  py::object Path = rt::global("Path");
  py::object connection_file = rt::getattr(self, "connection_file");
  py::object basename = rt::getattr(rt::call(Path, {connection_file}), "name");
  py::object tail = connection_file;
  if (rt::same_or_equal(basename, connection_file) ||
      rt::same_or_equal(to_str(rt::getattr(rt::call(Path, {connection_file}), "parent")),
                        rt::getattr(self, "connection_dir")))
    tail = basename;
  py::object lines[] = {py::reinterpret_borrow<py::object>(rt::lit("To connect another client to this kernel, use:")),
                        rt::add(rt::lit("    --existing "), to_str(tail))};
  py::object log = rt::getattr(self, "log");
  for (const py::object& line : lines) rt::call_method(log, "info", {line});
  if (!rt::truthy(rt::getattr(self, "parent_handle")) &&
      rt::holds(rt::call(rt::global("int"), {rt::getattr(self, "log_level")}), Py_LE,
                rt::getattr(rt::global("logging"), "INFO"))) {
    py::object print = rt::global("print");
    py::object out = rt::getattr(rt::global("sys"), "__stdout__");
    rt::call(print, {rt::global("_ctrl_c_message")}, {{"file", out}});
    for (const py::object& line : lines) rt::call(print, {line}, {{"file", out}});
  }
  py::dict ports;
  for (const Port& port : kPorts) rt::set_item(ports, rt::lit(port.key), rt::getattr(self, port.attr));
  rt::setattr(self, "_ports", ports);
}

// The connection file tells a client how to attach to this kernel. Nothing
// attaches to a worker's kernel, and a pool terminates its workers without
// running their exit handlers, so a file written here would stay in the
// Jupyter runtime dir for good: none is written. A connection file this
// application was given (the base found it and read its ports) is updated as
// the base application does. Since none of ours is ever written, one that
// exists now was given.
void write_connection_file(py::handle self) {
  py::object path = rt::call(rt::global("Path"), {rt::getattr(self, "abs_connection_file")});
  g_owns_connection_file = !rt::truthy(rt::call_method(path, "exists"));
  // A connection file holds the session's key: a relay's key is written
  // nowhere.
  if (!g_owns_connection_file && !g_relay_signed)
    rt::call_method(rt::super(rt::global("TavrinIPEngineHost"), self), "write_connection_file");
}

// The session signs what the kernel publishes. Connected to a display relay,
// it signs with that relay's key (the relay drops what its key did not
// sign); otherwise a key this process drew once a relay's key was in use, so
// no later run signs with a relay's key it was not given.
void set_session_key(py::handle app, py::handle relay_key) {
  if (relay_key.is_none() && !g_relay_signed) return;
  py::object key = relay_key.is_none() ? rt::call(rt::getattr(rt::import("jupyter_client.session"), "new_id_bytes"))
                                       : py::reinterpret_borrow<py::object>(relay_key);
  rt::setattr(rt::getattr(app, "session"), "key", key);
  g_relay_signed = !relay_key.is_none();
}

void initialize(py::handle self, py::handle argv, py::handle iopub_mode, py::handle relay_key) {
  rt::setattr(self, "_iopub_mode", iopub_mode);
  // What reset_io gives back: the base initialisation ignores SIGINT.
  rt::setattr(self, "_sigint_before",
              rt::call_method(rt::import("signal"), "getsignal", {rt::getattr(rt::import("signal"), "SIGINT")}));

  bool again = !rt::getattr(self, "context", py::none()).is_none();
  if (again) {
    if (g_init_pid == getpid()) {
      release_previous(self);
    } else {
      // Set up by the process this one was forked from: leave it alone.
      clear_singleton(rt::getattr(self, "kernel", py::none()));
      clear_singleton(rt::getattr(self, "shell", py::none()));
      rt::setattr(self, "connection_file", rt::lit(""));
      g_owns_connection_file = false;
      rt::setattr(self, "context", py::none());
      rt::setattr(self, "iopub_thread", py::none());
      rt::setattr(self, "_iopub_context", py::none());
      rt::setattr(self, "heartbeat", py::none());
      g_tornado_handlers.clear();
      g_forked_pid = getpid();
    }
    // Every port the previous initialisation picked was released with its
    // socket (or belongs to another process): a remembered one may have been
    // taken since, and a socket bound to it again fails (the heartbeat thread
    // then dies printing "Address already in use"). Ports come from this
    // call's options, a given connection file or free ones.
    for (const Port& port : kPorts) rt::setattr(self, port.attr, py::int_(0));
    forget_config_folders(self);
  }

  if (g_forked_pid == getpid()) keep_history_in_memory(self);
  if (rt::same_or_equal(to_str(rt::getattr(self, "outstream_class", py::none())), rt::lit(kDefaultOutStream)))
    rt::setattr(self, "outstream_class", rt::add(rt::global("__name__"), rt::lit("._WorkerStream")));
  set_session_key(self, relay_key);

  // Without a descriptor to watch, the kernel streams must not try to.
  bool fds_ok = prepare_std_streams();
  py::object capture = rt::getattr(self, "capture_fd_output");
  if (!fds_ok) rt::setattr(self, "capture_fd_output", Py_False);

  // The kernel object made by each initialisation wraps Thread.__init__ and
  // Thread.run again, and its IO patching wraps faulthandler.enable and
  // faulthandler.register again; keep only the first wrapping, or a worker
  // serving many requests ends in a RecursionError.
  py::object Thread = rt::getattr(rt::import("threading"), "Thread");
  py::object thread_init = rt::getattr(Thread, "__init__"), thread_run = rt::getattr(Thread, "run");
  py::object faulthandler = rt::import("faulthandler");
  py::object fh_enable = rt::getattr(faulthandler, "enable");
  py::object fh_register = rt::getattr(faulthandler, "register", py::none());
  py::object base_initialize = rt::getattr(rt::super(rt::global("TavrinIPEngineHost"), self), "initialize");
  rt::finally(
      [&] {
        if (again) {
          // Each kernel output stream sets a context variable of its own in
          // the calling context and never unsets it: made anew for every
          // request, they would pile up in the worker's main context. Later
          // initialisations run in a copy of it (the streams fall back to
          // their process-wide parent header, which is the same empty one).
          py::object context = rt::call_method(rt::import("contextvars"), "copy_context");
          rt::call_method(context, "run", {base_initialize}, {{"argv", argv}});
        } else {
          rt::call(base_initialize, {}, {{"argv", argv}});
        }
      },
      [&] {
        if (!fds_ok) rt::setattr(self, "capture_fd_output", capture);
      });
  g_init_pid = getpid();
  if (again) {
    rt::setattr(Thread, "__init__", thread_init);
    rt::setattr(Thread, "run", thread_run);
    rt::setattr(faulthandler, "enable", fh_enable);
    if (!fh_register.is_none()) rt::setattr(faulthandler, "register", fh_register);
    adopt_shell(self);
  }

  py::object shell = rt::getattr(self, "shell");
  if (rt::truthy(shell)) {
    // Read before the start-up cell, which sets the backend setting itself.
    bool inline_figures = draws_inline();
    rt::call_method(shell, "run_cell", {}, {{"raw_cell", rt::lit(kMatplotlibCell)}, {"store_history", Py_False}});
    // Without it the worker still serves the run, its figures unshown.
    if (inline_figures) {
      try {
        show_figures_at_cell_end(shell);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        e.discard_as_unraisable("showing figures at a cell's end");
      }
    }
  }
}

// Gives the process back its own standard streams: the stream objects and the
// display hook (as the base does), the descriptors 1 and 2 that the kernel
// streams had redirected into their pipes (so a write to them, a child
// process's output, goes where the process's own output goes, at once), and
// the SIGINT handler that the initialisation replaced by "ignore" (so Ctrl-C
// stops the process's own code again). A worker never calls it: it keeps the
// kernel's streams and its SIGINT handling.
void reset_io(py::handle self) {
  release_streams(self);
  rt::call_method(rt::super(rt::global("TavrinIPEngineHost"), self), "reset_io");
  py::object before = rt::getattr(self, "_sigint_before");
  if (before.is_none()) return;
  rt::setattr(self, "_sigint_before", py::none());
  py::object signal = rt::import("signal");
  py::object sigint = rt::getattr(signal, "SIGINT");
  // Only the initialisation's own "ignore" is undone: a handler set since stays.
  if (!rt::same_or_equal(rt::call_method(signal, "getsignal", {sigint}), rt::getattr(signal, "SIG_IGN"))) return;
  try {
    rt::call_method(signal, "signal", {sigint, before});
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;  // not the main thread: its handlers are not this thread's to set
  }
}

}  // namespace

TAVRIN_MODULE(engine_host, mod) {
  g_load_pid = getpid();
  mod.import("logging");
  mod.import("sys");
  mod.import_from("pathlib", {"Path"});
  mod.import_from("typing", {"Any", "List", "Optional"});
  mod.import("zmq");
  mod.import_from("ipykernel.iostream", {"IOPubThread", "OutStream"});
  mod.import_from("ipykernel.kernelapp", {"IPKernelApp", "_ctrl_c_message"});
  mod.import_from("IPython.core.application", {"catch_config_error"});
  mod.import_from_first({"typing", "typing_extensions"}, {"Literal"});

  rt::Class(mod, "_WorkerStream", py::make_tuple(mod.global("OutStream")))
      .doc(
          "A standard stream of a worker kernel: one object per name for the life of the process, set up anew by\n"
          "every initialisation, so that a stream kept from an earlier run writes into the current run's output.\n"
          "Between runs it writes to the interpreter's own stream.")
      .attr("_streams", py::dict())
      .attr("_live", py::bool_(false))
      .staticmethod("__new__", worker_stream_new, P("cls"), P("args").star(), P("kwargs").starstar())
      .method("__init__", worker_stream_init, P("args").star(), P("kwargs").starstar(), rt::returns("None"))
      .method("write", worker_stream_write, P("string").ann("str"), rt::returns("Optional[int]"))
      .method("writelines", worker_stream_writelines, P("sequence"), rt::returns("None"))
      .method("flush", worker_stream_flush, rt::returns("None"))
      .method("close", worker_stream_close, rt::returns("None"))
      .method("fileno", worker_stream_fileno, rt::returns("int"))
      .build();

  // Made apart: the class holds it wrapped by catch_config_error.
  py::object init =
      rt::function(mod, "initialize", initialize, P("self"), P("argv").list().none().ann("Optional[List[str]]"),
                   P("iopub_mode").def(py::str("bind")).ann("Literal['bind', 'connect']"),
                   P("relay_key").kwonly().bytes().none().ann("Optional[bytes]"), rt::returns("None"),
                   rt::doc("Initialize the application."), rt::qualname("TavrinIPEngineHost.initialize"));

  rt::Class(mod, "TavrinIPEngineHost", py::make_tuple(mod.global("IPKernelApp")))
      .doc("The IPYKernel application class for Tavrin.")
      .annotate("_iopub_mode", "Literal['bind', 'connect']")
      .attr("_iopub_mode", py::str("bind"))
      .classmethod("instance", instance, P("args").star(), P("kwargs").starstar())
      .method("_connect_socket", connect_socket, P("s").ann("Any"), P("port").int_().ann("int"), rt::returns("int"))
      .method("init_iopub", init_iopub, P("context").ann("zmq.Context"), rt::returns("None"),
              rt::doc("Initialize the iopub channel."))
      .method("log_connection_info", log_connection_info, rt::returns("None"),
              rt::doc("Display connection info, and store ports."))
      .method("write_connection_file", write_connection_file, rt::returns("None"))
      .attr("_iopub_context", py::none())
      .attr("_sigint_before", py::none())
      .method("reset_io", reset_io, rt::returns("None"),
              rt::doc("Give the process back its own standard streams, descriptors and SIGINT handler."))
      .method("_end_run", end_run, P("token").str().none().ann("Optional[str]"), rt::returns("None"),
              rt::doc("Deliver what the run published and end its IOPub channel."))
      .attr("initialize", rt::call(mod.global("catch_config_error"), {init}))
      .build();
}
