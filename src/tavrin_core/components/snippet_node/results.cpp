// A component's result: read from memory, or from the disk stores while the
// disk cache holds it; and taken into memory at the end of a run.
#include "snippet_node.hpp"

namespace snippet_node {

namespace {

bool status_is(py::handle self, const char* name) { return rt::eq(rt::getattr(self, "status"), node_state(name)); }

// How often a read begins again when another write of the component changed
// the store while it read.
const int kReadAttempts = 5;

// One read from the disk: a value whose file has gone while its row is there
// is noted, not answered as None.
// An output whose tag names another write than the store's "status" row is
// noted too (a writer with the store's files removed and made again under
// it still wrote its outputs into the new ones).
struct DiskRead {
  py::object token;  // the write the "status" row names, when it names one
  py::object lost;   // the key whose value has gone
  bool foreign = false;

  // `key` of an open store; a key that is not there reads as None.
  py::object value(py::handle store, py::handle key) {
    py::object missing = rt::call(rt::global("object"));
    return found(store, key, rt::call_method(store, "get", {}, {{"key", key}, {"default", missing}}), missing);
  }

  // An output of the sub-store, checked against the write's token.
  py::object output(py::handle store, py::handle key) {
    py::object missing = rt::call(rt::global("object"));
    auto [value, tag] =
        rt::unpack<2>(rt::call_method(store, "get", {}, {{"key", key}, {"default", missing}, {"tag", Py_True}}));
    if (!value.is(missing) && token && !token.is_none() && !rt::eq(tag, token)) foreign = true;
    return found(store, key, value, missing);
  }

 private:
  // The value read, or None for `missing`, noting a row whose value has gone.
  py::object found(py::handle store, py::handle key, py::object value, py::handle missing) {
    if (!value.is(missing)) return value;
    if (rt::contains(store, key) && !lost) lost = py::reinterpret_borrow<py::object>(key);
    return py::none();
  }
};

// Whether the "status" row's tag names the write the component answers from
// (the one it loaded, or wrote and read back). A component that knows of no
// tagged write (a store written before writes were tagged) takes any.
bool same_write(py::handle self, py::handle tag) {
  py::object answered = rt::getattr(self, "_diskcache_write", py::none());
  return answered.is_none() || rt::eq(tag, answered);
}

// body(main_store, read) on the component's own complete store, as one write
// left it; an empty object when the state does not say CACHED, or the store
// is no longer there (removed), no longer complete, no longer this
// component's (cleared or taken over by another) or holds another write's
// result (written again, by another process say): the component then answers
// as one whose store is gone, never that write's values nor a mixture. A
// directory that is gone is not made again by looking. A value gone from a
// store that no other write or clear touched meanwhile is an error: the store
// is damaged.
template <class F>
py::object from_disk(py::handle self, F&& body) {
  if (!stored_cached(self)) return py::object();
  py::object dir = rt::getattr(self, "diskcache_dir");
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    if (!holds_store(dir)) return py::object();
    bool gone = false, changed = false;
    DiskRead read;
    py::object value = with_store(dir, [&](py::handle store) -> py::object {
      auto before = status_row(store);
      if (!store_still_cached(self, store) || !same_write(self, before[1])) {
        gone = true;
        return py::none();
      }
      read.token = read_write_tag(before[1]).token;
      py::object value = body(store, read);
      auto after = status_row(store);
      changed = read.foreign || !rt::eq(after[0], before[0]) || !rt::eq(after[1], before[1]);
      return value;
    });
    if (gone) return py::object();
    if (changed) continue;
    if (read.lost)
      rt::raise(PyExc_FileNotFoundError, "Disk cache of component '%S' in %R is damaged: the value of %R is gone.",
                rt::getattr(self, "_name").ptr(), dir.ptr(), read.lost.ptr());
    return value;
  }
  return py::object();
}

// One key of the main store, or an empty object when the disk does not hold
// the result (see from_disk). Nothing is kept.
py::object read_main_store(py::handle self, const char* key) {
  return from_disk(self, [&](py::handle store, DiskRead& read) { return read.value(store, rt::lit(key)); });
}

// The outputs of the sub-store of the component's cache directory, as part of
// `read`; None when there are none.
py::object stored_outputs(py::handle self, DiskRead& read) {
  return with_store(sub_store_path(rt::getattr(self, "diskcache_dir")), [&](py::handle sub) -> py::object {
    py::dict outputs;
    for (py::handle key : output_keys(sub)) rt::set_item(outputs, key, read.output(sub, key));
    if (outputs.empty()) return py::none();
    return outputs;
  });
}

py::object from_memory(py::handle self, const char* attr, rt::Type type) {
  return rt::expect(rt::getattr(self, attr), type);
}

}  // namespace

bool stored_cached(py::handle self) {
  if (!status_is(self, "SUCCESSFUL")) return false;
  if (!rt::truthy(rt::getattr(self, "use_diskcache"))) return false;
  if (rt::getattr(self, "diskcache_dir").is_none()) return false;
  return rt::eq(rt::getattr(self, "_spill_state"), spill_state("CACHED"));
}

std::array<py::object, 2> status_row(py::handle store) {
  return rt::unpack<2>(rt::call_method(store, "get", {rt::lit("status")}, {{"default", Py_None}, {"tag", Py_True}}));
}

bool store_still_cached(py::handle self, py::handle store) {
  py::object status = rt::call_method(store, "get", {rt::lit("status")}, {{"default", Py_None}});
  if (rt::ne(status, spill_state("CACHED"))) return false;
  py::object identifier = rt::call_method(store, "get", {rt::lit("identifier")}, {{"default", Py_None}});
  return PyUnicode_CheckExact(identifier.ptr()) && rt::eq(identifier, rt::getattr(self, "_id"));
}

py::object get_spill_state(py::handle self) {
  py::object uncached = spill_state("UNCACHED");
  if (!status_is(self, "SUCCESSFUL")) return uncached;
  if (!rt::truthy(rt::getattr(self, "use_diskcache"))) return uncached;
  if (rt::getattr(self, "diskcache_dir").is_none()) return uncached;
  py::object state = rt::getattr(self, "_spill_state");
  // CACHED only while the store still holds the result.
  if (rt::eq(state, spill_state("CACHED")) && !from_disk(self, [](py::handle, DiskRead&) { return py::none(); }))
    return uncached;
  return state;
}

py::object get_module_statements(py::handle self) {
  if (!status_is(self, "SUCCESSFUL")) return py::none();
  if (py::object stored = read_main_store(self, "module_statements")) return rt::expect(stored, rt::Type::Dict);
  return from_memory(self, "_module_statements", rt::Type::Dict);
}

py::object get_non_module_outputs(py::handle self) {
  if (!status_is(self, "SUCCESSFUL")) return py::none();
  py::object stored = from_disk(self, [&](py::handle, DiskRead& read) { return stored_outputs(self, read); });
  if (stored) return stored;
  return from_memory(self, "_non_module_outputs", rt::Type::Dict);
}

py::object get_outputs(py::handle self) {
  if (!status_is(self, "SUCCESSFUL")) return py::none();
  // Both parts from one read of the store: a store written again or removed
  // between two reads would leave one part without the other.
  py::object module_statements, non_module_outputs;
  py::object stored = from_disk(self, [&](py::handle store, DiskRead& read) {
    return py::make_tuple(read.value(store, rt::lit("module_statements")), stored_outputs(self, read));
  });
  if (stored) {
    auto [statements, outputs] = rt::unpack<2>(stored);
    module_statements = rt::expect(statements, rt::Type::Dict);
    non_module_outputs = rt::expect(outputs, rt::Type::Dict);
  } else {
    module_statements = rt::expect(rt::getattr(self, "module_statements"), rt::Type::Dict);
    non_module_outputs = rt::expect(rt::getattr(self, "non_module_outputs"), rt::Type::Dict);
  }
  py::dict value;
  if (!module_statements.is_none()) {
    // Each statement re-imports its module, evaluated with this module's
    // globals and the names bound here at that moment.
    py::object eval = rt::global("eval");
    py::dict globals = rt::this_module().ns();
    // The values read above, not a second read: the store may be cleared or
    // rewritten by another process in between.
    for (py::handle pair : rt::call_method(module_statements, "items")) {
      auto [sym, stmt] = rt::unpack<2>(pair);
      py::dict locals;
      rt::set_item(locals, rt::lit("self"), self);
      rt::set_item(locals, rt::lit("module_statements"), module_statements);
      rt::set_item(locals, rt::lit("non_module_outputs"), non_module_outputs);
      rt::set_item(locals, rt::lit("value"), value);
      rt::set_item(locals, rt::lit("sym"), sym);
      rt::set_item(locals, rt::lit("stmt"), stmt);
      rt::set_item(value, sym, rt::call(eval, {stmt, globals, locals}));
    }
  }
  if (!non_module_outputs.is_none()) {
    for (py::handle pair : rt::call_method(non_module_outputs, "items")) {
      auto [sym, obj] = rt::unpack<2>(pair);
      rt::set_item(value, sym, obj);
    }
  }
  if (value.empty()) return py::none();
  return value;
}

py::object get_last_output(py::handle self) {
  if (!status_is(self, "SUCCESSFUL")) return py::none();
  if (py::object stored = read_main_store(self, "last_output")) return stored;
  return rt::getattr(self, "_last_output");
}

py::object get_captured(py::handle self) {
  if (!status_is(self, "SUCCESSFUL") && !status_is(self, "FAILED")) return py::none();
  if (py::object stored = read_main_store(self, "captured")) return rt::expect(stored, rt::Type::List);
  return from_memory(self, "_captured", rt::Type::List);
}

py::object get_exception_msg(py::handle self) {
  if (!status_is(self, "FAILED")) return py::none();
  return from_memory(self, "_exception_msg", rt::Type::List);
}

py::object get_exception(py::handle self) {
  if (rt::getattr(self, "exception_msg").is_none()) return py::none();
  py::object error = rt::call(
      rt::global("TavrinPipelineError"), {},
      {{"picked_stb", rt::getattr(self, "exception_msg")}, {"ipython_shell", rt::getattr(self, "_ipython_shell")}});
  return rt::expect(error, PyExc_Exception, "Exception");
}

bool holds_result_in_memory(py::handle self) {
  // Captured items alone are what a record restores, not a run's result.
  for (const char* attr : {"_module_statements", "_non_module_outputs", "_last_output"})
    if (!rt::getattr(self, attr).is_none()) return true;
  return false;
}

bool take_result_from_disk(py::handle self) {
  // One read of the whole result, so that its parts come from one write.
  py::object result = from_disk(self, [&](py::handle store, DiskRead& read) -> py::object {
    py::object module_statements = rt::expect(read.value(store, rt::lit("module_statements")), rt::Type::Dict);
    py::object last_output = read.value(store, rt::lit("last_output"));
    py::object captured = rt::expect(read.value(store, rt::lit("captured")), rt::Type::List);
    py::object summary = read.value(store, rt::lit("outputs_summary"));
    py::object outputs = stored_outputs(self, read);
    if (outputs.is_none()) outputs = py::dict();
    return py::make_tuple(module_statements, outputs, last_output, captured, summary);
  });
  if (!result) return false;
  auto [module_statements, outputs, last_output, captured, summary] = rt::unpack<5>(result);
  rt::setattr(self, "_module_statements", module_statements);
  rt::setattr(self, "_non_module_outputs", outputs);
  rt::setattr(self, "_last_output", last_output);
  rt::setattr(self, "_captured", captured);
  rt::setattr(self, "_non_module_outputs_names", rt::list(rt::call_method(outputs, "keys")));
  rt::setattr(self, "_outputs_summary", summary);
  return true;
}

void load_memory_cache(py::handle self, py::handle cache) {
  py::object none = py::none();
  py::object exception_msg = rt::getattr(cache, "exception_msg");
  if (!exception_msg.is_none()) {
    for (const char* attr : {"_module_statements", "_non_module_outputs", "_last_output"})
      rt::setattr(self, attr, none);
    // What the run wrote before its error stays with it, as above a failed
    // cell's traceback.
    rt::setattr(self, "_captured", rt::getattr(cache, "captured", none));
    rt::setattr(self, "_exception_msg", exception_msg);
    for (const char* attr :
         {"_import_statements", "_non_module_inputs_names", "_non_module_outputs_names", "_outputs_summary"})
      rt::setattr(self, attr, none);
    rt::setattr(self, "_status", node_state("FAILED"));
    return;
  }
  rt::setattr(self, "_module_statements", rt::getattr(cache, "module_statements"));
  py::object outputs = rt::getattr(cache, "non_module_outputs");
  rt::setattr(self, "_non_module_outputs", outputs);
  rt::setattr(self, "_last_output", rt::getattr(cache, "last_output"));
  rt::setattr(self, "_captured", rt::getattr(cache, "captured"));
  rt::setattr(self, "_exception_msg", none);
  rt::setattr(self, "_non_module_outputs_names", rt::list(rt::call_method(outputs, "keys")));
  rt::setattr(self, "_outputs_summary", rt::getattr(cache, "outputs_summary"));
  rt::setattr(self, "_status", node_state("SUCCESSFUL"));
}

void push_outputs(py::handle self) {
  py::object shell = rt::getattr(self, "_ipython_shell");
  if (shell.is_none()) return;
  py::object outputs = rt::expect(rt::getattr(self, "outputs"), rt::Type::Dict);
  if (!outputs.is_none()) rt::call_method(shell, "push", {outputs});
}

}  // namespace snippet_node
