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
// - for SQLite users nobody can hold back (a user's own thread), the writer's
//   fork holds SQLite's process-wide mutexes across itself, the way a
//   fork-safe library does: taken just before the fork, released just after
//   it, in the parent and in the child;
// - as the last resort, the child starts with a kill timer that stays armed
//   until its store is open: a child stuck on a lock inherited at the fork
//   dies with SIGALRM instead of hanging, and joining it records a failed
//   write.
//
// The writer is not the user's running cell: it leaves the kernel's process
// group, so the stop button (SIGINT to that group) does not reach it. Only
// the cancel interrupts it, with a SIGINT of its own.
//
// Every wait here for another thread (the history writer's locks, the gate)
// answers Ctrl-C at once, and whatever was taken is given back on every way out.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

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

// How often a wait for the gate looks at the main thread's signals.
const std::chrono::milliseconds kWaitSlice(20);
const double kForever = std::numeric_limits<double>::infinity();

// Waits, without the GIL, until `ready` holds under the gate's mutex, and
// runs `then` under it at once; false when `seconds` pass first. Between
// slices of the wait the signals are looked at (with `interruptible`): a
// Ctrl-C raises KeyboardInterrupt out of the wait.
template <class Ready, class Then>
bool gate_wait(Ready ready, Then then, double seconds, bool interruptible) {
  using clock = std::chrono::steady_clock;
  const bool bounded = seconds < kForever;
  const clock::time_point deadline =
      bounded ? clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds))
              : clock::time_point::max();
  for (;;) {
    bool done = false, over = false;
    {
      py::gil_scoped_release nogil;
      std::unique_lock<std::mutex> hold(g_gate->mutex);
      clock::time_point until = std::min(deadline, clock::now() + kWaitSlice);
      done = g_gate->changed.wait_until(hold, until, ready);
      if (done) then();
      over = !done && bounded && clock::now() >= deadline;
    }
    if (done) return true;
    if (over) return false;
    if (interruptible && PyErr_CheckSignals() != 0) rt::rethrow();
  }
}

void enter_gate(bool interruptible) {
  gate_wait([] { return !g_gate->forking; }, [] { ++g_gate->users; }, kForever, interruptible);
}

void leave_gate() {
  {
    std::lock_guard<std::mutex> hold(g_gate->mutex);
    --g_gate->users;
  }
  g_gate->changed.notify_all();
}

// SQLite's process-wide (static) mutexes, found in the library that the
// interpreter's sqlite3 module loaded, in the order in which SQLite nests
// them: the shared-cache list's (OPEN), the random generator's (PRNG), which
// SQLite holds while it takes MAIN; MAIN; the VFSes'; the page cache's (LRU,
// then PMEM); the allocator's (MEM) last, as everything else allocates.
const int kSqliteMutexOrder[] = {4 /* OPEN */,  5 /* PRNG */,  2 /* MAIN */,
                                 11 /* VFS1 */, 12 /* VFS2 */, 13 /* VFS3 */,
                                 6 /* LRU */,   7 /* PMEM */,  3 /* MEM */};
const int kSqliteOk = 0;
// How long the fork waits for a mutex that a thread of the process holds;
// past it the fork goes ahead without it, on the child's start timer.
const double kSqliteHoldSeconds = 5.0;

struct SqliteMutexes {
  int (*try_enter)(void*) = nullptr;
  void (*leave)(void*) = nullptr;
  void* mutex[sizeof kSqliteMutexOrder / sizeof kSqliteMutexOrder[0]] = {};
  int count = 0;
  int held = 0;  // taken by the writer's fork under way
};
SqliteMutexes g_sqlite;

double seconds_now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Once, with the GIL: the library's mutex functions and its static mutexes.
void find_sqlite_mutexes() {
  static bool looked = false;
  if (looked) return;
  looked = true;
  py::object module = rt::import("_sqlite3");
  py::object file = rt::getattr(module, "__file__", py::none());
  void* handle = nullptr;
  if (PyUnicode_Check(file.ptr())) {
    const char* path = PyUnicode_AsUTF8(file.ptr());
    if (!path) rt::rethrow();
    handle = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
  }
  if (!handle) handle = RTLD_DEFAULT;  // built into the interpreter
  auto alloc = reinterpret_cast<void* (*)(int)>(dlsym(handle, "sqlite3_mutex_alloc"));
  g_sqlite.try_enter = reinterpret_cast<int (*)(void*)>(dlsym(handle, "sqlite3_mutex_try"));
  g_sqlite.leave = reinterpret_cast<void (*)(void*)>(dlsym(handle, "sqlite3_mutex_leave"));
  if (!alloc || !g_sqlite.try_enter || !g_sqlite.leave) return;
  for (int id : kSqliteMutexOrder)
    if (void* mutex = alloc(id)) g_sqlite.mutex[g_sqlite.count++] = mutex;
}

void release_sqlite_mutexes() {
  while (g_sqlite.held > 0) g_sqlite.leave(g_sqlite.mutex[--g_sqlite.held]);
}

bool is_writer_fork() { return g_writer_fork.active && pthread_equal(pthread_self(), g_writer_fork.thread); }

// fork()'s prepare handler: for the writer's fork, SQLite's mutexes in their
// order. A mutex not free within the bound ends the taking (what was taken is
// given back): the child then relies on its start timer.
void hold_sqlite() {
  if (!is_writer_fork() || g_sqlite.count == 0) return;
  double deadline = seconds_now() + kSqliteHoldSeconds;
  const struct timespec pause = {0, 200000};
  while (g_sqlite.held < g_sqlite.count) {
    if (g_sqlite.try_enter(g_sqlite.mutex[g_sqlite.held]) == kSqliteOk) {
      ++g_sqlite.held;
      continue;
    }
    if (seconds_now() > deadline) {
      release_sqlite_mutexes();
      return;
    }
    nanosleep(&pause, nullptr);
  }
}

// The lock of what a forked child must find whole, taken last: its holders
// wait for nothing.
pthread_mutex_t g_fork_guard = PTHREAD_MUTEX_INITIALIZER;

// Descriptors of store folders open in this process, with their holders.
struct OpenFolder {
  int fd;
  const FolderDescriptor* holder;
};
std::vector<OpenFolder> g_open_folders;

void before_fork() {
  hold_sqlite();
  pthread_mutex_lock(&g_fork_guard);
}

void after_fork_in_parent() {
  pthread_mutex_unlock(&g_fork_guard);
  if (is_writer_fork()) release_sqlite_mutexes();
}

// The writer leaves the process group it was forked in (the kernel's). A
// SIGINT that reached it before that (blocked since the fork, so pending) is
// kept only when its parent sent it: a cancel, not the stop button.
void leave_process_group() {
  setpgid(0, 0);
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0 || !sigismember(&pending, SIGINT)) return;
  sigset_t sigint;
  sigemptyset(&sigint);
  sigaddset(&sigint, SIGINT);
  siginfo_t info = {};
  const struct timespec now = {0, 0};
  if (sigtimedwait(&sigint, &info, &now) == SIGINT && info.si_code == SI_USER && info.si_pid == getppid())
    raise(SIGINT);  // pending again, for the writer's own handler
}

// fork()'s child handler: async-signal-safe calls only. The child keeps no
// store folder's lock of the parent's and no handler a step of the parent
// swapped.
void after_fork_in_child() {
  for (const OpenFolder& folder : g_open_folders) close(folder.fd);
  g_open_folders.clear();  // keeps its storage: nothing is freed here
  interrupts_after_fork();
  pthread_mutex_unlock(&g_fork_guard);
  g_gate = new (g_gate_storage) Gate;
  g_gate->users = t_depth > 0 ? 1 : 0;  // the forking thread, if it was inside a store
  if (!is_writer_fork()) return;
  release_sqlite_mutexes();
  g_writer_fork.active = false;
  g_in_writer_child = true;
  leave_process_group();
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

// Closes the gate: no thread enters a store until reopen_gate(); answers
// whether the threads inside one have come out (within kForkWaitSeconds).
void reopen_gate() {
  {
    std::lock_guard<std::mutex> hold(g_gate->mutex);
    g_gate->forking = false;
  }
  g_gate->changed.notify_all();
}

bool close_gate() {
  int own = t_depth > 0 ? 1 : 0;
  // One fork at a time.
  gate_wait([] { return !g_gate->forking; }, [] { g_gate->forking = true; }, kForever, true);
  try {
    return gate_wait([own] { return g_gate->users <= own; }, [] {}, kForkWaitSeconds, true);
  } catch (py::error_already_set&) {
    reopen_gate();
    throw;
  }
}

void release_all(py::handle locks) {
  for (py::handle lock : locks) rt::call_method(lock, "release");
}

// The shell's history writer writes to its SQLite database only while it
// holds these two locks. Answers the locks taken, to be released after the fork.
py::list hold_history_writer(py::handle self) {
  py::list held;
  py::object manager = rt::getattr(rt::getattr(self, "_ipython_shell"), "history_manager", py::none());
  if (manager.is_none()) return held;
  py::float_ wait(kForkWaitSeconds);
  try {
    for (const char* name : {"db_input_cache_lock", "db_output_cache_lock"}) {
      py::object lock = rt::getattr(manager, name, py::none());
      if (lock.is_none()) continue;
      // A lock's acquire is the interpreter's own C code: it answers an
      // interrupt by failing, and once it has the lock nothing runs before the
      // lock is noted.
      if (rt::truthy(rt::call_method(lock, "acquire", {}, {{"timeout", wait}}))) held.append(lock);
    }
  } catch (py::error_already_set&) {
    release_all(held);
    throw;
  }
  return held;
}

double writer_start_timeout() {
  double seconds = PyFloat_AsDouble(rt::global("_WRITER_START_TIMEOUT").ptr());
  if (seconds == -1.0 && PyErr_Occurred()) rt::rethrow();
  return seconds > 0 ? seconds : 0.001;
}

}  // namespace

void register_fork_handler() {
  static bool registered = false;
  if (registered) return;
  if (pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) != 0)
    rt::raise(PyExc_OSError, "pthread_atfork failed");
  registered = true;
}

ForkGuard::ForkGuard() { pthread_mutex_lock(&g_fork_guard); }

ForkGuard::~ForkGuard() { pthread_mutex_unlock(&g_fork_guard); }

FolderDescriptor::FolderDescriptor(const std::string& path) {
  ForkGuard guard;
  fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ >= 0) g_open_folders.push_back({fd_, this});
}

FolderDescriptor::~FolderDescriptor() {
  if (fd_ < 0) return;
  ForkGuard guard;
  for (auto it = g_open_folders.begin(); it != g_open_folders.end(); ++it) {
    if (it->fd == fd_ && it->holder == this) {
      g_open_folders.erase(it);
      close(fd_);
      return;
    }
  }
  // Not there: this process is a child forked while it was open, and the
  // fork closed it.
}

StoreAccess::Exclusive::Exclusive() : alone_(close_gate()) {}

StoreAccess::Exclusive::~Exclusive() { reopen_gate(); }

StoreAccess::StoreAccess() {
  if (t_depth == 0) enter_gate(true);
  ++t_depth;
}

StoreAccess::~StoreAccess() {
  if (--t_depth == 0) leave_gate();
}

StoreAccess::Pause::Pause() : inside_(t_depth > 0) {
  if (inside_) leave_gate();
}

StoreAccess::Pause::~Pause() {
  // Back in: the wait is as long as a fork, and a destructor cannot raise.
  if (inside_) enter_gate(false);
}

void start_writer(py::handle self, py::handle process) {
  register_fork_handler();
  find_sqlite_mutexes();
  double timeout = writer_start_timeout();
  py::list history = hold_history_writer(self);
  rt::finally(
      [&] {
        close_gate();
        // SIGINT stays blocked in the forking thread, so the writer starts
        // with it blocked (a blocked signal stays pending even where it is
        // ignored) until it has its own handler: a cancel sent before that is
        // not lost. The fork is one step: a signal's handler (an interrupt,
        // a time-out) runs after it, when the process has its handle.
        sigset_t sigint, saved;
        sigemptyset(&sigint);
        sigaddset(&sigint, SIGINT);
        pthread_sigmask(SIG_BLOCK, &sigint, &saved);
        rt::finally(
            [&] {
              g_writer_fork = {true, pthread_self(), timeout};
              whole(
                  [&] {
                    rt::call_method(process, "start");
                    // The parent moves it too: whichever comes first, the child is
                    // out of the group before a signal to the group can find it.
                    py::object pid = rt::getattr(process, "pid");
                    if (PyLong_Check(pid.ptr())) setpgid(static_cast<pid_t>(PyLong_AsLong(pid.ptr())), 0);
                    PyErr_Clear();
                  },
                  Held::Every);
            },
            [&] {
              g_writer_fork.active = false;
              reopen_gate();
              pthread_sigmask(SIG_SETMASK, &saved, nullptr);
            });
      },
      [&] { release_all(history); });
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
  sigset_t sigint;
  sigemptyset(&sigint);
  sigaddset(&sigint, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &sigint, nullptr);
  if (PyErr_CheckSignals() != 0) rt::rethrow();
}

bool died_before_its_store(py::handle exitcode) { return rt::eq(exitcode, py::int_(-SIGALRM)); }

}  // namespace snippet_node
