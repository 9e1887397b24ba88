// TavrinViewRelay: a thread in the notebook kernel that receives the IOPub
// traffic of worker kernels on a loopback SUB socket and republishes their
// display data through the notebook shell's display publisher.
//
// The wire: workers connect their IOPub PUB socket to our port and send
// messages in the Jupyter wire layout (topic, delimiter, signature, header,
// parent header, metadata, content, buffers). Only the topic "display_data"
// is relayed. A worker's display publisher sends its display updates
// (msg_type "update_display_data") and its clear-output events (the content
// {"wait": ...}) under that same topic; those go out as an update and to the
// publisher's clear_output. A worker ends each pooled run with a message
// under the topic "end_of_run" (content {"token": ...}): it is never shown,
// and tells the component waiting for that run that everything before it has
// been republished (see the end-of-run markers below).
//
// The port is open to every local process, so what the socket takes from a
// peer is bounded: no frame above _MAX_MESSAGE_SIZE (a peer that sends one is
// disconnected before it is stored), at most _PEER_QUEUE messages waiting per
// peer (then ZeroMQ stops reading that peer's connection until the relay has
// taken them). A worker's own IOPub queues the rest of its output on its side
// and, at the end of its run, waits for it to leave (see the engine host), so
// the bounds cost a run nothing of its output: the relay republishes faster
// than a worker's output tap writes. ZeroMQ bounds frames and whole messages,
// not the frames of one message: a peer that never ends a multipart message
// is held until it hangs up.
//
// The port is open to every local process, so the relay shows only what its
// own workers send: each relay makes a random key, the workers of its runs
// sign with it (the component hands it to the run beside the port), and a
// message whose HMAC-SHA256 signature over its header, parent header,
// metadata and content does not match is dropped unread, as a kernel drops
// what its connection key did not sign. Such drops are counted and logged at
// debug level only, without their content. A signed message that still
// cannot be shown (see check_form) is a fault of our own worker: it is
// skipped, counted, and reported now and then on sys.stderr (in a kernel,
// the notebook's), without its content.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "rt.hpp"

namespace py = pybind11;
using rt::P;

namespace {

constexpr const char kTopic[] = "display_data";
// A worker's end-of-run marker: sent after everything its run published on
// the same socket, so the relay reaches it only after republishing all of it.
constexpr const char kRunEndTopic[] = "end_of_run";
constexpr const char kStdout[] = "application/vnd.jupyter.stdout";
constexpr const char kStderr[] = "application/vnd.jupyter.stderr";

py::object logger() { return rt::global("logger"); }

// Why a passed message was not republished; each kind is reported apart.
enum Fault {
  kNone = -1,
  kNotJson,
  kNotObject,
  kBadData,
  kBadMetadata,
  kBadTransient,
  kBadDisplayId,
  kBadUpdate,
  kUpdateWithoutId,
  kUnknownEntry,
  kBadWait,
  kBadStreamText,
  kRepublishFailed,
  kUnsigned,
  kFaultKinds
};

const char* const kFaultText[kFaultKinds] = {
    "its content is not JSON",
    "its content is not a JSON object",
    "its data is missing or not a mapping of MIME type to value",
    "its metadata is not a mapping",
    "its transient is not a mapping",
    "its display_id is not text",
    "its update is neither true nor false",
    "it updates a display without a display id",
    "it holds an entry other than data, metadata, transient and update (or wait alone)",
    "its wait is neither true nor false",
    "its stream text is not text",
    "republishing it raised an error",
    "it is not a message signed with the relay's key",
};

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The skipped messages of one relay thread, counted by kind. A bad publisher
// sends the same fault at the rate it sends messages: the first of a kind is
// reported at once, later ones at most once per _REPORT_INTERVAL seconds,
// with the number skipped since the last report. Messages not signed with the
// relay's key come from some other process: the first is logged at debug
// level, the rest only counted until the relay ends. Only the relay thread
// uses it.
class Rejects {
 public:
  void add(Fault fault, py::handle error = py::handle()) {
    Kind& kind = kinds_[fault];
    ++kind.pending;
    if (error) kind.error = py::reinterpret_borrow<py::object>(error);
    if (fault == kUnsigned && kind.reported) return;
    double now = now_seconds();
    if (!kind.reported || now - kind.last >= interval()) report(fault, now);
  }

  // Report what was counted since the last report (the relay is ending).
  void flush() {
    for (int f = 0; f < kFaultKinds; ++f)
      if (kinds_[f].pending > 0) report(static_cast<Fault>(f), now_seconds());
  }

 private:
  struct Kind {
    long long pending = 0;
    bool reported = false;
    double last = 0;
    py::object error;  // the last error of kRepublishFailed
  };

  static double interval() {
    double seconds = PyFloat_AsDouble(rt::global("_REPORT_INTERVAL").ptr());
    if (seconds == -1.0 && PyErr_Occurred()) rt::rethrow();
    return seconds;
  }

  void report(Fault fault, double now) {
    Kind& kind = kinds_[fault];
    try {
      py::handle text = rt::lit("TavrinViewRelay: skipped %d relayed message(s) since the last report: %s");
      py::object count = py::int_(kind.pending);
      if (fault == kUnsigned)
        rt::call_method(logger(), "debug", {text, count, py::str(kFaultText[fault])});
      else if (kind.error)
        rt::call_method(logger(), "warning", {text, count, py::str(kFaultText[fault])}, {{"exc_info", kind.error}});
      else
        rt::call_method(logger(), "warning", {text, count, py::str(kFaultText[fault])});
    } catch (py::error_already_set&) {
      // Logging itself failed: nothing more can be said about it.
    }
    kind.pending = 0;
    kind.reported = true;
    kind.last = now;
    kind.error = py::object();
  }

  std::array<Kind, kFaultKinds> kinds_{};
};

// A JSON frame of a passed message, parsed; empty when it is not JSON. Bytes
// that are not UTF-8 (a worker's session encodes the surrogates of text
// decoded with surrogateescape, such as non-UTF-8 file names, as raw bytes)
// read as replacement characters, as jupyter_client's own unpacker reads them.
py::object parse_content(py::handle frame) {
  if (!PyBytes_Check(frame.ptr())) return py::object();
  try {
    py::object text =
        rt::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(frame.ptr()), PyBytes_GET_SIZE(frame.ptr()), "replace"));
    return rt::call_method(rt::global("json"), "loads", {text});
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::object();
  }
}

template <size_t N>
bool is_topic(py::handle frame, const char (&topic)[N]) {
  if (!PyBytes_Check(frame.ptr())) return false;
  // Comparing the raw bytes is the same test as decoding them as UTF-8 and
  // comparing the text, without failing on bytes that are not UTF-8.
  return PyBytes_GET_SIZE(frame.ptr()) == (Py_ssize_t)(N - 1) &&
         std::memcmp(PyBytes_AS_STRING(frame.ptr()), topic, N - 1) == 0;
}

// ---- the wire layout and its signature ------------------------------------------

constexpr const char kDelimiter[] = "<IDS|MSG>";

// The frames of one message as the wire protocol lays them out: the routing
// frames (the topic first) up to the delimiter, then the signature, the
// header, parent header, metadata and content it signs, then buffers, which
// are not read. Borrowed from the received list.
struct Wire {
  PyObject* signature;
  std::array<PyObject*, 4> signed_frames;  // header, parent header, metadata, content
  PyObject* header() const { return signed_frames[0]; }
  PyObject* content() const { return signed_frames[3]; }
};

// Answers false for frames not in that layout.
bool read_wire(py::handle frames, Wire& wire) {
  PyObject* list = frames.ptr();
  Py_ssize_t n = PyList_GET_SIZE(list);
  for (Py_ssize_t d = 1; d < n; ++d) {
    if (!is_topic(PyList_GET_ITEM(list, d), kDelimiter)) continue;
    if (n - d < 6) return false;
    wire.signature = PyList_GET_ITEM(list, d + 1);
    if (!PyBytes_Check(wire.signature)) return false;
    for (size_t i = 0; i < wire.signed_frames.size(); ++i) {
      wire.signed_frames[i] = PyList_GET_ITEM(list, d + 2 + i);
      if (!PyBytes_Check(wire.signed_frames[i])) return false;
    }
    return true;
  }
  return false;
}

// Checks signatures as a kernel session does: the hex digest of HMAC-SHA256
// with the relay's key over the four signed frames, compared with the
// signature frame in constant time. A relay without a key of its own accepts
// nothing.
class Signer {
 public:
  // The keyed HMAC state is made once and copied for each message: keying it
  // costs as much as the rest. OpenSSL's HMAC object where the interpreter
  // has it, the hmac module's otherwise.
  explicit Signer(py::handle key) {
    if (!PyBytes_Check(key.ptr()) || PyBytes_GET_SIZE(key.ptr()) == 0) return;
    try {
      keyed_ = rt::call_method(rt::import("_hashlib"), "hmac_new", {key}, {{"digestmod", rt::lit("sha256")}});
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      keyed_ = rt::call_method(rt::global("hmac"), "new", {key}, {{"digestmod", rt::lit("sha256")}});
    }
  }

  bool valid(const Wire& wire) const {
    constexpr Py_ssize_t kSize = 32;  // SHA-256
    if (!keyed_ || PyBytes_GET_SIZE(wire.signature) != 2 * kSize) return false;
    // One buffer: HMAC over the frames one after the other is HMAC over
    // their concatenation, and one call costs less than four.
    Py_ssize_t total = 0;
    for (PyObject* frame : wire.signed_frames) total += PyBytes_GET_SIZE(frame);
    py::object msg = rt::steal(PyBytes_FromStringAndSize(nullptr, total));
    char* at = PyBytes_AS_STRING(msg.ptr());
    for (PyObject* frame : wire.signed_frames) {
      std::memcpy(at, PyBytes_AS_STRING(frame), PyBytes_GET_SIZE(frame));
      at += PyBytes_GET_SIZE(frame);
    }
    py::object mac = rt::call_method(keyed_, "copy");
    rt::call_method(mac, "update", {msg});
    mac = rt::call_method(mac, "digest");
    if (!PyBytes_Check(mac.ptr()) || PyBytes_GET_SIZE(mac.ptr()) != kSize) return false;
    static const char kHex[] = "0123456789abcdef";
    auto raw = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(mac.ptr()));
    auto sig = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(wire.signature));
    unsigned char diff = 0;
    for (Py_ssize_t i = 0; i < kSize; ++i) {
      diff |= sig[2 * i] ^ static_cast<unsigned char>(kHex[raw[i] >> 4]);
      diff |= sig[2 * i + 1] ^ static_cast<unsigned char>(kHex[raw[i] & 0xf]);
    }
    return diff == 0;
  }

 private:
  py::object keyed_;
};

// ---- end-of-run markers ------------------------------------------------------
//
// A pooled run's result travels to the notebook kernel apart from its output
// (the pool's result pipe, the relay's socket), and the component reports
// itself done from the pool's result thread as soon as the result is there.
// So the worker ends each run with a marker whose token is drawn from the
// response (see _run_end_token), and the component's result callback waits
// (see _await_run_end) until this process's relay on that port has reached
// the marker, that is, has republished everything the run published before
// it. Everything here is guarded by one mutex, never taken while waiting for
// the GIL; the waiting side releases the GIL first.

struct RelayState {
  std::unordered_map<std::string, long> ends;  // tokens reached and not yet awaited
  std::deque<std::string> order;               // the same tokens in arrival order
  unsigned long long handled = 0;              // messages received, for the waiters' idle clock
  bool running = true;
};

// Tokens kept per relay that nobody has awaited (runs submitted without a
// component, say): the oldest go first.
constexpr size_t kKeptEnds = 4096;

std::mutex g_ends_mutex;
std::condition_variable g_ends_changed;
std::map<long, std::shared_ptr<RelayState>> g_relays;  // by port

// The relay on `port` runs (its thread is in its loop): its new state; or
// has ended (answers none).
std::shared_ptr<RelayState> relay_running(long port, bool running) {
  std::shared_ptr<RelayState> state;
  {
    std::lock_guard<std::mutex> lock(g_ends_mutex);
    if (running) {
      state = std::make_shared<RelayState>();
      g_relays[port] = state;
    } else {
      auto it = g_relays.find(port);
      if (it == g_relays.end()) return state;
      it->second->running = false;
      g_relays.erase(it);
    }
  }
  g_ends_changed.notify_all();
  return state;
}

void count_handled(const std::shared_ptr<RelayState>& state) {
  std::lock_guard<std::mutex> lock(g_ends_mutex);
  ++state->handled;
}

void reach_end(const std::shared_ptr<RelayState>& state, std::string token) {
  {
    std::lock_guard<std::mutex> lock(g_ends_mutex);
    ++state->ends[token];
    state->order.push_back(std::move(token));
    while (state->order.size() > kKeptEnds) {
      auto it = state->ends.find(state->order.front());
      if (it != state->ends.end() && --it->second <= 0) state->ends.erase(it);
      state->order.pop_front();
    }
  }
  g_ends_changed.notify_all();
}

// The token of an end-of-run marker's content ({"token": text}); empty when
// it has none.
std::string marker_token(py::handle content_frame) {
  py::object content = parse_content(content_frame);
  if (!content || !PyDict_Check(content.ptr())) return {};
  PyObject* token = PyDict_GetItemString(content.ptr(), "token");
  if (!token || !PyUnicode_Check(token)) return {};
  Py_ssize_t size;
  const char* text = PyUnicode_AsUTF8AndSize(token, &size);
  if (!text) {
    PyErr_Clear();
    return {};
  }
  return std::string(text, size);
}

// Seconds of a module global (a float).
double seconds_of(const char* name) {
  double seconds = PyFloat_AsDouble(rt::global(name).ptr());
  if (seconds == -1.0 && PyErr_Occurred()) rt::rethrow();
  return seconds;
}

// The token of a run: both sides draw it from the response's bytes and the
// component's identifier (two components may well answer the same bytes).
py::object run_end_token(py::handle response, py::handle component_id) {
  py::object digest = rt::call_method(rt::global("hashlib"), "blake2b", {response}, {{"digest_size", py::int_(16)}});
  py::object token = rt::call_method(digest, "hexdigest");
  if (component_id.is_none()) return token;
  return rt::add(rt::add(token, rt::lit("/")), rt::str(component_id));
}

// Wait until the relay of this process bound to `port` has reached the
// end-of-run marker with `token`. Answers False at once when no relay of this
// process runs on that port, and gives up (False) when the relay ends, when
// it has received nothing for _RUN_END_IDLE seconds, or after _RUN_END_LIMIT
// seconds in all.
py::object await_run_end(py::handle port, py::handle token) {
  long key = PyLong_AsLong(port.ptr());
  if (key == -1 && PyErr_Occurred()) rt::rethrow();
  Py_ssize_t size;
  const char* text = PyUnicode_AsUTF8AndSize(token.ptr(), &size);
  if (!text) rt::rethrow();
  std::string wanted(text, size);
  auto idle = std::chrono::duration<double>(seconds_of("_RUN_END_IDLE"));
  auto limit = std::chrono::duration<double>(seconds_of("_RUN_END_LIMIT"));
  // Without the GIL from here on: the relay thread needs it to go on.
  auto wait = [&]() -> bool {
    std::unique_lock<std::mutex> lock(g_ends_mutex);
    auto found = g_relays.find(key);
    if (found == g_relays.end()) return false;
    std::shared_ptr<RelayState> state = found->second;
    auto start = std::chrono::steady_clock::now();
    auto last_progress = start;
    unsigned long long handled = state->handled;
    while (true) {
      auto end = state->ends.find(wanted);
      if (end != state->ends.end()) {
        if (--end->second <= 0) state->ends.erase(end);
        return true;
      }
      if (!state->running) return false;
      auto now = std::chrono::steady_clock::now();
      if (state->handled != handled) {
        handled = state->handled;
        last_progress = now;
      }
      if (now - last_progress >= idle || now - start >= limit) return false;
      g_ends_changed.wait_for(lock, std::chrono::milliseconds(50));
    }
  };
  bool reached;
  {
    py::gil_scoped_release released;
    reached = wait();
  }
  return py::bool_(reached);
}

// The key of the relay of this process that runs on `port` (started, its
// thread not ended, not closed), or None: a run given that port is relayed
// only while one does. A relay counts from its start(), before its thread
// has reached its loop.
py::object running_relay_key(py::handle port) {
  py::object relay = rt::call_method(rt::global("_relays"), "get", {port});
  if (relay.is_none() || !rt::truthy(rt::call_method(relay, "is_alive"))) return py::none();
  return rt::get(rt::global("_relay_keys"), port);
}

bool is_key(PyObject* key, const char* name) {
  return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
}

// The form of what the relay republishes, a display message's content:
// "data" a mapping of MIME type (text) to value, "metadata" and "transient"
// mappings where given, a "display_id" in the transient mapping text where
// given, "update" true or false where given and true only with a display id;
// or a clear-output event, "wait" (true or false) alone. Answers the first
// fault found.
Fault check_form(py::handle content) {
  PyObject* c = content.ptr();
  if (!PyDict_Check(c)) return kNotObject;
  PyObject *key, *value;
  PyObject *data = nullptr, *transient = nullptr, *update = nullptr, *wait = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(c, &pos, &key, &value)) {
    if (is_key(key, "data")) {
      if (!PyDict_Check(value)) return kBadData;
      PyObject *mime, *ignored;
      Py_ssize_t at = 0;
      while (PyDict_Next(value, &at, &mime, &ignored))
        if (!PyUnicode_Check(mime)) return kBadData;
      data = value;
    } else if (is_key(key, "metadata")) {
      if (!PyDict_Check(value)) return kBadMetadata;
    } else if (is_key(key, "transient")) {
      if (!PyDict_Check(value)) return kBadTransient;
      transient = value;
    } else if (is_key(key, "update")) {
      if (!PyBool_Check(value)) return kBadUpdate;
      update = value;
    } else if (is_key(key, "wait")) {
      if (!PyBool_Check(value)) return kBadWait;
      wait = value;
    } else {
      return kUnknownEntry;
    }
  }
  if (wait) return PyDict_GET_SIZE(c) == 1 ? kNone : kUnknownEntry;
  if (!data) return kBadData;
  PyObject* display_id = transient ? PyDict_GetItemString(transient, "display_id") : nullptr;
  if (display_id && !PyUnicode_Check(display_id)) return kBadDisplayId;
  if (update == Py_True && !display_id) return kUpdateWithoutId;
  return kNone;
}

// obj.<name> as the object's class defines it, past an instance attribute of
// that name. Relayed output is a worker run's, tagged by that run: an output
// tap of a run in this kernel replaces the publisher's and the streams'
// methods by instance attributes for the whole process, and going through
// them would record the worker's output as that run's and tag it with that
// run's component.
py::object own_method(py::handle obj, const char* name) {
  PyTypeObject* type = Py_TYPE(obj.ptr());
  PyObject* descr = _PyType_Lookup(type, rt::lit(name).ptr());  // borrowed
  if (!descr) return rt::getattr(obj, name);
  py::object held = py::reinterpret_borrow<py::object>(descr);
  descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
  if (!get) return held;
  return rt::steal(get(descr, obj.ptr(), reinterpret_cast<PyObject*>(type)));
}

// sys.<name>.write(text); sys.<name>.flush(), the stream looked up for each
// (name is a literal).
void write_stream(const char* name, py::handle text) {
  py::object stream = rt::getattr(rt::global("sys"), name);
  rt::call(own_method(stream, "write"), {text});
  rt::call_method(stream, "flush");
}

// The stream the relay's log writes to: sys.stderr as it is at each write, in
// a kernel the notebook's stderr, past an output tap of a run in progress
// (the report is the relay's, not that run's output).
void report_write(py::handle self, py::handle text) {
  rt::call(own_method(rt::getattr(rt::global("sys"), "stderr"), "write"), {text});
}

void report_flush(py::handle self) { rt::call_method(rt::getattr(rt::global("sys"), "stderr"), "flush"); }

// Whether the calling thread is republishing relayed content.
thread_local bool t_relaying = false;

// Stands in for a kernel display publisher's _flush_streams while the relay
// thread republishes through it. The publisher flushes the kernel's own
// streams before every display so that what the kernel printed before it
// comes first; from the relay thread each flush waits for two round trips
// through the kernel's IOPub thread, and relayed content, printed by another
// process, has no order with the kernel's own text to keep. Called on another
// thread meanwhile, it flushes as the publisher would.
void flush_unless_relaying() {
  if (t_relaying) return;
  py::object sys = rt::global("sys");
  rt::call_method(rt::getattr(sys, "stdout"), "flush");
  rt::call_method(rt::getattr(sys, "stderr"), "flush");
}

struct RelayingScope {
  RelayingScope() { t_relaying = true; }
  ~RelayingScope() { t_relaying = false; }
  RelayingScope(const RelayingScope&) = delete;
  RelayingScope& operator=(const RelayingScope&) = delete;
};

// method(**content) of the display publisher `pub`, its stream flush left
// out (see flush_unless_relaying) unless something else has replaced the
// publisher's _flush_streams already.
void republish(py::handle pub, const char* method, py::handle content) {
  py::object fn = own_method(pub, method);
  PyObject* d = PyObject_GenericGetDict(pub.ptr(), nullptr);
  if (!d) PyErr_Clear();
  py::object own = py::reinterpret_steal<py::object>(d);
  py::handle key = rt::lit("_flush_streams");
  bool present = !own || rt::contains(own, key);
  RelayingScope relaying;
  if (present || !rt::hasattr(pub, "_flush_streams")) {
    rt::apply(fn, py::handle(), content);
    return;
  }
  rt::set_item(own, key, rt::global("_relay_flush_streams"));
  rt::finally([&] { rt::apply(fn, py::handle(), content); },
              [&] {
                if (PyDict_DelItem(own.ptr(), key.ptr()) < 0) PyErr_Clear();
              });
}

// Whether a passed display updates an earlier one: a display publisher sends
// an update under the message type "update_display_data", its content that
// of a display. The header is parsed only when its bytes name that type.
bool is_update(const Wire& wire) {
  constexpr std::string_view kUpdate = "update_display_data";
  std::string_view bytes(PyBytes_AS_STRING(wire.header()), PyBytes_GET_SIZE(wire.header()));
  if (bytes.find(kUpdate) == std::string_view::npos) return false;
  py::object header = parse_content(wire.header());
  if (!header || !PyDict_Check(header.ptr())) return false;
  PyObject* type = PyDict_GetItemString(header.ptr(), "msg_type");
  return type && PyUnicode_Check(type) && PyUnicode_CompareWithASCIIString(type, "update_display_data") == 0;
}

// Steps 3 to 5 of one signed message; one that cannot be shown is counted in
// `rejects` instead. Errors of the publisher or the stream reach the caller.
void relay(py::handle self, const Wire& wire, Rejects& rejects) {
  py::object content = parse_content(wire.content());
  Fault fault = content ? check_form(content) : kNotJson;
  if (fault != kNone) return rejects.add(fault);
  PyObject* data = PyDict_GetItemString(content.ptr(), "data");  // none: a clear-output event
  if (data && !PyDict_GetItemString(content.ptr(), "update") && is_update(wire)) {
    rt::set_item(content, rt::lit("update"), Py_True);
    fault = check_form(content);  // an update needs the id of the display it updates
    if (fault != kNone) return rejects.add(fault);
  }
  py::object shell = rt::getattr(self, "_ipython_shell");
  if (rt::truthy(rt::call(rt::global("is_zmq_ipython_shell"), {}, {{"ipython_shell", shell}}))) {
    republish(rt::getattr(shell, "display_pub"), data ? "publish" : "clear_output", content);
    return;
  }
  if (!data) return;  // nothing to write
  for (auto [mime, stream] : {std::pair{kStdout, "stdout"}, std::pair{kStderr, "stderr"}}) {
    PyObject* text = PyDict_GetItemString(data, mime);
    if (!text) continue;
    if (!PyUnicode_Check(text)) return rejects.add(kBadStreamText);
    return write_stream(stream, text);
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

// Run on the kernel's IOPub thread, which owns its PUB socket: the socket
// keeps what it publishes for a front end that reads behind (no high-water
// mark). At ZeroMQ's default of 1000 a publisher drops whatever is sent while
// a thousand messages wait for a subscriber, and relayed output comes as one
// display message per write of a worker: a run printing a few thousand lines
// outruns a front end busy for a moment and loses a block of them. Setting
// the mark lifts it for the subscribers connected by then only; one that
// connects later gets the mark the socket was bound with.
// It raises nothing: an error would end the IOPub thread's handling of the
// sends scheduled after it.
void keep_iopub_backlog(py::handle io_thread) {
  try {
    py::object sock = rt::getattr(io_thread, "socket", py::none());
    if (sock.is_none()) return;  // the kernel is closing its IOPub
    py::object zmq = rt::global("zmq");
    rt::call_method(sock, "setsockopt", {rt::getattr(zmq, "SNDHWM"), py::int_(0)});
  } catch (py::error_already_set& e) {
    // A socket closed meanwhile: nothing is sent on it any more.
    if (!e.matches(PyExc_Exception)) throw;
  }
}

// The IOPub thread of the notebook kernel behind `shell`'s display publisher,
// or None (a shell of no kernel).
py::object kernel_iopub_thread(py::handle shell) {
  if (!rt::truthy(rt::call(rt::global("is_zmq_ipython_shell"), {}, {{"ipython_shell", shell}}))) return py::none();
  py::object pub_socket = rt::getattr(rt::getattr(shell, "display_pub"), "pub_socket", py::none());
  py::object io_thread = rt::getattr(pub_socket, "io_thread", py::none());
  if (io_thread.is_none() || !rt::hasattr(io_thread, "schedule") || !rt::hasattr(io_thread, "socket"))
    return py::none();
  return io_thread;
}

// Relayed messages between two times the IOPub socket's mark is lifted: the
// IOPub thread sends in the order things are scheduled, so a subscriber that
// connected meanwhile has at most this many waiting before its mark is
// lifted too, well under ZeroMQ's default.
constexpr unsigned kKeepBacklogEvery = 256;

// Have the IOPub thread lift its socket's mark before it sends what comes
// next. Where that fails the relay goes on as before.
void keep_kernel_iopub(py::handle io_thread) {
  try {
    py::object task =
        rt::call_method(rt::import("functools"), "partial", {rt::global("_keep_iopub_backlog"), io_thread});
    rt::call_method(io_thread, "schedule", {task});
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    try {
      rt::call_method(logger(), "debug",
                      {rt::lit("TavrinViewRelay: the kernel's IOPub keeps its high-water mark: %r"), e.value()});
    } catch (py::error_already_set&) {
    }
  }
}

// ---- methods ----------------------------------------------------------------

void init(py::handle self, py::handle ipython_shell) {
  rt::call_method(rt::super(rt::global("TavrinViewRelay"), self), "__init__");
  rt::setattr(self, "_ipython_shell", ipython_shell);
  rt::setattr(self, "_iopub_thread", kernel_iopub_thread(ipython_shell));
  rt::setattr(self, "_stop_event", rt::call_method(rt::global("threading"), "Event"));
  // Random, as a kernel's connection key is made.
  py::object key = rt::call(rt::global("new_id_bytes"));
  rt::setattr(self, "_key", key);
  py::object zmq = rt::global("zmq");
  py::object ctx = rt::call_method(zmq, "Context");
  rt::setattr(self, "_zmq_ctx", ctx);
  py::object sock;
  try {
    sock = rt::call_method(ctx, "socket", {rt::getattr(zmq, "SUB")});
    // Anyone local can connect: what one peer can make the relay hold is
    // bounded (see the top of this file).
    rt::setattr(sock, "maxmsgsize", rt::global("_MAX_MESSAGE_SIZE"));
    rt::setattr(sock, "rcvhwm", rt::global("_PEER_QUEUE"));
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
  rt::set_item(rt::global("_relay_keys"), rt::getattr(self, "_iosub_port"), key);
  rt::set_item(rt::global("_relays"), rt::getattr(self, "_iosub_port"), self);
  rt::call_method(rt::global("atexit"), "register", {rt::getattr(self, "close")});
  // The interpreter waits for every non-daemon thread before it runs the
  // handlers registered with atexit, so a relay its owner left running would
  // keep the process (a notebook kernel asked to shut down, say) from exiting
  // until it is killed. The threading module's own exit hooks run before that
  // wait: close the relay there.
  py::object before_join = rt::getattr(rt::global("threading"), "_register_atexit", py::none());
  if (!before_join.is_none()) rt::call(before_join, {rt::getattr(self, "close")});
}

py::object iosub_port(py::handle self) { return rt::expect(rt::getattr(self, "_iosub_port"), rt::Type::Int); }

py::object relay_key(py::handle self) { return rt::expect(rt::getattr(self, "_key"), rt::Type::Bytes); }

// The key of a relay built in this process (or in the process this one was
// forked from, before the fork) on `port` and not closed since, or None.
py::object known_relay_key(py::handle port) { return rt::get(rt::global("_relay_keys"), port); }

void stop_relay(py::handle self) { rt::call_method(rt::getattr(self, "_stop_event"), "set"); }

py::object stopped(py::handle self) {
  py::object is_set = rt::call_method(rt::getattr(self, "_stop_event"), "is_set");
  if (rt::truthy(is_set)) return is_set;
  return py::bool_(rt::getattr(self, "_iosub_port").is_none());
}

// The port a relay's markers are kept under; -1 when it has none.
long port_key(py::handle self) {
  py::object port = rt::getattr(self, "_iosub_port", py::none());
  if (!PyLong_CheckExact(port.ptr())) return -1;
  long key = PyLong_AsLong(port.ptr());
  if (key == -1 && PyErr_Occurred()) PyErr_Clear();
  return key;
}

// While the relay thread is in its loop, waiters may wait for its markers.
struct RunningScope {
  explicit RunningScope(long port) : port(port) {
    if (port >= 0) state = relay_running(port, true);
  }
  ~RunningScope() {
    if (port >= 0) relay_running(port, false);
  }
  RunningScope(const RunningScope&) = delete;
  RunningScope& operator=(const RunningScope&) = delete;
  long port;
  std::shared_ptr<RelayState> state;
};

void run(py::handle self) {
  rt::call_method(rt::getattr(self, "_stop_event"), "clear");
  py::object zmq = rt::global("zmq");
  py::object zmq_error = rt::getattr(zmq, "ZMQError");
  py::object eterm = rt::getattr(zmq, "ETERM");
  Rejects rejects;
  Signer signer(rt::getattr(self, "_key", py::none()));
  RunningScope running(port_key(self));
  std::shared_ptr<RelayState> state = running.state;
  py::object iopub_thread = rt::getattr(self, "_iopub_thread", py::none());
  unsigned long long relayed = 0;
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
      if (state) count_handled(state);
      if (PyList_GET_SIZE(frames.ptr()) == 0) continue;
      py::handle topic = PyList_GET_ITEM(frames.ptr(), 0);
      bool marker = is_topic(topic, kRunEndTopic);
      if (!marker && !is_topic(topic, kTopic)) continue;
      Wire wire;
      if (!read_wire(frames, wire) || !signer.valid(wire)) {
        rejects.add(kUnsigned);
        continue;
      }
      if (marker) {
        std::string token = marker_token(wire.content());
        if (state && !token.empty()) reach_end(state, std::move(token));
        continue;
      }
      if (!iopub_thread.is_none() && relayed++ % kKeepBacklogEvery == 0) keep_kernel_iopub(iopub_thread);
      try {
        relay(self, wire, rejects);
      } catch (py::error_already_set& e) {
        // ZeroMQ errors are the loop's own: ETERM ends it (the kernel's
        // context is gone, nothing can be published any more), any other is
        // dropped quietly.
        if (e.matches(zmq_error)) {
          if (is_eterm(e, eterm)) break;
          continue;
        }
        if (!e.matches(PyExc_Exception)) throw;
        rejects.add(kRepublishFailed, e.value());
      }
    }
  } catch (py::error_already_set& e) {
    rejects.flush();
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
  rejects.flush();
  // The relay thread owns the socket while it runs, so it closes it on the way
  // out: a close() on another thread that terminates the context then never
  // waits on a socket nobody will close.
  py::object sock = socket_of(self);
  if (!sock.is_none()) rt::call_method(sock, "close", {py::int_(0)});
}

void close_relay(py::handle self) {
  py::object event = rt::getattr(self, "_stop_event", py::none());
  if (!event.is_none()) rt::call_method(event, "set");
  // Nobody waits for this relay's markers any more, and no run is handed
  // its key.
  long key = port_key(self);
  if (key >= 0) relay_running(key, false);
  py::object keys = rt::global("_relay_keys");  // None once the interpreter tears the module down
  py::object port = rt::getattr(self, "_iosub_port", py::none());
  if (PyDict_Check(keys.ptr()) && !port.is_none() && rt::get(keys, port).is(rt::getattr(self, "_key", py::none())))
    rt::call_method(keys, "pop", {port});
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
  mod.import("hashlib");
  mod.import("hmac");
  mod.import("json");
  mod.import("logging");
  mod.import("sys");
  mod.import("threading");
  mod.import_from("typing", {"Optional"});
  mod.import("zmq");
  mod.import_from("IPython.core.interactiveshell", {"InteractiveShell"});
  mod.import_from("jupyter_client.session", {"new_id_bytes"});
  mod.import_from("utils", {"is_zmq_ipython_shell"}, 1);
  py::object logger = rt::call_method(mod.global("logging"), "getLogger", {py::str(mod.name())});
  // Its warnings say that output of the user's own runs was lost: they go
  // where that output would have gone, the notebook's stderr (see
  // report_write); its debug lines only where logging is configured.
  rt::Class(mod, "_ReportStream", py::tuple())
      .method("write", report_write, P("text").str().ann("str"), rt::returns("None"))
      .method("flush", report_flush, rt::returns("None"))
      .build();
  py::object handler = rt::call_method(mod.global("logging"), "StreamHandler", {rt::call(mod.global("_ReportStream"))});
  rt::call_method(handler, "setLevel", {rt::getattr(mod.global("logging"), "WARNING")});
  rt::call_method(logger, "addHandler", {handler});
  mod.set("logger", logger);
  // port -> key of every relay of this process not yet closed, and the
  // relays themselves while they live.
  mod.set("_relay_keys", py::dict());
  mod.set("_relays", rt::call_method(rt::import("weakref"), "WeakValueDictionary"));
  // Bytes of the largest frame the relay's socket takes from a peer: far above
  // any display a notebook shows (a display's content, images and all, is one
  // frame).
  mod.set("_MAX_MESSAGE_SIZE", py::int_(64 << 20));
  // Messages the socket keeps waiting per peer; a worker keeps the rest of its
  // output queued on its own side until the relay takes it.
  mod.set("_PEER_QUEUE", py::int_(16));
  // Seconds between two reports of skipped messages of one kind.
  mod.set("_REPORT_INTERVAL", py::float_(5.0));
  // Waiting for a run's end-of-run marker: given up after this many seconds
  // in which the relay received nothing, and after this many in all.
  mod.set("_RUN_END_IDLE", py::float_(10.0));
  mod.set("_RUN_END_LIMIT", py::float_(600.0));
  mod.def("_relay_flush_streams", flush_unless_relaying, rt::returns("None"));
  mod.def("_keep_iopub_backlog", keep_iopub_backlog, P("io_thread"), rt::returns("None"),
          rt::doc("On the kernel's IOPub thread: its socket drops nothing for a subscriber that reads behind."));
  mod.def("_run_end_token", run_end_token, P("response").bytes().ann("bytes"),
          P("component_id").none().ann("Optional[str]"), rt::returns("str"),
          rt::doc("The token of the end-of-run marker of the run that answered `response`."));
  mod.def("_running_relay_key", running_relay_key, P("port").int_().ann("int"), rt::returns("Optional[bytes]"),
          rt::doc("The key of this process's relay that runs on `port`, or None."));
  mod.def("_known_relay_key", known_relay_key, P("port").int_().ann("int"), rt::returns("Optional[bytes]"),
          rt::doc("The key of a relay on `port` built before (and not closed), or None."));
  mod.def("_await_run_end", await_run_end, P("port").int_().ann("int"), P("token").str().ann("str"),
          rt::returns("bool"),
          rt::doc("Wait, bounded, until this process's relay on `port` has republished the run that `token` ends."));

  rt::Class(mod, "TavrinViewRelay", py::make_tuple(rt::getattr(mod.global("threading"), "Thread")))
      .doc(
          "A router that forwards display_data passed to the IOSub socket to the display_pub in "
          "InteractiveShell.")
      .method("__init__", init, P("ipython_shell").none().ann("Optional[InteractiveShell]"), rt::returns("None"))
      .property("iosub_port", iosub_port, rt::returns("Optional[int]"), rt::doc("Port number for ZeroMQ subscriber."))
      .property("key", relay_key, rt::returns("bytes"),
                rt::doc("Key the workers of this relay's runs sign with; nothing else is shown."))
      .method("stop", stop_relay, rt::returns("None"), rt::doc("Stop listener."))
      .method("stopped", stopped, rt::returns("bool"), rt::doc("Whether the listener is stopped."))
      .method("run", run, rt::returns("None"), rt::doc("Run listener."))
      .method("close", close_relay, rt::returns("None"), rt::doc("Stop thread and close ZeroMQ subscriber."))
      .method("__del__", del, rt::returns("None"))
      .build();
}
