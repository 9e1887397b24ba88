// The component's core: construction and finalisation, identity, code and
// settings, parents, the status state machine and the IOPub messages.
#include <unistd.h>

#include <csignal>

#include "snippet_node.hpp"

namespace snippet_node {

namespace {

// The process in which a component initialised the engine host. A process
// without a shell has one kernel application, whose sockets and threads can be
// made only once: later components reuse it (a forked child makes its own).
pid_t g_engine_host_pid = 0;

// The shell of the process-wide engine host, initialised at most once per
// process, with an empty command line: the process's own (pytest's or celery's
// flags, a script's arguments) is not the kernel application's.
py::object engine_host_shell() {
  py::object app = rt::call_method(rt::global("TavrinIPEngineHost"), "instance");
  bool initialised = g_engine_host_pid == getpid() && !rt::getattr(app, "shell", py::none()).is_none();
  if (!initialised) {
    rt::call_method(app, "initialize", {}, {{"argv", py::list()}});
    g_engine_host_pid = getpid();
    rt::call_method(app, "reset_io");
  }
  return rt::getattr(app, "shell");
}

}  // namespace

// ---- shared helpers -----------------------------------------------------------

py::object node_state(const char* name) { return rt::getattr(rt::global("TavrinNodeState"), name); }

py::object spill_state(const char* name) { return rt::getattr(rt::global("TavrinSpillState"), name); }

bool assertions_enabled() { return !rt::truthy(rt::getattr(rt::getattr(rt::global("sys"), "flags"), "optimize")); }

py::dict component_id_metadata(py::handle self) {
  py::dict metadata;
  rt::set_item(metadata, rt::lit("component_id"), rt::getattr(self, "_id"));
  return metadata;
}

bool can_publish(py::handle self) {
  py::object shell = rt::getattr(self, "_ipython_shell");
  if (!rt::truthy(rt::call(rt::global("is_zmq_ipython_shell"), {}, {{"ipython_shell", shell}}))) return false;
  return rt::truthy(rt::call(rt::global("is_io_redirected")));
}

void publish(py::handle self, const char* msg_type, py::handle content) {
  py::object hook = rt::getattr(rt::getattr(self, "_ipython_shell"), "displayhook");
  py::object session = rt::getattr(hook, "session");
  py::object socket = rt::getattr(hook, "pub_socket");
  py::object parent = rt::getattr(hook, "parent_header");
  rt::call_method(session, "send", {socket, py::str(msg_type), content},
                  {{"parent", parent}, {"ident", py::bytes(msg_type)}});
}

py::object logger() { return rt::call_method(rt::global("logging"), "getLogger", {rt::global("__name__")}); }

py::object sub_store_path(py::handle cache_dir) {
  return rt::call_method(rt::getattr(rt::global("os"), "path"), "join", {cache_dir, rt::lit("non_module_outputs")});
}

// ---- construction and finalisation ----------------------------------------------

void init(py::handle self, py::handle identifier, py::handle name, py::handle code, py::handle metadata,
          py::handle ipython_shell) {
  if (assertions_enabled()) {
    py::object qualname = rt::getattr(rt::steal(PyObject_Type(self.ptr())), "__qualname__");
    if (!rt::truthy(rt::call_method(qualname, "startswith", {rt::lit("TavrinComponent")})))
      rt::raise(PyExc_AssertionError, "Class name must start with 'TavrinComponent'.");
  }
  py::object record = py::reinterpret_borrow<py::object>(metadata);
  if (record.is_none())
    record = rt::call(rt::global("TavrinComponentMetadataModel"), {}, {{"componentType", rt::lit("SnippetNode")}});
  py::object shell = py::reinterpret_borrow<py::object>(ipython_shell);
  if (shell.is_none()) {
    shell = rt::call(rt::global("get_ipython_shell"));
    if (shell.is_none()) shell = engine_host_shell();
  }

  py::object none = py::none();
  rt::setattr(self, "_id", identifier);
  rt::setattr(self, "_name", name);
  rt::setattr(self, "_cell_code", code);
  rt::setattr(self, "_metadata", record);
  rt::setattr(self, "_ipython_shell", shell);
  rt::setattr(self, "_status", node_state("INVALID"));
  rt::setattr(self, "_parents", py::dict());
  for (const char* attr : {"_module_statements", "_non_module_outputs", "_last_output", "_captured", "_exception_msg",
                           "_diskcache_dir", "_diskcache_task"})
    rt::setattr(self, attr, none);
  rt::setattr(self, "_spill_state", spill_state("UNCACHED"));
  for (const char* attr :
       {"_import_statements", "_non_module_inputs_names", "_non_module_outputs_names", "_outputs_summary"})
    rt::setattr(self, attr, none);
}

void del(py::handle self) {
  try {
    // A writer still at work would only fill what is removed here.
    end_writer(self, true);
    rt::call_method(self, "clear_diskcache", {}, {{"rmtree", Py_True}});
  } catch (py::error_already_set& e) {
    // A component whose construction failed has no attributes to clear; a
    // finaliser must not raise. An interrupt would be lost here (the
    // interpreter reports and drops what leaves a finaliser): it is handed
    // back to the interpreter, which raises it in the code the finaliser
    // interrupted, as soon as that code goes on. Exits still leave.
    if (e.matches(PyExc_KeyboardInterrupt)) {
      PyErr_SetInterruptEx(SIGINT);
      return;
    }
    if (!e.matches(PyExc_Exception)) throw;
  }
}

// ---- identity, code and settings -----------------------------------------------

py::object get_id(py::handle self) { return rt::expect(rt::getattr(self, "_id"), rt::Type::Str); }

py::object get_name(py::handle self) { return rt::expect(rt::getattr(self, "_name"), rt::Type::Str); }

void set_name(py::handle self, py::handle new_name) {
  if (rt::eq(new_name, rt::getattr(self, "_name"))) return;
  rt::setattr(self, "_name", new_name);
}

py::object get_cell_code(py::handle self) { return rt::expect(rt::getattr(self, "_cell_code"), rt::Type::Str); }

void set_cell_code(py::handle self, py::handle new_cell_code) {
  if (rt::eq(new_cell_code, rt::getattr(self, "_cell_code"))) return;
  rt::setattr(self, "_cell_code", new_cell_code);
  rt::setattr(self, "status", node_state("INVALID"));
}

py::object get_last_expr(py::handle self) {
  py::object code = rt::call(rt::global("format_code"), {rt::getattr(self, "_cell_code")});
  auto [last_expr, rest] = rt::unpack<2>(rt::call(rt::global("parse_last_expr_from_code"), {code}));
  return rt::expect(last_expr, rt::Type::Str);
}

py::object get_metadata(py::handle self) { return rt::getattr(self, "_metadata"); }

void set_metadata(py::handle self, py::handle new_metadata) {
  py::object stored = rt::getattr(self, "_metadata");
  if (rt::eq(stored, new_metadata)) return;
  py::object record = py::reinterpret_borrow<py::object>(new_metadata);
  if (record.is_none()) record = rt::call(rt::global("TavrinComponentMetadataModel"));
  // Remote settings survive a record that does not name any.
  py::object stored_remote = rt::getattr(stored, "remoteExecution");
  if (rt::getattr(record, "remoteExecution").is_none() && !stored_remote.is_none())
    rt::setattr(record, "remoteExecution", stored_remote);
  rt::setattr(self, "_metadata", record);
}

py::object get_component_type(py::handle self) {
  return rt::expect(rt::getattr(rt::getattr(self, "_metadata"), "componentType"), rt::Type::Str);
}

py::object get_use_diskcache(py::handle self) { return rt::getattr(rt::getattr(self, "_metadata"), "diskcache"); }

void set_use_diskcache(py::handle self, py::handle value) {
  if (rt::eq(rt::getattr(self, "use_diskcache"), value)) return;
  if (!rt::truthy(value)) {
    end_writer(self, true);  // what it writes is of no more use
    rt::call_method(self, "clear_diskcache");
  }
  rt::setattr(rt::getattr(self, "_metadata"), "diskcache", value);
}

py::object get_remote_config(py::handle self) { return rt::getattr(rt::getattr(self, "_metadata"), "remoteExecution"); }

void set_remote_config(py::handle self, py::handle value) {
  if (rt::eq(rt::getattr(self, "remote_config"), value)) return;
  py::object stored = rt::truthy(value) ? py::reinterpret_borrow<py::object>(value) : py::none();
  rt::setattr(rt::getattr(self, "_metadata"), "remoteExecution", stored);
}

// ---- status ----------------------------------------------------------------------

py::object get_status(py::handle self) { return rt::getattr(self, "_status"); }

void set_status(py::handle self, py::handle new_status) {
  if (assertions_enabled() && !rt::contains(rt::global("TavrinNodeState"), new_status)) {
    py::object text = rt::steal(PyObject_Format(new_status.ptr(), nullptr));
    rt::raise(PyExc_AssertionError, "%U is not a valid component status.", text.ptr());
  }
  if (rt::eq(new_status, rt::getattr(self, "_status"))) return;
  if (rt::ne(new_status, node_state("SUCCESSFUL"))) {
    if (rt::eq(new_status, node_state("INVALID"))) {
      end_writer(self, true);  // it writes a result that is no longer valid
      rt::call_method(self, "clear_cache");
    } else if (rt::eq(new_status, node_state("RUNNING"))) {
      if (can_publish(self)) {
        py::dict content;
        rt::set_item(content, rt::lit("execution_state"), rt::lit("busy"));
        rt::set_item(content, rt::lit("metadata"), component_id_metadata(self));
        publish(self, "status", content);
      }
    }
    py::object none = py::none();
    for (const char* attr :
         {"_import_statements", "_non_module_inputs_names", "_non_module_outputs_names", "_outputs_summary"})
      rt::setattr(self, attr, none);
  }
  rt::setattr(self, "_status", new_status);
}

// ---- parents ---------------------------------------------------------------------

py::object get_parents(py::handle self) {
  py::list parents;
  for (py::handle pair : rt::call_method(rt::getattr(self, "_parents"), "items")) {
    auto [identifier, name] = rt::unpack<2>(pair);
    py::dict entry;
    rt::set_item(entry, rt::lit("id"), identifier);
    rt::set_item(entry, rt::lit("name"), name);
    parents.append(entry);
  }
  return parents;
}

void add_parent(py::handle self, py::handle identifier, py::handle name) {
  if (!rt::contains(rt::getattr(self, "_parents"), identifier)) rt::setattr(self, "status", node_state("INVALID"));
  rt::set_item(rt::getattr(self, "_parents"), identifier, name);
}

py::object remove_parent(py::handle self, py::handle identifier) {
  if (!rt::contains(rt::getattr(self, "_parents"), identifier)) return py::bool_(false);
  rt::setattr(self, "status", node_state("INVALID"));
  rt::call_method(rt::getattr(self, "_parents"), "pop", {identifier});
  return py::bool_(true);
}

}  // namespace snippet_node
