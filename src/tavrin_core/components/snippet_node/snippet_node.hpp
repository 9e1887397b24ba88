// TavrinComponentSnippetNode: the bodies of the class, one file per concern,
// and the helpers they share. The declaration table (module.cpp) binds them.
//
// The component's state lives in the instance __dict__; every class and
// function it uses is a global of the module, looked up when called.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "rt.hpp"

namespace snippet_node {
namespace py = pybind11;

// ---- shared helpers (core.cpp) ----------------------------------------------

// A member of the module-global enumerations: node_state("FAILED"),
// spill_state("CACHED").
py::object node_state(const char* name);
py::object spill_state(const char* name);
// Whether the interpreter runs with assertions enabled (not under -O).
bool assertions_enabled();
// {"component_id": identifier}: the metadata inside every IOPub content.
py::dict component_id_metadata(py::handle self);
// The sending condition of the component's IOPub messages, evaluated anew.
bool can_publish(py::handle self);
// One IOPub message through the display hook of the component's shell.
void publish(py::handle self, const char* msg_type, py::handle content);
// The module's logger (warnings of the disk-cache clearing).
py::object logger();

// Every store access of this module, for as long as a store is open: a
// writer fork waits until no thread is inside one (writer_fork.cpp). Nested
// accesses of one thread count once; a Pause steps out for a wait that does
// not touch SQLite (sleeping for another process's lock).
class StoreAccess {
 public:
  StoreAccess();
  ~StoreAccess();
  StoreAccess(const StoreAccess&) = delete;
  StoreAccess& operator=(const StoreAccess&) = delete;

  // While it lives, no thread of this process enters a store; alone() tells
  // whether the others came out of theirs (they are waited for, bounded).
  class Exclusive {
   public:
    Exclusive();
    ~Exclusive();
    bool alone() const { return alone_; }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

   private:
    bool alone_;
  };

  class Pause {
   public:
    Pause();
    ~Pause();
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;

   private:
    bool inside_;
  };
};

// ---- steps a signal's handler does not cut in two (interrupts.cpp) ------------
//
// While it lives, the held signals of the main thread are recorded rather
// than handled: SIGINT (Held::Interrupt), or every signal Python has a
// handler for (Held::Every: a step whose end must come whatever a time-out's
// handler would raise). deliver() hands them to their handlers once the step
// is done (the destructor, on the way out of an error, leaves them to the
// interpreter's next look at its signals). A handler that was due before the
// step runs as it begins; what it raises is raised by deliver().
enum class Held { Interrupt, Every };

class InterruptsHeld {
 public:
  explicit InterruptsHeld(Held which = Held::Interrupt);
  ~InterruptsHeld();
  void deliver();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  bool restore();
  uint64_t swapped_ = 0;  // the signals whose handler this step swapped
  unsigned generation_ = 0;
  std::optional<py::error_already_set> early_;
};

// In a forked child: no step of the forking thread is under way there (the
// fork itself is one; the child starts afresh). Async-signal-safe.
void interrupts_after_fork();

// body() as one step: a signal that comes while it runs is handled after it.
template <class F>
auto whole(F&& body, Held which = Held::Interrupt) -> decltype(body()) {
  InterruptsHeld held(which);
  if constexpr (std::is_void_v<decltype(body())>) {
    body();
    held.deliver();
  } else {
    auto result = body();
    held.deliver();
    return result;
  }
}

// What a forked child must find whole (the handlers a step swapped, the
// descriptors of store folders) changes only under this lock, which a fork
// takes before it forks (writer_fork.cpp). Held for a few system calls only,
// never across Python code.
class ForkGuard {
 public:
  ForkGuard();
  ~ForkGuard();
  ForkGuard(const ForkGuard&) = delete;
  ForkGuard& operator=(const ForkGuard&) = delete;
};

// Fork handlers for every fork of the process, installed as the module loads.
void register_fork_handler();

// A descriptor of a store's folder, opened close-on-exec, whose flock a
// forked child must not keep: a fork closes it in the child. The flock goes
// with the descriptor's open file, shared with every copy of it.
class FolderDescriptor {
 public:
  explicit FolderDescriptor(const std::string& path);
  ~FolderDescriptor();
  int fd() const { return fd_; }
  FolderDescriptor(const FolderDescriptor&) = delete;
  FolderDescriptor& operator=(const FolderDescriptor&) = delete;

 private:
  int fd_ = -1;
};

// A store's directory, locked while a store in it is open: shared by
// everyone who opens it, exclusive for removing its files (clearing.cpp).
// SQLite's files must not be unlinked under a connection: one that opened
// the old file would write where nobody reads, and another would make a new
// file beside it. A shared holder that finds the directory removed while it
// waited makes it again.
class StoreDirectory {
 public:
  explicit StoreDirectory(py::handle path);
  ~StoreDirectory();
  StoreDirectory(const StoreDirectory&) = delete;
  StoreDirectory& operator=(const StoreDirectory&) = delete;

 private:
  std::optional<FolderDescriptor> folder_;
};

// `with diskcache.Cache(directory=path) as store: body(store)`
template <class F>
py::object with_store(py::handle path, F&& body) {
  StoreAccess access;
  StoreDirectory in_use(path);
  py::object cache = rt::call(rt::getattr(rt::global("diskcache"), "Cache"), {}, {{"directory", path}});
  return rt::with(cache, std::forward<F>(body));
}

// ---- forking the writer (writer_fork.cpp) --------------------------------------

// process.start() for a writer process of the component, with the stores of
// this process and the shell's history writer held out of SQLite.
void start_writer(py::handle self, py::handle process);
// In a writer process, once its store is open and inside the steps whose
// failure it records (nothing elsewhere): the start timer is stopped and
// SIGINT, blocked since the fork, interrupts as Python's own handler does.
void writer_store_opened();
// Whether a writer's exit code says its start timer killed it.
bool died_before_its_store(py::handle exitcode);

// ---- the cross-process lock (disk_lock.cpp) -----------------------------------
//
// The lock is diskcache's: a row in the store, present while held, under a
// key made from the component's id ("lock:" + id) that no store key can
// equal (the fixed keys of the main store, the outputs' symbols in the
// sub-store), so a component whose id is "status" or an output's name keeps
// its content apart from its lock. diskcache records no owner, so a holder
// that dies keeps the row for ever; here every holder tags it with its host,
// process id and process start time, and a waiter that finds the row tagged
// by a process that no longer exists (or is a zombie) removes it. A row
// without such a tag (a plain diskcache.Lock elsewhere) is waited for as
// diskcache would.
//
// The tag also carries a token of the one call that took the lock. An
// exception can come between the store committing the row and the call
// knowing it has the lock (a signal handler that raises, a time-out's
// SIGALRM, sys.exit in a SIGTERM handler): the call then reads the row back
// and finds its own token, so it neither waits for itself nor leaves the row.

// The key of the component's lock row, and whether a key is a lock row's.
py::object lock_key(py::handle self);
bool is_lock_key(py::handle key);

// The component's lock in one open store, for one call.
class StoreLock {
 public:
  StoreLock(py::handle self, py::handle store);
  // Waits until the row is this call's, at most `seconds`; whether it is.
  bool acquire(double seconds = std::numeric_limits<double>::infinity());
  // Whether the row is this call's: read back from the store.
  bool held();
  // Removes the row when it is this call's, whatever else happens meanwhile
  // (a transaction an exception left open is rolled back first); a no-op when
  // it is not. Raises, after the row is gone, what cut it short.
  void release();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  py::object store_, key_, tag_;
};

// Rolls back a transaction of this thread that an interrupt left open on the
// open store (its later calls would otherwise wait for it for ever).
void settle_transaction(py::handle store);
// Removes the lock row on `key` when its holder no longer exists; whether it did.
bool break_dead_lock(py::handle store, py::handle key);
// The process id in a lock row's tag made here, or None.
py::object lock_holder_pid(py::handle tag);

// `with diskcache.Lock(cache=store, key=lock_key(self)): body()`
template <class F>
py::object with_lock(py::handle self, py::handle store, F&& body) {
  StoreLock lock(self, store);
  py::object result = rt::finally(
      [&] {
        lock.acquire();
        return body();
      },
      [&] { lock.release(); });
  return result ? result : py::none();
}

// Empties an open store whose lock this process holds. "status" goes first,
// on its own, so the store has stopped saying it is complete before any of
// its content goes; then, in one transaction, every key except the lock's own
// row (diskcache's clear() would remove it, letting a waiter in while the
// holder still works); with `keep_identifier`, "identifier" is written back.
void clear_store(py::handle self, py::handle store, bool keep_identifier);

// The path of the sub-store below a cache directory.
py::object sub_store_path(py::handle cache_dir);

// ---- core.cpp ---------------------------------------------------------------
void init(py::handle self, py::handle identifier, py::handle name, py::handle code, py::handle metadata,
          py::handle ipython_shell);
void del(py::handle self);
py::object get_id(py::handle self);
py::object get_name(py::handle self);
void set_name(py::handle self, py::handle new_name);
py::object get_cell_code(py::handle self);
void set_cell_code(py::handle self, py::handle new_cell_code);
py::object get_last_expr(py::handle self);
py::object get_metadata(py::handle self);
void set_metadata(py::handle self, py::handle new_metadata);
py::object get_status(py::handle self);
void set_status(py::handle self, py::handle new_status);
py::object get_parents(py::handle self);
py::object get_component_type(py::handle self);
py::object get_use_diskcache(py::handle self);
void set_use_diskcache(py::handle self, py::handle value);
py::object get_remote_config(py::handle self);
void set_remote_config(py::handle self, py::handle value);
void add_parent(py::handle self, py::handle identifier, py::handle name);
py::object remove_parent(py::handle self, py::handle identifier);

// ---- results.cpp ------------------------------------------------------------
py::object get_spill_state(py::handle self);
// Whether the stored state says the result is on disk (status SUCCESSFUL, the
// disk cache on with a directory, `_spill_state` CACHED); nothing is opened.
bool stored_cached(py::handle self);
// What a "status" row's tag names (diskcache.cpp): the write's token and the
// list of outputs it made; empty objects when the tag names none (a store
// written before writes were tagged) or cannot be read.
struct WriteTag {
  py::object token, outputs;
};
WriteTag read_write_tag(py::handle tag);
// The output symbols of an open sub-store, in its order: every key but lock rows.
py::list output_keys(py::handle sub);
// The "status" row of an open main store: its value (None when there is
// none) and its tag, which names the write that made the store complete.
std::array<py::object, 2> status_row(py::handle store);
// Whether the open main store still holds this component's complete write.
bool store_still_cached(py::handle self, py::handle store);
py::object get_module_statements(py::handle self);
py::object get_non_module_outputs(py::handle self);
py::object get_outputs(py::handle self);
py::object get_last_output(py::handle self);
py::object get_captured(py::handle self);
py::object get_exception_msg(py::handle self);
py::object get_exception(py::handle self);
void load_memory_cache(py::handle self, py::handle cache);
// Whether the memory holds a run's result: a run leaves one; a disk-cache
// load (which answers from the store from then on) drops it, and a record
// restores only its captured items.
bool holds_result_in_memory(py::handle self);
// The result of the store the component answers from, taken into memory
// (one write's, read at once); false when the store no longer holds it.
bool take_result_from_disk(py::handle self);
// The component's outputs pushed into its shell's namespace (when it has a
// shell), after a run or a disk-cache load.
void push_outputs(py::handle self);

// ---- clearing.cpp -----------------------------------------------------------
py::object get_diskcache_dir(py::handle self);
// Whether the directory holds a store's database; a store is opened only
// where one is, as opening makes one.
bool holds_store(py::handle dir);
// Whether a process has the store in `dir` open (SQLite's WAL index is
// locked by every connection); removing its files then would corrupt it.
bool store_in_use(py::handle dir);
// Records the component as serving from the store in its `_diskcache_dir`
// (it wrote it or attached it): while it does, another component of the
// process that clears the store, is switched off or goes leaves the store be.
void serve_from_store(py::handle self);
void clear_memory_cache(py::handle self);
void clear_diskcache(py::handle self, py::handle rmtree);
void clear_cache(py::handle self);

// ---- errors.cpp -------------------------------------------------------------
void handle_error(py::handle self, py::handle exc);

// ---- diskcache.cpp: writing, loading, joining and cancelling ---------------------
py::object load_diskcache(py::handle self, py::handle cache_dir);
py::object write_diskcache(py::handle self, py::handle cache_dir, py::handle async_true);
void join_diskcache_task(py::handle self);
void cancel_diskcache_task(py::handle self);
void write_store(py::handle self, py::handle cache_dir);  // _write_diskcache
// Ends an earlier writer process of the component, if any, before its stores
// are cleared or written again: joined, or cancelled when what it writes is
// of no more use (through the public join/cancel, so its outcome is read back).
void end_writer(py::handle self, bool cancel);
// Shows a text as one stderr stream item of the component (TavrinCapturedIO).
void show_stderr(py::handle self, py::handle text);

// ---- execution.cpp: runs and what they show --------------------------------------
py::object execute(py::handle self, py::handle module_statements, py::handle non_module_inputs, py::handle parameters,
                   py::handle send_to_front, py::handle verbose);
py::object execute_async(py::handle self, py::handle process_pool, py::handle iopub_port, py::handle module_statements,
                         py::handle non_module_inputs, py::handle parameters, py::handle send_to_front);
py::object execute_async_result(py::handle self, py::handle response);  // _execute_async_result
void show_last_output(py::handle self);
void show_captured(py::handle self);
void show_exception_msg(py::handle self);

// ---- model.cpp: the persistent record ------------------------------------------
py::object from_model(py::handle cls, py::handle model);
py::object to_model(py::handle self);

}  // namespace snippet_node
