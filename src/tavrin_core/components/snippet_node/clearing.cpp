// Dropping a component's results: from memory, from its disk stores, and its
// cache directory itself.
//
// The cache directory comes from the caller or from a persistent record, so
// it may be a mistaken "." or a crafted path. The stores are cleared only when
// the directory holds this component's store (its stored identifier is this
// component's id), and the directory is removed only when, besides, it holds
// nothing but the store's own files. A clear keeps that identifier, so a
// component can still recognise (and finally remove) a store it has cleared.
#include "snippet_node.hpp"

namespace snippet_node {

namespace {

enum class Store { Missing, Own, Foreign };

py::object os_path() { return rt::getattr(rt::global("os"), "path"); }

bool path_test(const char* test, py::handle path) { return rt::truthy(rt::call_method(os_path(), test, {path})); }

py::object join(py::handle dir, py::handle name) { return rt::call_method(os_path(), "join", {dir, name}); }

py::object db_name() { return rt::getattr(rt::global("diskcache"), "DBNAME"); }

// Whether the directory at `path` is the one of this component's store. Only
// a directory that already holds a store is opened, as opening makes one (and
// writes the store's settings, eviction off included; no key is touched).
Store whose_store(py::handle self, py::handle path) {
  if (!path_test("lexists", path)) return Store::Missing;
  if (!path_test("isdir", path)) return Store::Foreign;
  py::object db = join(path, db_name());
  if (!path_test("isfile", db)) return Store::Foreign;
  py::object identifier = with_store(path, [](py::handle store) {
    return rt::call_method(store, "get", {rt::lit("identifier")}, {{"default", Py_None}});
  });
  bool own = PyUnicode_CheckExact(identifier.ptr()) && rt::eq(identifier, rt::getattr(self, "_id"));
  return own ? Store::Own : Store::Foreign;
}

// diskcache's own files in a store directory: its database (with the files
// of its write-ahead log) and the two-level folders of values kept as files.
enum class Entry { Database, ValueFolder, Other };

Entry store_entry(py::handle name, py::handle db) {
  for (const char* suffix : {"", "-wal", "-shm"})
    if (rt::eq(name, rt::add(db, rt::lit(suffix)))) return Entry::Database;
  py::object hex = rt::call_method(rt::global("re"), "fullmatch", {rt::lit("[0-9a-f]{2}"), name});
  return hex.is_none() ? Entry::Other : Entry::ValueFolder;
}

// Whether a directory holds nothing but a store (and, at the top, the
// sub-store's directory): what removing it can lose is the store alone.
bool holds_only_store(py::handle dir, bool top) {
  py::object db = db_name();
  for (py::handle name : rt::call_method(rt::global("os"), "listdir", {dir})) {
    py::object path = join(dir, name);
    bool real_dir = path_test("isdir", path) && !path_test("islink", path);
    if (top && rt::eq(name, rt::lit("non_module_outputs"))) {
      if (!real_dir || !holds_only_store(path, false)) return false;
      continue;
    }
    Entry entry = store_entry(name, db);
    if (entry == Entry::Other || real_dir != (entry == Entry::ValueFolder)) return false;
  }
  return true;
}

// Logs why the directory at `path` was left alone; `message` is a logging
// format for the component's name, its identifier and the path.
void warn(py::handle self, const char* message, py::handle path) {
  rt::call_method(logger(), "warning", {rt::lit(message), rt::getattr(self, "_name"), rt::getattr(self, "_id"), path});
}

}  // namespace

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

  Store store = whose_store(self, dir);
  if (store == Store::Foreign) {
    warn(self, "Disk cache of component '%s' (%s) not cleared: %r does not hold this component's store.", dir);
    return;
  }
  if (store == Store::Own) {
    with_store(sub_store_path(dir), [&](py::handle sub) {
      return with_lock(self, sub, [&] {
        clear_store(self, sub, false);
        return py::none();
      });
    });
    with_store(dir, [&](py::handle main) {
      return with_lock(self, main, [&] {
        clear_store(self, main, true);
        return py::none();
      });
    });
  }
  // A directory that is gone holds no result either.
  rt::setattr(self, "_spill_state", member("TavrinSpillState", "UNCACHED"));

  if (store == Store::Own && rt::truthy(rmtree)) {
    if (!holds_only_store(dir, true)) {
      warn(self, "Disk cache of component '%s' (%s) cleared but not removed: %r holds more than its store.", dir);
      return;
    }
    rt::call_method(rt::global("shutil"), "rmtree", {}, {{"path", dir}, {"ignore_errors", Py_True}});
  }
}

void clear_cache(py::handle self) {
  rt::call_method(self, "clear_memory_cache");
  rt::call_method(self, "clear_diskcache");
}

}  // namespace snippet_node
