// Dropping a component's results: from memory, from its disk stores, and its
// cache directory itself.
//
// The cache directory comes from the caller or from a persistent record, so
// it may be a mistaken "." or a crafted path, or hold the user's own files
// beside the store. The stores are cleared only when the directory holds this
// component's store (its stored identifier is this component's id), and
// removing the directory removes only what the store made: its database files
// and its value files (diskcache names each one with 28 random hexadecimal
// digits in two levels of two-digit folders), then the folders this leaves
// empty. Whatever else is there stays, and so does the directory. A clear
// keeps the identifier, so a component can still recognise (and finally
// remove) a store it has cleared.
//
// Several components of one process may serve from one store: the one that
// wrote it, and those rebuilt from its record or loaded from the folder (a
// notebook cell run again makes a new one each time). The store lives while
// any of them does: one that goes, is cleared or switched off while another
// still answers from the store (or writes it) leaves the store to that one,
// and the last of them clears and removes it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "snippet_node.hpp"

namespace snippet_node {

namespace {

enum class Store { Missing, Own, Foreign };

py::object os_path() { return rt::getattr(rt::global("os"), "path"); }

bool path_test(const char* test, py::handle path) { return rt::truthy(rt::call_method(os_path(), test, {path})); }

py::object join(py::handle dir, py::handle name) { return rt::call_method(os_path(), "join", {dir, name}); }

py::object db_name() { return rt::getattr(rt::global("diskcache"), "DBNAME"); }

bool is_own(py::handle self, py::handle store) {
  py::object identifier = rt::call_method(store, "get", {rt::lit("identifier")}, {{"default", Py_None}});
  return PyUnicode_CheckExact(identifier.ptr()) && rt::eq(identifier, rt::getattr(self, "_id"));
}

// Whether the directory at `path` is the one of this component's store.
Store whose_store(py::handle self, py::handle path) {
  if (!path_test("lexists", path)) return Store::Missing;
  if (!holds_store(path)) return Store::Foreign;
  bool own = rt::truthy(with_store(path, [&](py::handle store) { return py::bool_(is_own(self, store)); }));
  return own ? Store::Own : Store::Foreign;
}

bool real_dir(py::handle path) { return path_test("isdir", path) && !path_test("islink", path); }

bool matches(const char* pattern, py::handle name) {
  return !rt::call_method(rt::global("re"), "fullmatch", {rt::lit(pattern), name}).is_none();
}

// Calls visit(folder, sub_folder) for each two-level value folder of a store.
template <class F>
void value_folders(py::handle dir, F&& visit) {
  if (!real_dir(dir)) return;
  py::object listdir = rt::getattr(rt::global("os"), "listdir");
  for (py::handle name : rt::call(listdir, {dir})) {
    py::object folder = join(dir, name);
    if (!matches("[0-9a-f]{2}", name) || !real_dir(folder)) continue;
    for (py::handle sub_name : rt::call(listdir, {folder})) {
      py::object sub_folder = join(folder, sub_name);
      if (matches("[0-9a-f]{2}", sub_name) && real_dir(sub_folder)) visit(folder, sub_folder);
    }
  }
}

// An OS call whose failure (gone already, not empty, not allowed) leaves the
// path as it is; whether it succeeded.
bool try_os(const char* call, py::handle path) {
  try {
    rt::call_method(rt::global("os"), call, {path});
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    return false;
  }
  return true;
}

// Value files that no row of the cleared store names any more: what a write
// of this component left when it was killed or failed while writing one.
// Called under the store's lock, so no writer of the component is at work.
void remove_unnamed_values(py::handle store) {
  py::object dir = rt::getattr(store, "directory");
  py::object named = rt::call_method(store, "value_files");
  value_folders(dir, [&](py::handle folder, py::handle sub_folder) {
    for (py::handle name : rt::call_method(rt::global("os"), "listdir", {sub_folder})) {
      py::object file = join(sub_folder, name);
      py::object relative = join(rt::call_method(os_path(), "relpath", {sub_folder, dir}), name);
      if (matches("[0-9a-f]{28}\\.val", name) && path_test("isfile", file) && !path_test("islink", file) &&
          !rt::contains(named, relative))
        try_os("remove", file);
    }
    try_os("rmdir", sub_folder);
    try_os("rmdir", folder);
  });
}

// Removes what a cleared store made in `dir`: its database files and the
// value folders left empty.
void remove_store_files(py::handle dir) {
  py::object db = db_name();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    py::object file = join(dir, rt::add(db, rt::lit(suffix)));
    if (path_test("isfile", file) && !path_test("islink", file)) try_os("remove", file);
  }
  value_folders(dir, [](py::handle folder, py::handle sub_folder) {
    try_os("rmdir", sub_folder);
    try_os("rmdir", folder);
  });
}

// Logs why the directory at `path` was left alone; `message` is a logging
// format for the component's name, its identifier and the path.
void warn(py::handle self, const char* message, py::handle path) {
  rt::call_method(logger(), "warning", {rt::lit(message), rt::getattr(self, "_name"), rt::getattr(self, "_id"), path});
}

std::string fs_path(py::handle path) {
  py::object encoded = rt::require(rt::call_method(rt::global("os"), "fsencode", {path}), rt::Type::Bytes);
  return std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

// Whether `fd` is still the directory at `path` (not removed, nor made anew).
bool still_there(int fd, const std::string& path) {
  struct stat held, now;
  return fstat(fd, &held) == 0 && stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
         held.st_ino == now.st_ino;
}

// The components recorded as serving from a store, as a mapping of weak
// references (a component that goes leaves it by itself) to the process that
// recorded them. Never freed: finalisers at the interpreter's exit still read
// it, after the module's private globals are gone.
py::dict& servers() {
  static py::dict* recorded = new py::dict();
  return *recorded;
}

// Whether a live component of this process other than `self` serves from the
// store in `dir`: it wrote or attached a store, keeps the disk cache on, and
// still answers from (CACHED) or writes to (UPDATING) that same folder. In a
// forked child, a component copied from the parent stands for its original,
// which serves on in the parent: `self` counts too.
bool served_by_others(py::handle self, py::handle dir) {
  py::object realpath = rt::getattr(os_path(), "realpath");
  py::object pid = py::int_(getpid());
  py::object cached = spill_state("CACHED"), updating = spill_state("UPDATING");
  py::object where;  // the folder, resolved once a candidate needs it
  for (py::handle entry : rt::list(rt::call_method(servers(), "items"))) {
    auto [ref, recorded_in] = rt::unpack<2>(entry);
    py::object other = rt::call(ref);
    if (other.is_none() || (other.is(self) && rt::eq(recorded_in, pid))) continue;
    py::object state = rt::getattr(other, "_spill_state", py::none());
    if (!rt::eq(state, cached) && !rt::eq(state, updating)) continue;
    py::object its_dir = rt::getattr(other, "_diskcache_dir", py::none());
    if (!PyUnicode_Check(its_dir.ptr()) || !rt::truthy(rt::getattr(other, "use_diskcache"))) continue;
    if (!where) where = rt::call(realpath, {dir});
    if (rt::eq(rt::call(realpath, {its_dir}), where)) return true;
  }
  return false;
}

// The directories of a store, each locked for removal, or none when one of
// them is in use (held shared by a process that has a store there open).
class RemovalLock {
 public:
  bool take(py::handle dir) {
    std::optional<FolderDescriptor>& folder = folders_[count_++];
    folder.emplace(fs_path(dir));
    return folder->fd() >= 0 && flock(folder->fd(), LOCK_EX | LOCK_NB) == 0;
  }

 private:
  std::optional<FolderDescriptor> folders_[2];
  int count_ = 0;
};

}  // namespace

StoreDirectory::StoreDirectory(py::handle path) {
  std::string where = fs_path(path);
  py::object makedirs = rt::getattr(rt::global("os"), "makedirs");
  for (;;) {
    // diskcache makes the directory too; made here first, so it can be locked,
    // and private, as the store's files are (contrib/diskcache.py).
    try {
      rt::call(makedirs, {path, py::int_(0700)}, {{"exist_ok", Py_True}});
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
      return;  // not a directory that can be made: diskcache says why
    }
    folder_.emplace(where);
    int fd = folder_->fd();
    if (fd < 0) {
      folder_.reset();
      return;
    }
    // A removal holds the lock only while it unlinks a few files.
    while (flock(fd, LOCK_SH | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        folder_.reset();
        return;
      }
      {
        py::gil_scoped_release nogil;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (PyErr_CheckSignals() != 0) {
        folder_.reset();
        rt::rethrow();
      }
    }
    if (still_there(fd, where)) return;
    folder_.reset();  // removed while this waited: made again above
  }
}

StoreDirectory::~StoreDirectory() = default;

void serve_from_store(py::handle self) {
  py::dict& registry = servers();
  for (py::handle ref : rt::list(registry))
    if (rt::call(ref).is_none()) rt::call_method(registry, "pop", {ref, py::none()});
  py::object ref = rt::call(rt::getattr(rt::import("weakref"), "ref"), {self});
  rt::set_item(registry, ref, py::int_(getpid()));
}

bool store_in_use(py::handle dir) {
  py::object shm = join(dir, rt::add(db_name(), rt::lit("-shm")));
  py::object encoded = rt::call_method(rt::global("os"), "fsencode", {shm});
  std::string path(PyBytes_AsString(encoded.ptr()), static_cast<size_t>(PyBytes_Size(encoded.ptr())));
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;  // no WAL index: no connection in WAL mode
  // Every connection holds a shared lock on the index's "dead man switch"
  // byte (offset 128) while it is open. An open-file-description lock
  // conflicts with it (a connection of this process too) and goes with this
  // descriptor alone.
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 128;
  probe.l_len = 1;
  bool busy = fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type != F_UNLCK;
  close(fd);
  return busy;
}

bool holds_store(py::handle dir) {
  py::object db = join(dir, db_name());
  return path_test("isdir", dir) && path_test("isfile", db);
}

py::object get_diskcache_dir(py::handle self) {
  if (!rt::truthy(rt::getattr(self, "use_diskcache"))) return py::none();
  return rt::expect(rt::getattr(self, "_diskcache_dir"), rt::Type::Str);
}

void clear_memory_cache(py::handle self) {
  py::object none = py::none();
  for (const char* attr : {"_module_statements", "_non_module_outputs", "_last_output", "_captured", "_exception_msg"})
    rt::setattr(self, attr, none);
}

void clear_diskcache(py::handle self, py::handle rmtree) {
  if (!rt::truthy(rt::getattr(self, "use_diskcache"))) return;
  py::object dir = rt::getattr(self, "diskcache_dir");
  if (dir.is_none()) return;

  // An earlier writer would go on filling what is cleared here.
  end_writer(self, false);
  bool shared = served_by_others(self, dir);
  // Whatever happens to the directory below, the component answers from it no more.
  rt::setattr(self, "_spill_state", spill_state("UNCACHED"));
  if (shared) return;  // the store is another component's too: it stays for that one

  Store store = whose_store(self, dir);
  if (store == Store::Own) {
    // Under the main store's lock, which every writer of the component holds
    // while it fills both stores: the main store stops saying CACHED first,
    // then the sub-store goes, so no reader sees a complete store without its
    // outputs, and no writer fills what is being emptied.
    bool own = rt::truthy(with_store(dir, [&](py::handle main) {
      return with_lock(self, main, [&]() -> py::object {
        if (!is_own(self, main)) return py::bool_(false);  // taken over since the look above
        clear_store(self, main, true);
        with_store(sub_store_path(dir), [&](py::handle sub) {
          return with_lock(self, sub, [&] {
            clear_store(self, sub, false);
            remove_unnamed_values(sub);
            return py::none();
          });
        });
        remove_unnamed_values(main);
        return py::bool_(true);
      });
    }));
    if (!own) store = Store::Foreign;
  }
  if (store == Store::Foreign) {
    warn(self, "Disk cache of component '%s' (%s) not cleared: %r does not hold this component's store.", dir);
    return;
  }

  if (store == Store::Own && rt::truthy(rmtree)) {
    py::object sub = sub_store_path(dir);
    {
      // A store that another thread or process still has open stays (cleared):
      // removing its files under it would corrupt what it writes next. The
      // directories stay locked until their files are gone: nobody opens the
      // store in between.
      StoreAccess::Exclusive alone;
      RemovalLock removal;
      if (!alone.alone() || !removal.take(dir) || (real_dir(sub) && !removal.take(sub)) || store_in_use(dir) ||
          (real_dir(sub) && store_in_use(sub))) {
        warn(self, "Disk cache of component '%s' (%s) cleared but not removed: %r is in use elsewhere.", dir);
        return;
      }
      if (real_dir(sub)) {
        remove_store_files(sub);
        try_os("rmdir", sub);
      }
      remove_store_files(dir);
      // Told by the removal itself: the same path may already be a new
      // directory of someone who opened the store right after.
      if (!try_os("rmdir", dir) && path_test("lexists", dir))
        warn(self, "Disk cache of component '%s' (%s) cleared but not removed: %r holds more than its store.", dir);
    }
  }
}

void clear_cache(py::handle self) {
  rt::call_method(self, "clear_memory_cache");
  rt::call_method(self, "clear_diskcache");
}

}  // namespace snippet_node
