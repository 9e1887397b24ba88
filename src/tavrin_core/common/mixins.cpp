// LoggingMixin: a logger per class, writing to the console and to a rotating
// log file of the process in the log folder of the working directory.
#include "rt.hpp"

namespace py = pybind11;
using rt::P;

namespace {

const rt::Module* M;
constexpr long kMaxBytes = 10485760;
constexpr int kBackups = 10;

py::object getLogger(const py::object& name) { return M->g("logging").attr("getLogger")(name); }

py::str class_logger_name(py::handle self) {
  return py::str(M->g("ROOT_LOGGER_NAME") + rt::lit(".") + py::type::of(self).attr("__qualname__"));
}

py::object rotating_handler(const py::object& path) {
  return rt::call(M->g("logging").attr("handlers").attr("RotatingFileHandler"), {},
                  {{"filename", path},
                   {"maxBytes", py::int_(kMaxBytes)},
                   {"backupCount", py::int_(kBackups)},
                   {"encoding", rt::lit("utf-8")}});
}

void configure(const py::object& logger) {
  py::object logging = M->g("logging");
  py::object formatter = logging.attr("Formatter")("%(asctime)s %(name)s.%(funcName)s() %(levelname)s: %(message)s",
                                                   "[%Y-%m-%d %H:%M:%S]");
  py::object console = logging.attr("StreamHandler")();
  console.attr("setFormatter")(formatter);
  console.attr("setLevel")(logging.attr("INFO"));
  logger.attr("addHandler")(console);

  py::object os = M->g("os");
  py::object logs_dir = M->g("FILE_LOGS_DIR");
  // Several processes of one working directory may configure at once.
  if (!rt::truthy(os.attr("path").attr("exists")(logs_dir)))
    rt::call(os.attr("makedirs"), {logs_dir}, {{"exist_ok", Py_True}});
  py::object file_name = M->g("ROOT_LOGGER_NAME") + rt::lit("-") + py::str(os.attr("getpid")()) + rt::lit(".log");
  py::object file = rotating_handler(os.attr("path").attr("join")(logs_dir, file_name));
  file.attr("setFormatter")(formatter);
  file.attr("setLevel")(logging.attr("DEBUG"));
  logger.attr("addHandler")(file);
  logger.attr("propagate") = false;
}

py::object init(rt::Args& a) {
  py::handle self = a.self();
  rt::super(M->g("LoggingMixin"), self).attr("__init__")(*a[1], **a[2]);
  py::object logger = getLogger(class_logger_name(self));
  if (!rt::truthy(logger.attr("handlers"))) {
    // Two threads making the first instances of one class must not both
    // attach handlers.
    py::object lock = M->g("_CONFIGURE_LOCK");
    lock.attr("acquire")();
    try {
      if (!rt::truthy(logger.attr("handlers"))) configure(logger);
    } catch (...) {
      lock.attr("release")();
      throw;
    }
    lock.attr("release")();
  }
  self.attr("logger").attr("setLevel")(M->g("logging").attr("DEBUG"));
  return py::none();
}

py::object logger_property(rt::Args& a) { return getLogger(class_logger_name(a.self())); }

py::object set_root_logging_level(rt::Args& a) {
  py::object handlers = getLogger(M->g("ROOT_LOGGER_NAME")).attr("handlers");
  handlers[py::int_(0)].attr("setLevel")(a[0]);
  return py::none();
}

// A log file name is a plain name inside the log folder.
void check_log_file_name(const py::str& filename) {
  py::object os = M->g("os");
  py::object altsep = os.attr("altsep");
  bool bad = py::len(filename) == 0 || rt::truthy(os.attr("path").attr("isabs")(filename)) ||
             rt::contains(filename, os.attr("sep")) || rt::contains(filename, rt::lit("/")) ||
             (!altsep.is_none() && rt::contains(filename, altsep)) || rt::contains(filename, rt::lit(".."));
  if (bad)
    rt::raise(PyExc_ValueError,
              "Invalid log file name %R: expected a plain file name inside the log folder", filename.ptr());
}

py::object set_logging_filename(rt::Args& a) {
  py::str filename = py::reinterpret_borrow<py::str>(a[0]);
  check_log_file_name(filename);
  py::object os = M->g("os");
  py::object path = os.attr("path");
  py::object rotating_type = M->g("logging").attr("handlers").attr("RotatingFileHandler");
  py::object root = getLogger(M->g("ROOT_LOGGER_NAME"));
  // Only the handlers held when the call starts, visited once each.
  PyObject* copy = PySequence_List(root.attr("handlers").ptr());
  if (!copy) rt::rethrow();
  py::list handlers = py::reinterpret_steal<py::list>(copy);
  for (py::handle handler : handlers) {
    if (!rt::isinstance(handler, rotating_type)) continue;
    py::object old_path = handler.attr("baseFilename");
    py::object new_path = path.attr("join")(M->g("FILE_LOGS_DIR"), filename + rt::lit(".log"));
    if (rt::equal(old_path, new_path)) continue;
    py::object formatter = handler.attr("formatter");
    py::object level = handler.attr("level");
    root.attr("removeHandler")(handler);
    handler.attr("close")();
    py::object open = M->g("open");
    if (!rt::truthy(path.attr("exists")(old_path))) {
      // Another handler on the same file has moved it already.
    } else if (rt::truthy(path.attr("exists")(new_path))) {
      py::object src = rt::call(open, {old_path, rt::lit("r")}, {{"encoding", rt::lit("utf-8")}});
      py::object content;
      try {
        content = src.attr("read")();
      } catch (...) {
        src.attr("close")();
        throw;
      }
      src.attr("close")();
      py::object dst = rt::call(open, {new_path, rt::lit("a")}, {{"encoding", rt::lit("utf-8")}});
      try {
        dst.attr("write")(content);
      } catch (...) {
        dst.attr("close")();
        throw;
      }
      dst.attr("close")();
      os.attr("remove")(old_path);
    } else {
      os.attr("rename")(old_path, new_path);
    }
    py::object replacement = rotating_handler(new_path);
    replacement.attr("setFormatter")(formatter);
    replacement.attr("setLevel")(level);
    root.attr("addHandler")(replacement);
  }
  return py::none();
}

}  // namespace

PYBIND11_MODULE(mixins, m) {
  M = new rt::Module(m);
  const rt::Module& mod = *M;
  mod.import("logging");
  mod.import("logging.handlers");
  mod.import("os");
  mod.import_from("typing", {"Any", "Dict", "List"});
  mod.import_from("info", {"APP_NAME"}, 1);
  mod.set("_CONFIGURE_LOCK", py::module_::import("threading").attr("Lock")());

  py::object root_name = mod.g("APP_NAME");
  mod.set("ROOT_LOGGER_NAME", root_name);
  mod.set("FILE_LOGS_DIR", mod.g("os").attr("path").attr("join")(mod.g("os").attr("getcwd")(),
                                                                  py::str(".") + root_name + py::str("-logs")));

  rt::Class(mod, "LoggingMixin", py::tuple())
      .doc("A mixin class to add logging.")
      .method({.name = "__init__",
               .params = {P("self"), P("args").star().ann("List[Any]"), P("kwargs").starstar().ann("Dict[str, Any]")},
               .ret = "None"},
              init)
      .property({.name = "logger", .params = {P("self")}, .ret = "logging.Logger"}, logger_property,
                "property to expose logger")
      .staticmethod({.name = "set_root_logging_level",
                     .params = {P("level").int_().ann("int")},
                     .ret = "None",
                     .doc = "set the root logger handler's logging level\n\n        Args:\n"
                            "            level ([type]): [description]\n        "},
                    set_root_logging_level)
      .staticmethod({.name = "set_logging_filename",
                     .params = {P("filename").str().ann("str")},
                     .ret = "None",
                     .doc = "Set the file logger handler's logging filename.\n\n        Args:\n"
                            "            filename ([type]): [description]\n        "},
                    set_logging_filename)
      .build();
}
