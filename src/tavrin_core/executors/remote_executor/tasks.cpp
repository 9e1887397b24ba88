// The two celery tasks of a remote worker: a reachability check, and the run
// of one serialised execution request through execute_in_process. Requests
// and responses travel as cloudpickle bytes; a failure around the run comes
// back as an INTERNAL_SERVER_ERROR response, never as a task error.
#include "rt.hpp"

namespace py = pybind11;
using rt::P;

namespace {

py::object ping_run(py::handle /*self*/) { return py::make_tuple(true, rt::lit("Connection succesful.")); }

// Formats the exception held by `error` the way traceback.format_exc() does
// inside an `except` block: the exception is made the handled one for the
// length of the call.
py::object format_handled(py::error_already_set& error) {
  py::object value = rt::exception_of(error);
  py::object format_exc = rt::getattr(rt::global("traceback"), "format_exc");
  rt::Handling handling(value);
  return rt::call(format_exc);
}

py::object error_response(py::error_already_set& error) {
  py::object text = format_handled(error);
  py::object lines = rt::call_method(text, "split", {rt::lit("\n")});
  py::object result = rt::call(rt::global("TavrinCacheModel"), {}, {{"exception_msg", lines}});
  py::object status = rt::getattr(rt::global("HTTPStatus"), "INTERNAL_SERVER_ERROR");
  py::object response = rt::call(rt::global("TavrinExecutionResponseModel"), {},
                                 {{"status", status}, {"result", result}, {"message", text}});
  return rt::expect(rt::call_method(rt::global("cloudpickle"), "dumps", {response}), rt::Type::Bytes);
}

py::object execute_run(py::handle /*self*/, py::handle request, py::handle send_to_front, py::handle verbose,
                       py::handle metadata) {
  try {
    py::object serialized = rt::call(rt::global("execute_in_process"), {},
                                     {{"iopub_port", py::int_(0)},
                                      {"request", request},
                                      {"send_to_front", send_to_front},
                                      {"verbose", verbose},
                                      {"metadata", metadata}});
    return rt::expect(serialized, rt::Type::Bytes);
  } catch (py::error_already_set& e) {
    // Interrupts and exits are not answered: they end the task as they are.
    if (!e.matches(PyExc_Exception)) throw;
    return error_response(e);
  }
}

}  // namespace

TAVRIN_MODULE(tasks, mod) {
  mod.import("traceback");
  mod.import_from("http", {"HTTPStatus"});
  mod.import_from("typing", {"Dict", "Optional", "Tuple"});
  mod.import("cloudpickle");
  mod.import_from("celery", {"Task"});
  mod.import_from("tavrin_core.executors.unit_runner", {"execute_in_process"});
  mod.import_from("tavrin_core.misc.models", {"TavrinCacheModel", "TavrinExecutionResponseModel"});

  rt::Class(mod, "TavrinRemotePingTask", py::make_tuple(mod.global("Task")))
      .doc("Remote ping task.")
      .method("run", ping_run, rt::returns("Tuple[bool, str]"), rt::doc("Ping to remote workers."))
      .build();

  rt::Class(mod, "TavrinRemoteComponentExecuteTask", py::make_tuple(mod.global("Task")))
      .doc("Remote execution task.")
      .method("run", execute_run, P("request").bytes().ann("bytes"),
              P("send_to_front").def(py::bool_(true)).ann("bool"), P("verbose").def(py::bool_(false)).ann("bool"),
              P("metadata").dict().none().ann("Optional[Dict[str, str]]"), rt::returns("bytes"),
              rt::doc("The body of the task executed by workers."))
      .build();
}
