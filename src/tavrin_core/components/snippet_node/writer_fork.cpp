// Forking the disk-cache writer without SQLite in the way.
//
// A forked child has only the thread that forked. SQLite's own mutexes (its
// allocator's among them) are process-wide: when another thread of the parent
// is inside SQLite at the fork, the child inherits the mutex locked, nobody
// ever unlocks it there, and the writer blocks at its first SQLite call for
// ever. So:
// - every store access of this module goes through a gate that a fork closes:
//   the fork waits until no thread of ours is inside a store, and no thread
//   enters one until the fork is done;
// - the SQLite user the package knows besides (the shell's history writer) is
//   kept out by holding the two locks it writes under;
// - for SQLite users nobody can hold back (a user's own thread), the child
//   starts with a kill timer that stays armed until its store is open: a
//   child stuck on an inherited mutex dies with SIGALRM instead of hanging,
//   and joining it records a failed write.
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "snippet_node.hpp"

namespace snippet_node {

namespace {

// How long a fork waits for the threads inside a store to come out, and for
// the history writer's locks, before it goes ahead on the child's timer.
const double kForkWaitSeconds = 30.0;

struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int users = 0;         // threads inside a store
  bool forking = false;  // a writer fork is under way: nobody enters
};

// Placement storage: a child re-makes the gate, whose mutex may have been held
// at the fork by a thread that does not exist there.
alignas(Gate) unsigned char g_gate_storage[sizeof(Gate)];
Gate* g_gate = new (g_gate_storage) Gate;
thread_local int t_depth = 0;  // nested store accesses of this thread

// The writer fork under way, read by the child's fork handler.
struct WriterFork {
  bool active = false;
  pthread_t thread;
  double start_timeout = 0;
};
WriterFork g_writer_fork;
// In a writer child: whether its start timer runs, and SIGALRM's action before.
bool g_in_writer_child = false;
bool g_timer_armed = false;
struct sigaction g_saved_alarm;

void enter_gate() {
  py::gil_scoped_release nogil;
  std::unique_lock<std::mutex> hold(g_gate->mutex);
  g_gate->changed.wait(hold, [] { return !g_gate->forking; });
  ++g_gate->users;
}

void leave_gate() {
  {
    std::lock_guard<std::mutex> hold(g_gate->mutex);
    --g_gate->users;
  }
  g_gate->changed.notify_all();
}

// fork()'s child handler: async-signal-safe calls only.
void after_fork_in_child() {
  g_gate = new (g_gate_storage) Gate;
  g_gate->users = t_depth > 0 ? 1 : 0;  // the forking thread, if it was inside a store
  if (!g_writer_fork.active || !pthread_equal(pthread_self(), g_writer_fork.thread)) return;
  g_writer_fork.active = false;
  g_in_writer_child = true;
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGALRM, &fallback, &g_saved_alarm);
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
  struct itimerval timer = {};
  double seconds = g_writer_fork.start_timeout;
  timer.it_value.tv_sec = static_cast<time_t>(seconds);
  timer.it_value.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(timer.it_value.tv_sec)) * 1e6);
  if (timer.it_value.tv_sec == 0 && timer.it_value.tv_usec == 0) timer.it_value.tv_usec = 1;
  g_timer_armed = setitimer(ITIMER_REAL, &timer, nullptr) == 0;
}

void register_fork_handler() {
  static bool registered = false;
  if (registered) return;
  if (pthread_atfork(nullptr, nullptr, after_fork_in_child) != 0) rt::raise(PyExc_OSError, "pthread_atfork failed");
  registered = true;
}

// Closes the gate: no thread enters a store until reopen_gate(); answers
// whether the threads inside one have come out (within kForkWaitSeconds).
bool close_gate() {
  int own = t_depth > 0 ? 1 : 0;
  py::gil_scoped_release nogil;
  std::unique_lock<std::mutex> hold(g_gate->mutex);
  g_gate->changed.wait(hold, [] { return !g_gate->forking; });  // one at a time
  g_gate->forking = true;
  return g_gate->changed.wait_for(hold, std::chrono::duration<double>(kForkWaitSeconds),
                                  [own] { return g_gate->users <= own; });
}

void reopen_gate() {
  {
    std::lock_guard<std::mutex> hold(g_gate->mutex);
    g_gate->forking = false;
  }
  g_gate->changed.notify_all();
}

// The shell's history writer writes to its SQLite database only while it
// holds these two locks. Answers the locks taken, to be released after the fork.
py::list hold_history_writer(py::handle self) {
  py::list held;
  py::object manager = rt::getattr(rt::getattr(self, "_ipython_shell"), "history_manager", py::none());
  if (manager.is_none()) return held;
  py::float_ wait(kForkWaitSeconds);
  for (const char* name : {"db_input_cache_lock", "db_output_cache_lock"}) {
    py::object lock = rt::getattr(manager, name, py::none());
    if (lock.is_none()) continue;
    if (rt::truthy(rt::call_method(lock, "acquire", {}, {{"timeout", wait}}))) held.append(lock);
  }
  return held;
}

void release_all(py::handle locks) {
  for (py::handle lock : locks) rt::call_method(lock, "release");
}

py::object sigint_set() {
  py::set signals;
  signals.add(rt::getattr(rt::global("signal"), "SIGINT"));
  return signals;
}

double writer_start_timeout() {
  double seconds = PyFloat_AsDouble(rt::global("_WRITER_START_TIMEOUT").ptr());
  if (seconds == -1.0 && PyErr_Occurred()) rt::rethrow();
  return seconds > 0 ? seconds : 0.001;
}

}  // namespace

StoreAccess::Exclusive::Exclusive() : alone_(close_gate()) {}

StoreAccess::Exclusive::~Exclusive() { reopen_gate(); }

StoreAccess::StoreAccess() {
  if (t_depth++ == 0) enter_gate();
}

StoreAccess::~StoreAccess() {
  if (--t_depth == 0) leave_gate();
}

StoreAccess::Pause::Pause() : inside_(t_depth > 0) {
  if (inside_) leave_gate();
}

StoreAccess::Pause::~Pause() {
  if (inside_) enter_gate();
}

void start_writer(py::handle self, py::handle process) {
  register_fork_handler();
  double timeout = writer_start_timeout();
  py::object signal = rt::global("signal");
  py::list history = hold_history_writer(self);
  close_gate();
  // SIGINT stays blocked in the forking thread, so the writer starts with it
  // blocked (a blocked signal stays pending even where it is ignored) until
  // it has its own handler: a cancel sent before that is not lost.
  py::object saved;
  rt::finally(
      [&] {
        saved = rt::call_method(signal, "pthread_sigmask", {rt::getattr(signal, "SIG_BLOCK"), sigint_set()});
        g_writer_fork = {true, pthread_self(), timeout};
        rt::call_method(process, "start");
      },
      [&] {
        g_writer_fork.active = false;
        reopen_gate();
        release_all(history);
        if (saved) rt::call_method(signal, "pthread_sigmask", {rt::getattr(signal, "SIG_SETMASK"), saved});
      });
}

void writer_store_opened() {
  if (!g_in_writer_child) return;
  g_in_writer_child = false;
  if (g_timer_armed) {
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &g_saved_alarm, nullptr);
    g_timer_armed = false;
  }
  // Python's own SIGINT handler, whatever the parent had (a kernel ignores
  // SIGINT outside its cells), then the SIGINT that the fork kept blocked: a
  // cancel sent before this point interrupts here, inside the guarded steps.
  py::object signal = rt::global("signal");
  rt::call_method(signal, "signal", {rt::getattr(signal, "SIGINT"), rt::getattr(signal, "default_int_handler")});
  rt::call_method(signal, "pthread_sigmask", {rt::getattr(signal, "SIG_UNBLOCK"), sigint_set()});
}

bool died_before_its_store(py::handle exitcode) { return rt::eq(exitcode, py::int_(-SIGALRM)); }

}  // namespace snippet_node
