// Steps that a signal's handler must not cut in two. Python runs a signal's
// handler in the main thread at whatever call it is in when it next looks at
// its signals: a Ctrl-C raises KeyboardInterrupt inside a store call that has
// already committed a lock row, say, which would leave the caller not knowing
// that it holds the lock; a time-out's SIGALRM handler raises the same way.
//
// While such a step runs, the held signals' C-level handlers are a recorder:
// the signal is noted, and Python does not learn of it. Once the step is done
// the handlers are back and each recorded signal is handed to Python as if it
// came then, so its handler runs there. Swapping a handler is one sigaction()
// call, which runs no Python code: nothing can come between the swap and the
// step knowing it was made, and putting the handler back cannot fail. Python's
// own table of handlers is left as it is (signal.getsignal() tells the user's
// handler throughout). Threads other than the main one run no handler, so they
// hold nothing.
#include <signal.h>

#include <atomic>
#include <optional>

#include "snippet_node.hpp"

namespace snippet_node {

namespace {

const int kMaxSignal = 64;  // the signals a bit of a 64-bit mask can name
uint64_t bit(int signum) { return uint64_t{1} << (signum - 1); }

// The signals whose handler a step of the main thread has swapped, and their
// actions before; changed under the ForkGuard, so a forked child finds them whole.
uint64_t g_held = 0;
struct sigaction g_saved[kMaxSignal + 1];
// The signals that came while held, set from the recorder.
std::atomic<uint64_t> g_recorded{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the recorder runs in a signal handler");
// Counts forks: a step begun before a fork puts back nothing in the child.
unsigned g_generation = 0;
// How many pending handlers a step runs before it begins (each raising one is
// run once; a storm of others is left to the step's callers).
const int kDrainRounds = 64;

extern "C" void record(int signum) {
  if (signum >= 1 && signum <= kMaxSignal) g_recorded.fetch_or(bit(signum));
}

// Whether Python runs a handler of its own for `signum` (not one ignored or
// left to the default, nor a C library's such as faulthandler's).
bool python_handles(py::handle get, int signum) {
  struct sigaction now;
  if (sigaction(signum, nullptr, &now) != 0) return false;
  if ((now.sa_flags & SA_SIGINFO) || now.sa_handler == SIG_DFL || now.sa_handler == SIG_IGN || now.sa_handler == record)
    return false;
  py::object handler = rt::call(get, {py::int_(signum)});
  return PyCallable_Check(handler.ptr()) && !PyLong_Check(handler.ptr());
}

}  // namespace

void interrupts_after_fork() {
  // The child's handlers are the parent's from before its steps: a signal
  // sent to the child is its own.
  for (int signum = 1; signum <= kMaxSignal; ++signum)
    if (g_held & bit(signum)) sigaction(signum, &g_saved[signum], nullptr);
  g_held = 0;
  g_recorded.store(0);
  ++g_generation;
}

InterruptsHeld::InterruptsHeld(Held which) {
  if (!_PyOS_IsMainThread()) return;
  py::object get = rt::getattr(rt::import("_signal"), "getsignal");
  generation_ = g_generation;
  auto hold = [&](int signum) {
    if ((g_held & bit(signum)) || !python_handles(get, signum)) return;
    struct sigaction recorder = {};
    recorder.sa_handler = record;
    sigemptyset(&recorder.sa_mask);
    recorder.sa_flags = SA_ONSTACK | SA_RESTART;
    ForkGuard guard;
    if (sigaction(signum, &recorder, &g_saved[signum]) != 0) return;
    g_held |= bit(signum);
    swapped_ |= bit(signum);
  };
  if (which == Held::Interrupt) {
    hold(SIGINT);
  } else {
    for (int signum = 1; signum <= kMaxSignal; ++signum)
      if (signum != SIGKILL && signum != SIGSTOP) hold(signum);
  }
  if (!swapped_) return;
  // A held signal that came before the swap, and (for every signal held)
  // any other, is already Python's to handle: its handler runs now, and what
  // it raises is raised once the step is done, as if it came during it.
  for (int round = 0; round < kDrainRounds && PyErr_CheckSignals() != 0; ++round) {
    if (!early_)
      early_.emplace();
    else
      PyErr_WriteUnraisable(nullptr);
    if (which == Held::Interrupt) break;
  }
}

bool InterruptsHeld::restore() {
  uint64_t swapped = swapped_;
  swapped_ = 0;
  if (generation_ == g_generation) {
    ForkGuard guard;
    for (int signum = 1; signum <= kMaxSignal; ++signum) {
      if (!(swapped & bit(signum))) continue;
      // Left alone when the step itself set a handler meanwhile.
      struct sigaction now;
      if (sigaction(signum, nullptr, &now) == 0 && now.sa_handler == record)
        sigaction(signum, &g_saved[signum], nullptr);
      g_held &= ~bit(signum);
    }
  }
  uint64_t recorded = g_recorded.fetch_and(~swapped) & swapped;
  for (int signum = 1; signum <= kMaxSignal; ++signum)
    if (recorded & bit(signum)) PyErr_SetInterruptEx(signum);
  return recorded != 0;
}

void InterruptsHeld::deliver() {
  bool recorded = restore();
  if (early_) {
    py::error_already_set raised = std::move(*early_);
    early_.reset();
    throw raised;
  }
  // The signals as the restored handlers answer them, now.
  if (recorded && PyErr_CheckSignals() != 0) rt::rethrow();
}

InterruptsHeld::~InterruptsHeld() {
  // Leaving by an error: the handlers are put back and a recorded signal is
  // handled at the interpreter's next look at its signals, as is an interrupt
  // that came before the step.
  restore();
  if (early_ && early_->matches(PyExc_KeyboardInterrupt)) PyErr_SetInterruptEx(SIGINT);
}

}  // namespace snippet_node
