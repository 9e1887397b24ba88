// tavrin_core.components.snippet_node: one notebook code cell as a component
// of a pipeline (TavrinComponentSnippetNode). What the module binds when it is
// loaded, its constants, and the class with its members in their order; the
// bodies live in the files of this folder, one per concern.
#include "snippet_node.hpp"

namespace py = pybind11;
using rt::P;
using namespace snippet_node;

// On load, the fork handlers go in first, then the names below become module globals, then the
// constants, then the class; the bodies look every class and function up among these globals when
// they run, so a name dropped here fails only when a body that uses it is called.
TAVRIN_MODULE(snippet_node, mod) {
  // Every fork, from the first: a child keeps no store folder's lock of this
  // process nor a signal handler one of its steps holds.
  register_fork_handler();
  // Besides the bodies' lookups (model.cpp takes "re" this way), get_outputs evaluates each stored
  // module statement with this module's globals, so every name bound here is also visible to those
  // statements.
  mod.import("logging");
  mod.import("multiprocessing");
  mod.import("os");
  mod.import("pickle");
  mod.import("re");
  mod.import("shutil");
  mod.import("signal");
  mod.import("sys");
  mod.import("time");
  mod.import("traceback");
  mod.import_from("multiprocessing", {"Process"});
  mod.import_from("typing", {"Any", "Dict", "List", "Optional"});
  mod.import("cloudpickle");
  mod.import_from("IPython.core.interactiveshell", {"InteractiveShell"});
  mod.import_from("tavrin_core.capture", {"TavrinCapturedIO", "TavrinOutputTap"});
  mod.import_from("tavrin_core.common.utils", {"format_code"});
  // with_store opens each store through this binding, as diskcache.Cache(directory=path), inside
  // the folder lock and store-access count of snippet_node.hpp.
  mod.import_from("tavrin_core.contrib", {"diskcache"});
  mod.import_from("tavrin_core.executors", {"TavrinRemoteUnitRunner"});
  mod.import_from("tavrin_core.executors.unit_runner", {"execute_in_process", "execute_in_shell"});
  mod.import_from("tavrin_core.executors.unit_runner.run_routines", {"_import_lines"});
  mod.import_from("tavrin_core.executors.utils", {"parse_last_expr_from_code"});
  mod.import_from("tavrin_core.ipython",
                  {"TavrinIPEngineHost", "get_ipython_shell", "is_io_redirected", "is_zmq_ipython_shell"});
  // node_state and spill_state give members of these enumerations; from_model reaches them by the
  // record's text upper-cased, so a stored "successful" reads as TavrinNodeState["SUCCESSFUL"] and
  // an unknown name raises there.
  mod.import_from("tavrin_core.misc", {"TavrinNodeState", "TavrinPipelineError", "TavrinSpillState"});
  // to_model builds TavrinComponentModel, with a new TavrinComponentOutputsSummaryModel when the
  // component has no summary, and turns a failed run's error lines into one TavrinCapturedModel
  // stderr stream; from_model reads that stream back as the last captured item.
  mod.import_from("tavrin_core.misc.models",
                  {"TavrinCacheModel", "TavrinCapturedModel", "TavrinComponentMetadataModel", "TavrinComponentModel",
                   "TavrinComponentOutputsSummaryModel", "TavrinComponentRemoteConfigModel",
                   "TavrinExecutionRequestModel", "TavrinExecutionResponseModel"});

  mod.set("EXC_LINE_LENGTH", py::int_(75));
  mod.set("EXC_TRACEBACK", py::str("Traceback (most recent call last)"));
  // Seconds a forked disk-cache writer has to open its store before it is
  // taken for stuck on a lock inherited at the fork, and killed.
  mod.set("_WRITER_START_TIMEOUT", py::float_(30.0));
  // Seconds a cancelled writer has to record its failure and end before it is killed.
  mod.set("_WRITER_CANCEL_TIMEOUT", py::float_(30.0));

  // What a run is given, by execute and execute_async alike.
  P module_statements = P("module_statements").dict().none().ann("Optional[Dict[str, str]]");
  // Like module_statements, each of these takes a dict or None.
  P non_module_inputs = P("non_module_inputs").dict().none().ann("Optional[Dict[str, Any]]");
  P parameters = P("parameters").dict().none().ann("Optional[Dict[str, Any]]");
  // Shared by both run methods, so its default of True holds for execute and execute_async alike.
  P send_to_front = P("send_to_front").def(py::bool_(true)).ann("bool");

  // Each parameter list is handed positionally to the C++ function it binds, in the order
  // snippet_node.hpp declares, after self (or cls for the classmethod from_model, which builds the
  // component through cls). Reordering a P here without the matching signature would pass values
  // to the wrong parameters; for example, execute_async takes process_pool and iopub_port before
  // the four shared run parameters. A property's setter gets the one P listed after it. The two
  // underscored methods bind write_store and execute_async_result under the names _write_diskcache
  // and _execute_async_result.
  rt::Class(mod, "TavrinComponentSnippetNode", py::tuple())
      .doc("Data structure to represent a code cell in a pipeline (or a graph node.)")
      .method("__init__", init, P("identifier").str().ann("str"), P("name").str().ann("str"),
              P("code").str().ann("str"), P("metadata").none().ann("Optional[TavrinComponentMetadataModel]"),
              P("ipython_shell").none().ann("Optional[InteractiveShell]"), rt::returns("None"))
      .method("__del__", del, rt::returns("None"))
      .property("id", get_id, rt::returns("str"))
      .property("name", get_name, set_name, P("new_name").str().ann("str"), rt::returns("str"))
      .property("cell_code", get_cell_code, set_cell_code, P("new_cell_code").str().ann("str"), rt::returns("str"))
      .property("last_expr", get_last_expr, rt::returns("Optional[str]"))
      .property("metadata", get_metadata, set_metadata,
                P("new_metadata").none().ann("Optional[TavrinComponentMetadataModel]"),
                rt::returns("TavrinComponentMetadataModel"))
      .property("status", get_status, set_status, P("new_status").ann("TavrinNodeState"),
                rt::returns("TavrinNodeState"))
      .property("parents", get_parents, rt::returns("List[Dict[str, str]]"))
      .property("component_type", get_component_type, rt::returns("str"))
      .property("use_diskcache", get_use_diskcache, set_use_diskcache, P("value").ann("bool"), rt::returns("bool"))
      .property("remote_config", get_remote_config, set_remote_config,
                P("value").ann("Optional[TavrinComponentRemoteConfigModel]"),
                rt::returns("Optional[TavrinComponentRemoteConfigModel]"))
      .property("diskcache_dir", get_diskcache_dir, rt::returns("Optional[str]"))
      .property("spill_state", get_spill_state, rt::returns("TavrinSpillState"))
      .property("module_statements", get_module_statements, rt::returns("Optional[Dict[str, str]]"))
      .property("non_module_outputs", get_non_module_outputs, rt::returns("Optional[Dict[str, Any]]"))
      .property("outputs", get_outputs, rt::returns("Optional[Dict[str, Any]]"))
      .property("last_output", get_last_output, rt::returns("Optional[Any]"))
      .property("captured", get_captured, rt::returns("Optional[List[TavrinCapturedModel]]"))
      .property("exception_msg", get_exception_msg, rt::returns("Optional[List[str]]"))
      .property("exception", get_exception, rt::returns("Optional[TavrinPipelineError]"))
      .method("add_parent", add_parent, P("identifier").str().ann("str"), P("name").str().ann("str"),
              rt::returns("None"))
      .method("remove_parent", remove_parent, P("identifier").str().ann("str"), rt::returns("bool"))
      .classmethod("from_model", from_model, P("model").ann("TavrinComponentModel"),
                   rt::returns("TavrinComponentSnippetNode"))
      .method("to_model", to_model, rt::returns("TavrinComponentModel"))
      .method("load_memory_cache", load_memory_cache, P("cache").ann("TavrinCacheModel"), rt::returns("None"))
      .method("clear_memory_cache", clear_memory_cache, rt::returns("None"))
      .method("load_diskcache", load_diskcache, P("cache_dir").str().ann("str"), rt::returns("bool"))
      .method("clear_diskcache", clear_diskcache, P("rmtree").def(py::bool_(false)).ann("bool"), rt::returns("None"))
      .method("write_diskcache", write_diskcache, P("cache_dir").str().ann("str"),
              P("async_true").def(py::bool_(false)).ann("bool"), rt::returns("Optional[Process]"))
      .method("join_diskcache_task", join_diskcache_task, rt::returns("None"))
      .method("cancel_diskcache_task", cancel_diskcache_task, rt::returns("None"))
      .method("clear_cache", clear_cache, rt::returns("None"))
      .method("show_last_output", show_last_output, rt::returns("None"))
      .method("show_captured", show_captured, rt::returns("None"))
      .method("show_exception_msg", show_exception_msg, rt::returns("None"))
      .method("handle_error", handle_error, P("exc").ann("BaseException"), rt::returns("None"))
      .method("execute", execute, module_statements, non_module_inputs, parameters, send_to_front,
              P("verbose").def(py::bool_(false)).ann("bool"), rt::returns("Optional[Any]"))
      .method("execute_async", execute_async, P("process_pool").ann("Pool"),
              P("iopub_port").int_().def(py::int_(0)).ann("int"), module_statements, non_module_inputs, parameters,
              send_to_front, rt::returns("ApplyResult"))
      .method("_write_diskcache", write_store, P("cache_dir").str().ann("str"), rt::returns("None"))
      .method("_execute_async_result", execute_async_result, P("response").bytes().ann("bytes"),
              rt::returns("Optional[Any]"))
      .build();
}
