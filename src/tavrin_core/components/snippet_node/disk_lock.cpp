// The cross-process lock of a component's stores, and clearing a store under
// it. See snippet_node.hpp for why holders tag the lock row.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "snippet_node.hpp"

namespace snippet_node {

namespace {

const char kTagPrefix[] = "tavrin-lock:";
// Between the holder and the token of the call that took the lock.
const char kTokenMark = '#';
const char kLockKeyPrefix[] = "lock:";
// How many failed attempts (one per millisecond) between two looks at the holder.
const unsigned kHolderCheckEvery = 50;
// How often a release tries again after an exception cut it short.
const int kReleaseAttempts = 20;

std::string host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// What /proc tells of a process: whether it exists, its state letter and its
// start time (clock ticks after boot), which tells a reused id apart.
struct ProcStat {
  bool readable = false;
  char state = '?';
  std::string start;
};

ProcStat proc_stat(const std::string& pid) {
  ProcStat stat;
  std::ifstream file("/proc/" + pid + "/stat");
  std::string line;
  if (!file || !std::getline(file, line)) return stat;
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return stat;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  for (int i = 0; fields >> field; ++i) {
    if (i == 0) stat.state = field.empty() ? '?' : field[0];
    if (i == 19) {
      stat.start = field;
      break;
    }
  }
  stat.readable = true;
  return stat;
}

bool have_procfs() { return proc_stat("self").readable; }

std::string utf8(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) rt::rethrow();
  return std::string(data, size);
}

// A tag made here: host, process id, start time.
struct Holder {
  std::string host, pid, start;
};

bool parse_tag(py::handle tag, Holder& holder) {
  if (!PyUnicode_Check(tag.ptr())) return false;
  std::string text = utf8(tag);
  if (text.rfind(kTagPrefix, 0) != 0) return false;
  text = text.substr(sizeof kTagPrefix - 1, text.find(kTokenMark) - (sizeof kTagPrefix - 1));
  size_t last = text.rfind(':');
  if (last == std::string::npos || last == 0) return false;
  size_t before = text.rfind(':', last - 1);
  if (before == std::string::npos) return false;
  holder = {text.substr(0, before), text.substr(before + 1, last - before - 1), text.substr(last + 1)};
  if (holder.pid.empty() || holder.pid.find_first_not_of("0123456789") != std::string::npos) return false;
  return true;
}

// This process, and a token of the calling lock's own.
py::object own_tag() {
  std::string pid = std::to_string(getpid());
  py::object token = rt::call_method(rt::call_method(rt::global("os"), "urandom", {py::int_(8)}), "hex");
  py::str holder(kTagPrefix + host_name() + ":" + pid + ":" + proc_stat(pid).start + kTokenMark);
  return rt::add(holder, token);
}

// Whether the process named by a tag made here is gone: exited, a zombie, or
// its id now taken by another process. A holder on another host, or a row
// without such a tag, is never taken for gone.
bool holder_gone(py::handle tag) {
  Holder holder;
  if (!parse_tag(tag, holder) || holder.host != host_name()) return false;
  // No process id has more than 9 digits (Linux allows at most 2^22).
  if (holder.pid.size() > 9) return true;
  if (!have_procfs())
    return kill(static_cast<pid_t>(std::strtol(holder.pid.c_str(), nullptr, 10)), 0) != 0 && errno == ESRCH;
  ProcStat stat = proc_stat(holder.pid);
  if (!stat.readable) return true;
  if (stat.state == 'Z' || stat.state == 'X') return true;
  return !holder.start.empty() && stat.start != holder.start;
}

// (value, tag) of the lock row on `key`, the value `missing` when there is none.
std::array<py::object, 2> lock_row(py::handle store, py::handle key, py::handle missing) {
  return rt::unpack<2>(rt::call_method(store, "get", {key}, {{"default", missing}, {"tag", Py_True}}));
}

template <class F>
py::object in_transaction(py::handle store, F&& body) {
  return rt::with(rt::call_method(store, "transact", {}, {{"retry", Py_True}}), [&](py::handle) { return body(); });
}

}  // namespace

py::object lock_key(py::handle self) {
  py::object id_text = rt::steal(PyObject_Format(rt::getattr(self, "_id").ptr(), nullptr));
  return rt::add(rt::lit(kLockKeyPrefix), id_text);
}

bool is_lock_key(py::handle key) {
  if (!PyUnicode_Check(key.ptr())) return false;
  return rt::truthy(rt::call_method(key, "startswith", {rt::lit(kLockKeyPrefix)}));
}

py::object lock_holder_pid(py::handle tag) {
  Holder holder;
  if (!parse_tag(tag, holder)) return py::none();
  return rt::steal(PyLong_FromString(holder.pid.c_str(), nullptr, 10));
}

bool break_dead_lock(py::handle store, py::handle key) {
  py::object missing = rt::call(rt::global("object"));
  auto [value, tag] = lock_row(store, key, missing);
  if (value.is(missing) || !holder_gone(tag)) return false;
  // Removed only while it still is that holder's row.
  py::object broken = in_transaction(store, [&]() -> py::object {
    auto [now, now_tag] = lock_row(store, key, missing);
    if (now.is(missing) || !rt::eq(now_tag, tag)) return py::bool_(false);
    rt::call_method(store, "delete", {key});
    return py::bool_(true);
  });
  if (!rt::truthy(broken)) return false;
  rt::call_method(logger(), "warning",
                  {rt::lit("Lock %r of the disk cache %r released: its holder (%s) no longer exists."), key,
                   rt::getattr(store, "directory"), tag});
  return true;
}

StoreLock::StoreLock(py::handle self, py::handle store)
    : store_(py::reinterpret_borrow<py::object>(store)), key_(lock_key(self)), tag_(own_tag()) {}

bool StoreLock::acquire(double seconds) {
  py::object sleep = rt::getattr(rt::global("time"), "sleep");
  py::float_ pause(0.001);
  using clock = std::chrono::steady_clock;
  const clock::time_point start = clock::now();
  // diskcache's own spin (Lock.acquire), with a look at the holder now and then.
  for (unsigned attempt = 0;; ++attempt) {
    {
      // A Ctrl-C is raised once the step is done; any other exception after
      // the row is in leaves a row that held() and release() know as this call's.
      InterruptsHeld whole_step;
      if (rt::truthy(rt::call_method(store_, "add", {key_, py::none()}, {{"tag", tag_}, {"retry", Py_True}}))) {
        whole_step.deliver();
        return true;
      }
      whole_step.deliver();
    }
    if (attempt % kHolderCheckEvery == 0 && break_dead_lock(store_, key_)) continue;
    if (std::chrono::duration<double>(clock::now() - start).count() >= seconds) return false;
    StoreAccess::Pause out_of_sqlite;
    rt::call(sleep, {pause});
  }
}

bool StoreLock::held() {
  py::object missing = rt::call(rt::global("object"));
  auto [value, tag] = lock_row(store_, key_, missing);
  return !value.is(missing) && rt::eq(tag, tag_);
}

void settle_transaction(py::handle store) {
  // diskcache keeps one connection per thread (in `_local`) and the thread
  // whose transaction is open (in `_txn_id`); an interrupt between its BEGIN
  // and the bookkeeping around it leaves the transaction open with nobody to
  // end it: the next BEGIN on that connection fails and is retried for ever,
  // or, with `_txn_id` still naming the thread, later writes join the
  // transaction and are never committed.
  py::object con = rt::getattr(rt::getattr(store, "_local"), "con", py::none());
  if (con.is_none()) return;
  whole([&] {
    if (rt::truthy(rt::getattr(con, "in_transaction"))) rt::call_method(con, "execute", {rt::lit("ROLLBACK")});
    if (rt::eq(rt::getattr(store, "_txn_id"), rt::call_method(rt::import("threading"), "get_ident")))
      rt::setattr(store, "_txn_id", py::none());
  });
}

void StoreLock::release() {
  py::object missing = rt::call(rt::global("object"));
  auto remove_own_row = [&] {
    settle_transaction(store_);
    in_transaction(store_, [&] {
      auto [value, tag] = lock_row(store_, key_, missing);
      if (!value.is(missing) && rt::eq(tag, tag_)) rt::call_method(store_, "delete", {key_});
      return py::none();
    });
  };
  // No signal's handler runs inside an attempt (it runs after, and what it
  // raises is raised once the row is gone); a store that keeps failing is
  // given up on.
  std::optional<py::error_already_set> first;
  for (int attempt = 0; attempt < kReleaseAttempts; ++attempt) {
    try {
      whole(remove_own_row, Held::Every);
      break;
    } catch (py::error_already_set& e) {
      if (!first) first.emplace(std::move(e));
    }
  }
  if (first) throw std::move(*first);
}

void clear_store(py::handle self, py::handle store, bool keep_identifier) {
  py::object key = lock_key(self);
  py::object missing = rt::call(rt::global("object"));
  rt::call_method(store, "delete", {rt::lit("status")}, {{"retry", Py_True}});
  in_transaction(store, [&] {
    auto [value, tag] = lock_row(store, key, missing);
    rt::call_method(store, "clear");
    if (!value.is(missing)) rt::call_method(store, "add", {key, py::none()}, {{"tag", tag}, {"retry", Py_True}});
    if (keep_identifier)
      rt::call_method(store, "set", {}, {{"key", rt::lit("identifier")}, {"value", rt::getattr(self, "_id")}});
    return py::none();
  });
}

}  // namespace snippet_node
