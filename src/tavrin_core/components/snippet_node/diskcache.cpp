// The component's disk cache: writing its result (in the caller's thread or in
// a forked writer process), attaching a cache written earlier, and ending a
// writer process (joined or cancelled) with its outcome read back.
//
// A store reads CACHED only after one complete write: a writer writes every
// key, its sub-store entries and its final "status" while it holds the lock,
// and a clear, a failure record or a later writer takes the same lock. A
// writer that dies (SIGKILL included) leaves its lock row, tagged with its
// process, and UPDATING: whoever next waits for the lock removes that row, and
// joining or cancelling the writer records the abandoned write as FAILED.
//
// The final "status" row carries, as its tag, JSON text naming that write (a
// random token) and the outputs it put into the sub-store. So a load can tell
// a damaged sub-store (emptied, truncated, a value file gone) from a result
// without outputs: a store is attached only when every value its write names
// is there and can be read. And a reader, which takes no lock, can tell that
// another write began or ended while it read: it reads the row again after.

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>

#include "snippet_node.hpp"

namespace snippet_node {

namespace {

py::object store_get(py::handle store, const char* key, py::handle fallback) {
  return rt::call_method(store, "get", {rt::lit(key)}, {{"default", fallback}});
}

void store_set(py::handle store, const char* key, py::handle value) {
  rt::call_method(store, "set", {}, {{"key", rt::lit(key)}, {"value", value}});
}

bool is_pickle_error(py::error_already_set& e) {
  py::object pickle = rt::global("pickle");
  return e.matches(rt::getattr(pickle, "PickleError")) || e.matches(rt::getattr(pickle, "PicklingError"));
}

// What the writer's failure handler answers to: Exception, KeyboardInterrupt, SystemExit.
bool is_guarded(py::error_already_set& e) {
  return e.matches(PyExc_Exception) || e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit);
}

py::object failure_message(py::handle self) {
  py::object name = rt::steal(PyObject_Format(rt::getattr(self, "_name").ptr(), nullptr));
  py::object text = rt::add(rt::lit("Error: The cache can't be written to disk because there are non-serializable "
                                    "objects in the component '"),
                            name);
  return rt::add(text, rt::lit("'. Remove those objects from the component and try again."));
}

// The main store emptied to "status" FAILED (and the failure message, for a
// TypeError), under the lock the caller holds.
void record_failure(py::handle self, py::handle store, py::handle message) {
  clear_store(self, store, true);
  store_set(store, "status", spill_state("FAILED"));
  if (!message.is_none()) store_set(store, "_error_msg", message);
}

// Entries of the sub-store that this write did not make (left by an earlier
// write that failed or was killed, or that had other outputs) go, so that a
// store that reads CACHED holds exactly one write's outputs; so do lock rows
// whose holder no longer exists (a clear killed while it held the sub-store's
// lock). A live holder's lock row stays.
void drop_other_outputs(py::handle sub, py::handle written) {
  // Every entry written is there: a store of no more entries holds no other.
  if (rt::eq(rt::call(rt::global("len"), {sub}), rt::call(rt::global("len"), {written}))) return;
  py::object keys = rt::list(rt::call_method(sub, "iterkeys"));
  for (py::handle key : keys) {
    if (is_lock_key(key))
      break_dead_lock(sub, key);
    else if (!rt::contains(written, key))
      rt::call_method(sub, "delete", {key});
  }
}

// {"write": the write's token, "outputs": the names}, as JSON text.
py::object write_tag(py::handle token, py::handle names) {
  py::dict tag;
  rt::set_item(tag, rt::lit("write"), token);
  rt::set_item(tag, rt::lit("outputs"), names);
  return rt::call_method(rt::import("json"), "dumps", {tag});
}

// How long a write that failed before it took the lock waits for the lock to
// record its failure.
const double kFailureLockWait = 2.0;

}  // namespace

WriteTag read_write_tag(py::handle tag) {
  WriteTag write;
  if (!PyUnicode_Check(tag.ptr())) return write;
  try {
    py::object parsed = rt::call_method(rt::import("json"), "loads", {tag});
    if (!PyDict_CheckExact(parsed.ptr())) return write;
    py::object outputs = rt::get(parsed, rt::lit("outputs"));
    if (PyList_CheckExact(outputs.ptr())) write.outputs = outputs;
    write.token = rt::get(parsed, rt::lit("write"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  return write;
}

py::list output_keys(py::handle sub) {
  py::list keys;
  for (py::handle key : rt::call_method(sub, "iterkeys"))
    if (!is_lock_key(key)) keys.append(key);
  return keys;
}

namespace {

// Steps that fill the stores; the caller holds the lock.
void fill_stores(py::handle self, py::handle main, py::handle cache_dir) {
  store_set(main, "status", spill_state("UPDATING"));
  store_set(main, "identifier", rt::getattr(self, "_id"));
  store_set(main, "code", rt::getattr(self, "_cell_code"));
  store_set(main, "module_statements", rt::getattr(self, "_module_statements"));
  try {
    store_set(main, "last_output", rt::getattr(self, "_last_output"));
  } catch (py::error_already_set& e) {
    if (!is_pickle_error(e)) throw;
    store_set(main, "last_output", py::none());
  }

  py::list unpicklable;
  py::list written;
  // Each output carries the write's token as its tag: a reader can tell an
  // output of this write from one of another.
  py::object token = rt::call_method(rt::call_method(rt::global("os"), "urandom", {py::int_(8)}), "hex");
  with_store(sub_store_path(cache_dir), [&](py::handle sub) {
    py::object outputs = rt::getattr(self, "_non_module_outputs");
    if (!outputs.is_none()) {
      for (py::handle pair : rt::call_method(outputs, "items")) {
        auto [symbol, value] = rt::unpack<2>(pair);
        try {
          rt::call_method(sub, "set", {}, {{"key", symbol}, {"value", value}, {"tag", token}});
          written.append(symbol);
        } catch (py::error_already_set& e) {
          if (!is_pickle_error(e)) throw;
          unpicklable.append(symbol);
        }
      }
    }
    if (unpicklable.empty()) drop_other_outputs(sub, rt::call(rt::global("set"), {written}));
    return py::none();
  });
  if (!unpicklable.empty()) {
    PyErr_SetNone(PyExc_TypeError);
    rt::rethrow();
  }

  store_set(main, "captured", rt::getattr(self, "_captured"));
  store_set(main, "outputs_summary", rt::getattr(self, "_outputs_summary"));
  // Last, and still under the lock: no clear or other writer can come between
  // the content and the word that it is complete.
  rt::call_method(main, "set", {},
                  {{"key", rt::lit("status")}, {"value", spill_state("CACHED")}, {"tag", write_tag(token, written)}});
}

// After the writer `writer_pid` has ended: when it died holding the lock (a
// SIGKILL, say), its lock row is removed and the write it abandoned (a store
// still UPDATING under the lock) is recorded as FAILED.
void recover_writer_lock(py::handle self, py::handle store, py::handle writer_pid) {
  py::object key = lock_key(self);
  py::object missing = rt::call(rt::global("object"));
  auto [value, tag] = rt::unpack<2>(rt::call_method(store, "get", {key}, {{"default", missing}, {"tag", Py_True}}));
  if (value.is(missing) || !rt::eq(lock_holder_pid(tag), writer_pid)) return;
  if (!break_dead_lock(store, key)) return;
  with_lock(self, store, [&] {
    if (rt::eq(store_get(store, "status", py::none()), spill_state("UPDATING")))
      record_failure(self, store, py::none());
    return py::none();
  });
}

// Once a write is over, the component is never left UPDATING (an interrupt
// came before the store's word was taken): it is FAILED. After a failed
// write, so is anything but a store that says the write completed.
void settle_spill_state(py::handle self, bool write_failed) {
  whole([&] {
    py::object state = rt::getattr(self, "_spill_state");
    if (write_failed ? rt::ne(state, spill_state("CACHED")) : rt::eq(state, spill_state("UPDATING")))
      rt::setattr(self, "_spill_state", spill_state("FAILED"));
  });
}

// The store's "status" taken into the component (`missing`: the state of a
// store without one); with `show`, a stored failure message is shown. A
// directory without a store is not made one by reading it.
void read_back(py::handle self, py::handle dir, const char* missing, bool show, py::handle writer_pid) {
  if (!holds_store(dir)) {
    rt::setattr(self, "_spill_state", spill_state(missing));
    return;
  }
  with_store(dir, [&](py::handle store) {
    if (!writer_pid.is_none()) recover_writer_lock(self, store, writer_pid);
    py::object state = whole([&] {
      auto [state, tag] = rt::unpack<2>(
          rt::call_method(store, "get", {rt::lit("status")}, {{"default", spill_state(missing)}, {"tag", Py_True}}));
      rt::setattr(self, "_spill_state", state);
      // The write the component answers from, from now on (results.cpp).
      rt::setattr(self, "_diskcache_write", rt::eq(state, spill_state("CACHED")) ? tag : py::none());
      return state;
    });
    if (show && rt::eq(state, spill_state("FAILED"))) {
      py::object message = rt::expect(
          rt::call_method(store, "get", {}, {{"key", rt::lit("_error_msg")}, {"default", Py_None}}), rt::Type::Str);
      if (!message.is_none()) show_stderr(self, message);
    }
    return py::none();
  });
}

// The exit code a handle is given when the writer was reaped elsewhere
// without one (by code that a signal's handler cut right after the reaping).
const int kUnknownExit = 255;
// How long a handle waits for the exit code of a writer that another thread
// reaped (it sets the code right after).
const double kReapedElsewhereWait = 5.0;

// How long one wait for a writer's end lasts before the signals are looked at.
const int kWaitSliceMs = 20;

// A descriptor that becomes readable when the process `pid` ends (-1 where the
// system has none: the wait then sleeps in short slices).
class ProcessEnd {
 public:
  explicit ProcessEnd(pid_t pid) : fd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}
  ~ProcessEnd() {
    if (fd_ >= 0) close(fd_);
  }
  // Waits, without the GIL, until the process ends or `ms` pass.
  void wait(int ms) const {
    py::gil_scoped_release nogil;
    if (fd_ < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return;
    }
    struct pollfd end = {fd_, POLLIN, 0};
    poll(&end, 1, ms);
  }
  ProcessEnd(const ProcessEnd&) = delete;
  ProcessEnd& operator=(const ProcessEnd&) = delete;

 private:
  int fd_;
};

// Whether the writer process of `task` has ended, waiting at most `seconds`.
// Reaping it and putting its exit code into the handle is one step, which no
// signal's handler can cut (multiprocessing's own join can be cut in between,
// and the handle then takes the reaped process for running for good); the wait
// answers signals between slices.
bool wait_writer(py::handle task, double seconds) {
  py::object popen = rt::getattr(task, "_popen");
  if (popen.is_none()) return true;  // never started
  long pid = PyLong_AsLong(rt::getattr(popen, "pid").ptr());
  if (pid == -1 && PyErr_Occurred()) rt::rethrow();
  using clock = std::chrono::steady_clock;
  const clock::time_point start = clock::now();
  auto waited = [&] { return std::chrono::duration<double>(clock::now() - start).count(); };
  std::optional<ProcessEnd> end;
  for (;;) {
    if (!rt::getattr(popen, "returncode").is_none()) return true;
    int status = 0;
    pid_t got = waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
    if (got == static_cast<pid_t>(pid)) {
      int code = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
      rt::setattr(popen, "returncode", py::int_(code));
      return true;
    }
    double left = seconds - waited();
    if (got < 0 && errno == ECHILD) {
      // Reaped by another thread, which sets the code right after.
      if (waited() >= kReapedElsewhereWait) {
        rt::setattr(popen, "returncode", py::int_(kUnknownExit));
        return true;
      }
      left = 0.001;
    } else if (left <= 0) {
      return false;
    }
    if (!end) end.emplace(static_cast<pid_t>(pid));
    end->wait(static_cast<int>(std::min(left * 1000.0 + 1.0, static_cast<double>(kWaitSliceMs))));
    if (PyErr_CheckSignals() != 0) rt::rethrow();
  }
}

// The outcome of an ended writer taken into the component.
void finish_task(py::handle self, bool interrupt, py::handle pid, py::handle exitcode) {
  if (died_before_its_store(exitcode)) {
    // It never reached its store (SQLite was held by a thread of the parent
    // that is not this package's when it was forked): nothing was written.
    rt::setattr(self, "_spill_state", spill_state("FAILED"));
    rt::call_method(logger(), "warning",
                    {rt::lit("Disk cache of component '%s' (%s) not written: its writer process could not open the "
                             "store in %s s (SQLite was in use by another thread when it was forked). Write it again."),
                     rt::getattr(self, "_name"), rt::getattr(self, "_id"), rt::global("_WRITER_START_TIMEOUT")});
    return;
  }
  read_back(self, rt::getattr(self, "_diskcache_dir"), interrupt ? "FAILED" : "UNCACHED", !interrupt, pid);
}

// Ends the writer process: `interrupt` sends it SIGINT first. A signal's
// handler that cuts this leaves a handle that the next join serves.
void end_task(py::handle self, bool interrupt) {
  py::object task = rt::getattr(self, "_diskcache_task");
  if (task.is_none()) return;
  const double forever = std::numeric_limits<double>::infinity();
  if (!wait_writer(task, 0) && interrupt) {
    py::object os = rt::global("os");
    py::object signal = rt::global("signal");
    py::object pid = rt::getattr(rt::getattr(task, "_popen"), "pid");
    rt::call_method(os, "kill", {pid, rt::getattr(signal, "SIGINT")});
    // An interrupted writer records its failure and ends; one that does not
    // (stuck in a call that does not answer signals) is killed, and its
    // lock and abandoned write are recovered below like any dead writer's.
    double timeout = PyFloat_AsDouble(rt::global("_WRITER_CANCEL_TIMEOUT").ptr());
    if (timeout == -1.0 && PyErr_Occurred()) rt::rethrow();
    if (!wait_writer(task, timeout)) {
      rt::call_method(os, "kill", {pid, rt::getattr(signal, "SIGKILL")});
      rt::call_method(logger(), "warning",
                      {rt::lit("Disk-cache writer of component '%s' (%s) did not end on its interrupt within %s s: "
                               "killed."),
                       rt::getattr(self, "_name"), rt::getattr(self, "_id"), rt::global("_WRITER_CANCEL_TIMEOUT")});
    }
  }
  wait_writer(task, forever);
  try {
    py::object popen = rt::getattr(task, "_popen");
    py::object pid = popen.is_none() ? py::none() : rt::getattr(popen, "pid");
    py::object exitcode = popen.is_none() ? py::none() : rt::getattr(popen, "returncode");
    // The handle goes with the process, in one step.
    whole(
        [&] {
          rt::call_method(task, "close");
          rt::setattr(self, "_diskcache_task", py::none());
        },
        Held::Every);
    finish_task(self, interrupt, pid, exitcode);
  } catch (py::error_already_set&) {
    settle_spill_state(self, false);
    throw;
  }
}

// Whether every value that the complete store's write names is there and can
// be read: the main store's result keys and each output in the sub-store,
// exactly the outputs the final "status" row lists. None when so, else why not.
py::object damage(py::handle self, py::handle store, py::handle cache_dir, py::handle tag) {
  py::object missing = rt::call(rt::global("object"));
  auto unreadable = [&](py::handle where, py::handle key) -> py::object {
    if (!rt::contains(where, key)) return rt::add(rt::lit("no value for "), rt::call(rt::global("repr"), {key}));
    try {
      py::object value = rt::call_method(where, "get", {}, {{"key", key}, {"default", missing}});
      if (value.is(missing)) return rt::add(rt::lit("the file of "), rt::call(rt::global("repr"), {key}));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      py::object error = rt::call(rt::global("repr"), {e.value()});
      return rt::add(rt::add(rt::call(rt::global("repr"), {key}), rt::lit(" unreadable: ")), error);
    }
    return py::object();
  };
  for (const char* key : {"module_statements", "last_output", "captured"})
    if (py::object why = unreadable(store, rt::lit(key))) return why;
  if (rt::contains(store, rt::lit("outputs_summary")))
    if (py::object why = unreadable(store, rt::lit("outputs_summary"))) return why;

  // A store written before writes were tagged names no outputs to compare with.
  WriteTag write = read_write_tag(tag);
  py::object names = write.outputs, token = write.token;
  if (!tag.is_none() && !names) return py::str("an unreadable list of outputs");
  return with_store(sub_store_path(cache_dir), [&](py::handle sub) -> py::object {
    py::list present = output_keys(sub);
    if (names) {
      py::object sorted = rt::global("sorted");
      if (!rt::eq(rt::call(sorted, {present}), rt::call(sorted, {names})))
        return rt::add(rt::lit("outputs "),
                       rt::add(rt::call(rt::global("repr"), {present}),
                               rt::add(rt::lit(" where its write made "), rt::call(rt::global("repr"), {names}))));
    }
    for (py::handle key : present) {
      if (py::object why = unreadable(sub, key)) return why;
      if (token && !rt::eq(rt::item(rt::call_method(sub, "get", {key}, {{"tag", Py_True}}), py::int_(1)), token))
        return rt::add(rt::call(rt::global("repr"), {key}), rt::lit(" of another write"));
    }
    return py::none();
  });
}

// For a component that answers from the store it is attached to (a load
// dropped its memory results): whether there is a result to write to
// `cache_dir`. To that same folder there is nothing to write while the store
// holds the result; to another, its values are taken into memory first and
// written from there. A result that is nowhere any more is not written:
// writing the empty memory would make a store that says CACHED and holds
// nothing.
bool result_at_hand(py::handle self, py::handle cache_dir) {
  if (stored_cached(self)) {
    py::object attached = rt::getattr(self, "_diskcache_dir");
    py::object path = rt::getattr(rt::global("os"), "path");
    bool same = rt::truthy(rt::call_method(path, "isdir", {cache_dir})) &&
                rt::truthy(rt::call_method(path, "isdir", {attached})) &&
                rt::truthy(rt::call_method(path, "samefile", {cache_dir, attached}));
    if (same && rt::eq(rt::getattr(self, "spill_state"), spill_state("CACHED"))) return false;
    if (!same && take_result_from_disk(self)) return true;
  }
  rt::call_method(logger(), "warning",
                  {rt::lit("Disk cache of component '%s' (%s) not written to %r: its result is no longer in memory "
                           "nor in the disk cache it was loaded from. Run the component again."),
                   rt::getattr(self, "_name"), rt::getattr(self, "_id"), cache_dir});
  return false;
}

}  // namespace

void show_stderr(py::handle self, py::handle text) {
  py::list captured;
  captured.append(rt::call(rt::global("TavrinCapturedModel"), {},
                           {{"type", rt::lit("stream")}, {"name", rt::lit("stderr")}, {"text", text}}));
  py::object io = rt::call(rt::global("TavrinCapturedIO"), {},
                           {{"captured", captured}, {"ipython_shell", rt::getattr(self, "_ipython_shell")}});
  rt::call_method(io, "show", {}, {{"component_id", rt::getattr(self, "_id")}});
}

void end_writer(py::handle self, bool cancel) {
  if (rt::getattr(self, "_diskcache_task").is_none()) return;
  rt::call_method(self, cancel ? "cancel_diskcache_task" : "join_diskcache_task");
}

void write_store(py::handle self, py::handle cache_dir) {
  with_store(cache_dir, [&](py::handle main) {
    StoreLock lock(self, main);
    rt::finally(
        [&] {
          try {
            writer_store_opened();
            lock.acquire();
            fill_stores(self, main, cache_dir);
          } catch (py::error_already_set& e) {
            if (!is_guarded(e)) throw;
            settle_transaction(main);
            // The failure is recorded under the lock too, so that it cannot
            // empty a store that another writer is filling. The lock may be
            // this call's already: the exception came after its row was in.
            // Otherwise this call wrote nothing, and another holder (a writer
            // of another process) makes the store say what it holds: the
            // wait for it is bounded, a time-out's exception in hand.
            if (!lock.held() && !lock.acquire(kFailureLockWait)) throw;
            py::object message = e.matches(PyExc_TypeError) ? failure_message(self) : py::none();
            whole([&] { record_failure(self, main, message); });
            throw;
          }
        },
        [&] { lock.release(); });
    return py::none();
  });
}

py::object write_diskcache(py::handle self, py::handle cache_dir, py::handle async_true) {
  if (!rt::truthy(rt::getattr(self, "use_diskcache"))) return py::none();
  if (rt::ne(rt::getattr(self, "status"), node_state("SUCCESSFUL"))) return py::none();
  // One writer of this component at a time: the earlier one finishes first
  // (and its outcome is read back from the directory it wrote).
  end_writer(self, false);
  if (!holds_result_in_memory(self) && !result_at_hand(self, cache_dir)) return py::none();
  rt::setattr(self, "_diskcache_dir", cache_dir);
  rt::setattr(self, "_spill_state", spill_state("UPDATING"));
  serve_from_store(self);

  if (!rt::truthy(async_true)) {
    try {
      rt::call_method(self, "_write_diskcache", {}, {{"cache_dir", cache_dir}});
    } catch (py::error_already_set&) {
      // The write failed, unless it had completed when it was interrupted: the
      // store then says CACHED. Whatever else it says (or if it cannot be
      // read, or the read-back is interrupted in its turn), FAILED.
      rt::finally([&] { read_back(self, cache_dir, "FAILED", true, py::none()); },
                  [&] { settle_spill_state(self, true); });
      throw;
    }
    try {
      read_back(self, cache_dir, "UNCACHED", true, py::none());
    } catch (py::error_already_set&) {
      // Interrupted before the store's word was taken: not left UPDATING.
      settle_spill_state(self, false);
      throw;
    }
    return py::none();
  }

  py::object process;
  try {
    py::object context =
        rt::call_method(rt::global("multiprocessing"), "get_context", {}, {{"method", rt::lit("fork")}});
    py::object id_text = rt::steal(PyObject_Format(rt::getattr(self, "_id").ptr(), nullptr));
    py::object name = rt::add(rt::add(rt::lit("TavrinComponentSnippetNode-"), id_text), rt::lit("-diskcache"));
    process = rt::call_method(
        context, "Process", {},
        {{"name", name}, {"target", rt::getattr(self, "_write_diskcache")}, {"args", py::make_tuple(cache_dir)}});
    rt::setattr(self, "_diskcache_task", process);
    start_writer(self, process);
  } catch (py::error_already_set& e) {
    // Stopped (a Ctrl-C, a time-out's handler) before the fork: no writer,
    // nothing written. A writer that was forked is joined as usual.
    bool forked = whole(
        [&] {
          if (process && !rt::getattr(process, "_popen", py::none()).is_none()) return true;
          if (process) rt::call_method(process, "close");
          rt::setattr(self, "_diskcache_task", py::none());
          rt::setattr(self, "_spill_state", spill_state("FAILED"));
          return false;
        },
        Held::Every);
    if (forked || (!e.matches(PyExc_TypeError) && !is_pickle_error(e))) throw;
    py::object message = failure_message(self);
    with_store(cache_dir, [&](py::handle main) {
      return with_lock(self, main, [&] {
        record_failure(self, main, message);
        return py::none();
      });
    });
    show_stderr(self, message);
  }
  return rt::getattr(self, "_diskcache_task");
}

void join_diskcache_task(py::handle self) { end_task(self, false); }

void cancel_diskcache_task(py::handle self) { end_task(self, true); }

py::object load_diskcache(py::handle self, py::handle cache_dir) {
  py::object no = py::bool_(false);
  if (!rt::truthy(rt::getattr(self, "use_diskcache"))) return no;
  py::object path = rt::getattr(rt::global("os"), "path");
  if (!rt::truthy(rt::call_method(path, "exists", {cache_dir}))) return no;
  if (!rt::truthy(rt::call_method(path, "isdir", {cache_dir}))) return no;
  // A directory without a store is not made one by looking into it.
  if (!holds_store(cache_dir)) return no;

  py::object summary, write;
  py::object accepted = with_store(cache_dir, [&](py::handle store) -> py::object {
    auto [status, tag] = status_row(store);
    if (rt::ne(status, spill_state("CACHED"))) return py::bool_(false);
    py::object identifier = rt::expect(store_get(store, "identifier", py::none()), rt::Type::Str);
    if (!rt::eq(identifier, rt::getattr(self, "_id"))) return py::bool_(false);
    py::object code = rt::expect(store_get(store, "code", py::none()), rt::Type::Str);
    if (!rt::eq(code, rt::getattr(self, "_cell_code"))) return py::bool_(false);
    py::object why = damage(self, store, cache_dir, tag);
    if (!why.is_none()) {
      // A write or a clear that began while this looked is no damage: the
      // store is simply no longer that complete one.
      auto [status_now, tag_now] = status_row(store);
      if (!rt::eq(status_now, status) || !rt::eq(tag_now, tag)) return py::bool_(false);
      rt::call_method(logger(), "warning",
                      {rt::lit("Disk cache of component '%s' (%s) in %r not loaded: the store is damaged (%s)."),
                       rt::getattr(self, "_name"), rt::getattr(self, "_id"), cache_dir, why});
      return py::bool_(false);
    }
    py::object empty = rt::call(rt::global("TavrinComponentOutputsSummaryModel"));
    summary = store_get(store, "outputs_summary", empty);
    write = tag;
    // Another write began (or was made whole) while this one was checked.
    auto [status_after, tag_after] = status_row(store);
    return py::bool_(rt::eq(status_after, status) && rt::eq(tag_after, tag));
  });
  if (!rt::truthy(accepted)) return no;

  py::object names = with_store(sub_store_path(cache_dir), [](py::handle sub) { return output_keys(sub); });
  rt::setattr(self, "_non_module_outputs_names", names);
  rt::setattr(self, "_outputs_summary", summary);
  rt::setattr(self, "_spill_state", spill_state("CACHED"));
  rt::setattr(self, "_diskcache_dir", cache_dir);
  // The component answers this write's result, or none once the store holds
  // another (results.cpp): never a later write's, nor parts of two.
  rt::setattr(self, "_diskcache_write", write);
  rt::setattr(self, "status", node_state("SUCCESSFUL"));
  serve_from_store(self);

  push_outputs(self);
  rt::call_method(self, "clear_memory_cache");
  return py::bool_(true);
}

}  // namespace snippet_node
