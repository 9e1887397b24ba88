// DescriptorCapture: what one component run writes to file descriptors 1 and
// 2 (os.write, C extensions, processes it starts), handed to the run's output
// tap in whole lines while the run lasts.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "rt.hpp"

namespace py = pybind11;
using rt::P;

namespace {

// ---- output written to file descriptors 1 and 2 ------------------------------------
//
// A kernel captures what reaches its process's descriptors 1 and 2 (os.write,
// C extensions, processes that inherit them) by pointing them at a pipe that
// a thread of its streams reads. That thread hands the text on in the pieces
// it happens to read, mid-line, at its own pace, and echoes all of it to the
// descriptor's own file. For a run that is wrong three ways: what the run
// wrote last may reach the streams only after the run ended (untagged, in the
// kernel's output, or lost when a worker ends its streams); pieces of a line
// fall between the halves of a line the cell prints; and the echo of a
// worker goes to the worker's log, or, in a pool worker, into the notebook
// kernel's own pipe, which shows it a second time, untagged. So while a run's
// streams are kernel streams that capture their descriptors, the run captures
// them itself, the same way: the descriptors point at a pipe of the run, a
// thread of the run hands what arrives to the streams (and so to the run's
// output tap) in whole lines, never while a line the cell writes to the same
// stream is half written, and echoes nothing. A line ends at '\n' or at
// '\r' (a progress bar redraws its line from a '\r': what comes between two
// of its updates is not held back behind it), and no piece is longer than
// kLongestPiece bytes. When the run ends, the descriptors are given back and
// everything written to them until then is handed over before the tap is
// taken out. What a process the run started writes after that goes on to the
// descriptor as it is then.
//
// A kernel stream's close() wakes the stream's watching thread with a byte
// written to the descriptor, waits for that thread and puts the
// descriptor's own file back: during a run the byte would go into the run's
// pipe and the wait would never end. So while the run lasts, closing a
// captured stream first gives its descriptor back (what was written to it
// until then is handed over to the stream), then closes it as ever. A
// descriptor the cell closed or pointed at a file of its own (os.close,
// os.dup2) is given back all the same when the run ends: the kernel's
// streams still watch it, and a worker's next run closes them.

// How much one read takes in, and the longest piece handed over at once (a
// longer line goes in pieces of at most this size, cut between two UTF-8
// characters).
constexpr size_t kReadChunk = 65536;
constexpr size_t kLongestPiece = 65536;
// How soon lines held back behind a half-written line are looked at again (ms).
constexpr int kHeldRetryMs = 20;

// One captured descriptor.
struct FdSink {
  int target = -1;              // 1 or 2
  int read_end = -1;            // the run's pipe
  int saved = -1;               // the descriptor's own file, while the run has it
  const char* name = "stdout";  // the stream it is handed to
  std::string pending;          // read and not handed over yet
  bool eof = false;
  bool given_back = false;  // late output goes on to the descriptor
};

// The captured descriptors of one run: plain data, shared by the run and its
// reader thread through a capsule. Touched only under `mutex`, which is
// always taken without the GIL (either side may need the GIL while holding it).
struct FdRun {
  std::mutex mutex;
  FdSink sinks[2];
  int count = 0;
  bool over = false;  // the run has ended: every descriptor is given back
  pid_t pid = 0;      // the process whose run it is
  ~FdRun() {
    for (FdSink& s : sinks) {
      if (s.read_end >= 0) close(s.read_end);
      if (s.saved >= 0) close(s.saved);
    }
  }
};

void delete_fd_run(PyObject* capsule) {
  delete static_cast<FdRun*>(PyCapsule_GetPointer(capsule, "tavrin_core.run_output"));
}

FdRun* fd_run_of(py::handle capsule) {
  void* run = PyCapsule_GetPointer(capsule.ptr(), "tavrin_core.run_output");
  if (!run) rt::rethrow();
  return static_cast<FdRun*>(run);
}

class Held {
 public:
  explicit Held(std::mutex& m) : m_(m) {
    py::gil_scoped_release nogil;
    m_.lock();
  }
  ~Held() { m_.unlock(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  std::mutex& m_;
};

// Reads what the pipe holds now, at most `limit` bytes; notes its end when
// every writer is gone.
void take_in(FdSink& s, size_t limit) {
  std::string chunk(std::min(limit, kReadChunk), '\0');
  size_t got = 0;
  while (!s.eof && got < limit) {
    ssize_t n = read(s.read_end, chunk.data(), std::min(chunk.size(), limit - got));
    if (n > 0) {
      s.pending.append(chunk.data(), static_cast<size_t>(n));
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      s.eof = true;
    } else if (errno != EINTR) {
      break;  // nothing more for now
    }
  }
}

// Late output, after the run: on to the descriptor as it is now (without
// the GIL: whoever reads that descriptor may need it to make room).
void pass_on(FdSink& s) {
  py::gil_scoped_release nogil;
  size_t done = 0;
  while (done < s.pending.size()) {
    ssize_t n = write(s.target, s.pending.data() + done, s.pending.size() - done);
    if (n > 0)
      done += static_cast<size_t>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      break;  // nowhere to go: dropped, as by a closed descriptor
  }
  s.pending.clear();
}

// Whether the last text the run wrote to stream `name` left its line open:
// it neither ends in '\n' nor holds a '\r' (the line of a progress bar,
// which its next update draws again from its start). Only the last items
// are looked at: a run's captured list can be long.
bool line_open(py::handle tap, const char* name) {
  try {
    py::object captured = rt::getattr(tap, "captured");
    if (!PyList_Check(captured.ptr())) return false;
    Py_ssize_t n = PyList_GET_SIZE(captured.ptr());
    for (Py_ssize_t i = n - 1; i >= 0 && i >= n - 256; --i) {
      py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(captured.ptr(), i));
      if (!rt::same_or_equal(rt::getattr(item, "type"), rt::lit("stream")) ||
          !rt::same_or_equal(rt::getattr(item, "name"), rt::lit(name)))
        continue;
      py::object text = rt::getattr(item, "text");
      if (!PyUnicode_Check(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) == 0) continue;
      Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
      if (PyUnicode_READ_CHAR(text.ptr(), length - 1) == '\n') return false;
      return PyUnicode_FindChar(text.ptr(), '\r', 0, length, 1) == -1;
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;  // no context any more: nothing is open
  }
  return false;
}

// Where the next piece of `pending` ends: after its last line end within
// kLongestPiece bytes; without one, a whole text of at most kLongestPiece
// bytes (with `all`) or kLongestPiece bytes cut before a UTF-8 continuation
// byte; 0 while a shorter line is still being written.
size_t piece_end(const std::string& pending, bool all) {
  size_t window = std::min(pending.size(), kLongestPiece);
  for (size_t i = window; i > 0; --i)
    if (pending[i - 1] == '\n' || pending[i - 1] == '\r') return i;
  if (pending.size() <= kLongestPiece) return all ? pending.size() : 0;
  size_t cut = window;
  for (int back = 0; back < 3 && cut > 1 && (static_cast<unsigned char>(pending[cut]) & 0xC0) == 0x80; ++back) --cut;
  return cut;
}

// Hands the whole lines read from `s` to `stream` (with `all`, the rest too),
// piece by piece: through the stream's write, which is the run's output
// tap's while the run lasts.
void hand_over(FdSink& s, py::handle stream, py::handle tap, bool all) {
  while (!s.pending.empty()) {
    size_t cut = piece_end(s.pending, all);
    if (cut == 0) return;
    if (!all && line_open(tap, s.name)) return;
    py::object text = rt::steal(PyUnicode_DecodeUTF8(s.pending.data(), static_cast<Py_ssize_t>(cut), "replace"));
    s.pending.erase(0, cut);
    try {
      rt::call_method(stream, "write", {text});
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      e.discard_as_unraisable("handing a run's descriptor output to its stream");
    }
  }
}

// Descriptor `s` back to its own file, then everything written to it until
// now read in. From here on what arrives goes on to the descriptor.
void give_back_sink(FdSink& s) {
  if (s.given_back) return;
  fflush(s.target == 1 ? stdout : stderr);
  dup2(s.saved, s.target);
  close(s.saved);
  s.saved = -1;
  s.given_back = true;
  if (s.read_end < 0) return;
  int available = 0;
  if (ioctl(s.read_end, FIONREAD, &available) != 0) available = 0;
  take_in(s, static_cast<size_t>(available));
}

// The reader thread of one run: until every writer of its pipes is gone.
void read_run_output(py::handle capsule, py::handle out, py::handle err, py::handle tap) {
  FdRun* run = fd_run_of(capsule);
  py::handle streams[2] = {out, err};
  for (;;) {
    struct pollfd fds[2];
    nfds_t watched = 0;
    bool held = false;
    {
      Held lock(run->mutex);
      for (int i = 0; i < run->count; ++i) {
        FdSink& s = run->sinks[i];
        if (!s.eof) fds[watched++] = {s.read_end, POLLIN, 0};
        held = held || (!s.given_back && !s.pending.empty() && piece_end(s.pending, false) > 0);
      }
    }
    if (watched == 0) break;
    {
      py::gil_scoped_release nogil;
      poll(fds, watched, held ? kHeldRetryMs : -1);
    }
    Held lock(run->mutex);
    for (int i = 0; i < run->count; ++i) {
      FdSink& s = run->sinks[i];
      if (s.read_end < 0) continue;
      take_in(s, 4 * kReadChunk);
      if (s.given_back)
        pass_on(s);
      else
        hand_over(s, streams[i], tap, false);
    }
  }
  Held lock(run->mutex);
  for (int i = 0; i < run->count; ++i) {
    FdSink& s = run->sinks[i];
    if (s.read_end >= 0) close(s.read_end);
    s.read_end = -1;
  }
}

// The descriptor a kernel stream captures, or -1: only a kernel stream that
// watches its descriptor (the kernel's fd capture is on).
int watched_fd(py::handle stream) {
  if (!rt::isinstance(stream, rt::getattr(rt::import("ipykernel.iostream"), "OutStream"))) return -1;
  if (!rt::truthy(rt::getattr(stream, "_should_watch", Py_False))) return -1;
  py::object fd = rt::getattr(stream, "_original_stdstream_fd", py::none());
  if (!PyLong_CheckExact(fd.ptr())) return -1;
  long value = PyLong_AsLong(fd.ptr());
  if (value == -1 && PyErr_Occurred()) rt::rethrow();
  return value >= 0 && value <= 2 ? static_cast<int>(value) : -1;
}

// close() of a captured stream while the run lasts: its descriptor given
// back and what was written to it handed over first, then the stream's own
// close (`close`, bound to it). A process forked from the run leaves the
// descriptors to the run.
void close_captured(py::handle capsule, py::handle index, py::handle stream, py::handle tap, py::handle close) {
  FdRun* run = fd_run_of(capsule);
  if (run->pid == getpid()) {
    Held lock(run->mutex);
    FdSink& s = run->sinks[PyLong_AsLong(index.ptr())];
    if (!s.given_back) {
      give_back_sink(s);
      hand_over(s, stream, tap, true);
    }
  }
  rt::call(close);
}

// A run's capture of descriptors 1 and 2, from begin() (the tap wrapped) to
// finish() (before it is unwrapped).
class RunFdOutput {
 public:
  RunFdOutput() = default;
  ~RunFdOutput() {
    if (run_ && !finished_) give_back();
  }
  RunFdOutput(const RunFdOutput&) = delete;
  RunFdOutput& operator=(const RunFdOutput&) = delete;

  void begin(py::handle tap) {
    py::object sys = rt::global("sys");
    py::object streams[2] = {rt::getattr(sys, "stdout"), rt::getattr(sys, "stderr")};
    int fds[2] = {watched_fd(streams[0]), watched_fd(streams[1])};
    if (fds[1] == fds[0]) fds[1] = -1;
    if (fds[0] < 0 && fds[1] < 0) return;

    // What C's own buffers hold was written before the run.
    fflush(stdout);
    fflush(stderr);
    auto* run = new FdRun;
    run->pid = getpid();
    capsule_ = rt::steal(PyCapsule_New(run, "tavrin_core.run_output", delete_fd_run));
    py::object handed[2] = {py::none(), py::none()};
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0) break;
      fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
      int saved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
      // dup2 leaves the descriptor inheritable: processes the run starts write into the pipe too.
      if (saved < 0 || dup2(ends[1], fds[i]) < 0) {
        if (saved >= 0) close(saved);
        close(ends[0]);
        close(ends[1]);
        break;
      }
      close(ends[1]);
      FdSink& s = run->sinks[run->count++];
      s.target = fds[i];
      s.read_end = ends[0];
      s.saved = saved;
      s.name = i == 0 ? "stdout" : "stderr";
      handed[run->count - 1] = streams[i];
    }
    run_ = run;
    streams_[0] = handed[0];
    streams_[1] = handed[1];
    tap_ = py::reinterpret_borrow<py::object>(tap);
    if (run->count == 0) {
      finished_ = true;
      return;
    }
    try {
      // Never joined: it ends by itself once every writer of its pipes is
      // gone, and a run does not wait for that (a scheduler's delay on a busy
      // machine, at every run).
      py::object reader = rt::function(rt::this_module(), "_read_run_output", read_run_output,
                                       rt::bind(capsule_, handed[0], handed[1], tap), rt::returns("None"));
      py::object thread = rt::call(rt::getattr(rt::import("threading"), "Thread"), {},
                                   {{"target", reader}, {"name", rt::lit("tavrin-run-output")}, {"daemon", Py_True}});
      rt::call_method(thread, "start");
      for (int i = 0; i < run->count; ++i) shadow_close(i);
    } catch (py::error_already_set& e) {
      // Without a reader the pipe would fill and stop the run: no capture.
      give_back();
      finished_ = true;
      if (!e.matches(PyExc_Exception)) throw;
      e.discard_as_unraisable("capturing a run's descriptor output");
    }
  }

  // Gives the descriptors back and hands everything written to them so far
  // to the streams. A process forked from the run leaves that to the run.
  void finish() {
    if (!run_ || finished_) return;
    finished_ = true;
    if (run_->pid != getpid()) return;
    unshadow_close();
    Held lock(run_->mutex);
    give_back_locked();
    for (int i = 0; i < run_->count; ++i) hand_over(run_->sinks[i], streams_[i], tap_, true);
  }

 private:
  void give_back() {
    if (run_->pid != getpid()) return;
    unshadow_close();
    Held lock(run_->mutex);
    give_back_locked();
  }

  void give_back_locked() {
    if (run_->over) return;
    for (int i = 0; i < run_->count; ++i) give_back_sink(run_->sinks[i]);
    run_->over = true;
  }

  // The stream's close() replaced by close_captured while the run lasts (an
  // instance attribute, as the tap replaces its write).
  void shadow_close(int i) {
    py::handle stream = streams_[i];
    py::object close = rt::getattr(stream, "close");
    py::object own = rt::get(rt::getattr(stream, "__dict__"), rt::lit("close"), py::handle());
    py::object fn = rt::function(rt::this_module(), "close", close_captured,
                                 rt::bind(capsule_, py::int_(i), stream, tap_, close), rt::returns("None"));
    rt::setattr(stream, "close", fn);
    shadowed_[i] = {fn, own};
  }

  // A failure here must not replace the run's own outcome: it is reported
  // as unraisable.
  void unshadow_close() noexcept {
    for (int i = 0; i < 2; ++i) {
      auto [fn, own] = std::move(shadowed_[i]);
      shadowed_[i] = {};
      if (!fn) continue;
      PyObject* key = rt::lit("close").ptr();
      PyObject* dict = PyObject_GenericGetDict(streams_[i].ptr(), nullptr);
      if (!dict) {
        PyErr_WriteUnraisable(streams_[i].ptr());
        continue;
      }
      PyObject* now = PyDict_GetItemWithError(dict, key);
      int r = 0;
      if (now == fn.ptr()) r = own ? PyDict_SetItem(dict, key, own.ptr()) : PyDict_DelItem(dict, key);
      if (r < 0 || PyErr_Occurred()) PyErr_WriteUnraisable(streams_[i].ptr());
      Py_DECREF(dict);
    }
  }

  struct Shadow {
    py::object fn, own;  // close_captured, and the instance's own close it hides, if any
  };

  FdRun* run_ = nullptr;  // owned by capsule_
  py::object capsule_, tap_;
  py::object streams_[2];
  Shadow shadowed_[2];
  bool finished_ = false;
};

// ---- class body ------------------------------------------------------------------

void delete_capture(PyObject* capsule) {
  delete static_cast<RunFdOutput*>(PyCapsule_GetPointer(capsule, "tavrin_core.descriptor_capture"));
}

RunFdOutput* capture_of(py::handle self) {
  void* capture = PyCapsule_GetPointer(rt::getattr(self, "_capture").ptr(), "tavrin_core.descriptor_capture");
  if (!capture) rt::rethrow();
  return static_cast<RunFdOutput*>(capture);
}

// The capture begins when it is made; should it be dropped unfinished, the
// descriptors are given back.
void init(py::handle self, py::handle tap) {
  auto* capture = new RunFdOutput;
  py::object capsule = rt::steal(PyCapsule_New(capture, "tavrin_core.descriptor_capture", delete_capture));
  rt::setattr(self, "_capture", capsule);
  capture->begin(tap);
}

void finish(py::handle self) { capture_of(self)->finish(); }

}  // namespace

TAVRIN_MODULE(descriptor_capture, mod) {
  mod.import("sys");
  mod.import_from("tavrin_core.capture", {"TavrinOutputTap"});

  rt::Class(mod, "DescriptorCapture", py::tuple())
      .doc("A run's capture of file descriptors 1 and 2, from the tap's wrapping to finish().")
      .method("__init__", init, P("tap").ann("TavrinOutputTap"), rt::returns("None"))
      .method("finish", finish, rt::returns("None"))
      .build();
}
