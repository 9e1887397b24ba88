// LoggingMixin: a logger per class, writing to the console and to a rotating
// log file of the process in the log folder of the working directory.
#include "rt.hpp"

namespace py = pybind11;
using rt::P;

namespace {

// Passed as maxBytes and backupCount to every RotatingFileHandler made by rotating_handler. A file
// rolls over once it reaches this size, and up to kBackups older copies are kept beside it.
constexpr long kMaxBytes = 10485760;
constexpr int kBackups = 10;

py::object logging() { return rt::global("logging"); }
py::object os_path() { return rt::getattr(rt::global("os"), "path"); }

py::object getLogger(py::handle name) { return rt::call_method(logging(), "getLogger", {name}); }

// Builds ROOT_LOGGER_NAME, a dot, then the class __qualname__ of the instance. For example, root
// "app" and class Worker give "app.Worker", which makes each class logger a child of the root
// logger in logging's dotted naming.
py::object class_logger_name(py::handle self) {
  py::object qualname = rt::getattr(rt::steal(PyObject_Type(self.ptr())), "__qualname__");
  return rt::add(rt::add(rt::global("ROOT_LOGGER_NAME"), rt::lit(".")), qualname);
}

py::object rotating_handler(py::handle path) {
  return rt::call(rt::getattr(rt::getattr(logging(), "handlers"), "RotatingFileHandler"), {},
                  {{"filename", path},
                   {"maxBytes", py::int_(kMaxBytes)},
                   {"backupCount", py::int_(kBackups)},
                   {"encoding", rt::lit("utf-8")}});
}

void configure(py::handle logger) {
  py::object formatter = rt::call_method(
      logging(), "Formatter",
      {rt::lit("%(asctime)s %(name)s.%(funcName)s() %(levelname)s: %(message)s"), rt::lit("[%Y-%m-%d %H:%M:%S]")});
  py::object console = rt::call_method(logging(), "StreamHandler");
  rt::call_method(console, "setFormatter", {formatter});
  rt::call_method(console, "setLevel", {rt::getattr(logging(), "INFO")});
  rt::call_method(logger, "addHandler", {console});

  py::object os = rt::global("os");
  py::object logs_dir = rt::global("FILE_LOGS_DIR");
  // Several processes of one working directory may configure at once.
  if (!rt::truthy(rt::call_method(os_path(), "exists", {logs_dir})))
    rt::call_method(os, "makedirs", {logs_dir}, {{"exist_ok", Py_True}});
  // Putting the process id in the file name keeps processes that share one working directory from
  // rotating the same file. For example, pid 4242 with root "app" gives app-4242.log.
  py::object pid = rt::str(rt::call_method(os, "getpid"));
  py::object file_name = rt::add(rt::add(rt::add(rt::global("ROOT_LOGGER_NAME"), rt::lit("-")), pid), rt::lit(".log"));
  py::object file = rotating_handler(rt::call_method(os_path(), "join", {logs_dir, file_name}));
  rt::call_method(file, "setFormatter", {formatter});
  rt::call_method(file, "setLevel", {rt::getattr(logging(), "DEBUG")});
  rt::call_method(logger, "addHandler", {file});
  rt::setattr(logger, "propagate", Py_False);
}

// super().__init__ runs first, with the caller's arguments, so other classes in the MRO are still
// initialised. The logger is then configured only by an instance whose class logger has no
// handlers yet.
void init(py::handle self, py::handle args, py::handle kwargs) {
  rt::apply(rt::getattr(rt::super(rt::global("LoggingMixin"), self), "__init__"), args, kwargs);
  py::object logger = getLogger(class_logger_name(self));
  // This first check runs without the lock, so later instances never take the lock once handlers
  // exist.
  if (!rt::truthy(rt::getattr(logger, "handlers"))) {
    // Two threads making the first instances of one class must not both
    // attach handlers.
    py::object lock = rt::global("_CONFIGURE_LOCK");
    rt::call_method(lock, "acquire");
    rt::finally(
        [&] {
          // Checked again under the lock, because a thread that waited finds the handlers already
          // attached and skips configure.
          if (!rt::truthy(rt::getattr(logger, "handlers"))) configure(logger);
        },
        [&] { rt::call_method(lock, "release"); });
  }
  // DEBUG on the logger lets every record reach the handlers, which filter it (INFO for the
  // console, DEBUG for the file). This runs on every instantiation, so it resets any level set on
  // the logger in between.
  rt::call_method(rt::getattr(self, "logger"), "setLevel", {rt::getattr(logging(), "DEBUG")});
}

// getLogger caches by name, so each access for one class returns the same logger object.
py::object logger_property(py::handle self) { return getLogger(class_logger_name(self)); }

void set_root_logging_level(py::handle level) {
  // Only the first handler of the logger named ROOT_LOGGER_NAME is changed. Class loggers
  // configured by init are separate loggers.
  py::object handlers = rt::getattr(getLogger(rt::global("ROOT_LOGGER_NAME")), "handlers");
  rt::call_method(rt::item(handlers, py::int_(0)), "setLevel", {level});
}

// A log file name is a plain name inside the log folder.
void check_log_file_name(py::handle filename) {
  py::object os = rt::global("os");
  py::object altsep = rt::getattr(os, "altsep");
  // Rejects an empty name, an absolute path, any separator (os.sep, "/", and os.altsep where one
  // exists) and any "..". For example, "run1" passes, while "a/b" or "../x" raise ValueError
  // before any handler is touched.
  bool bad = PyObject_Length(filename.ptr()) == 0 || rt::truthy(rt::call_method(os_path(), "isabs", {filename})) ||
             rt::contains(filename, rt::getattr(os, "sep")) || rt::contains(filename, rt::lit("/")) ||
             (!altsep.is_none() && rt::contains(filename, altsep)) || rt::contains(filename, rt::lit(".."));
  if (bad)
    rt::raise(PyExc_ValueError, "Invalid log file name %R: expected a plain file name inside the log folder",
              filename.ptr());
}

// open(path, mode, encoding="utf-8")
py::object open_text(py::handle path, const char* mode) {
  return rt::call(rt::global("open"), {path, rt::lit(mode)}, {{"encoding", rt::lit("utf-8")}});
}

// Appends the old file's content to the new one and removes the old file.
void append_and_remove(py::handle old_path, py::handle new_path) {
  // Each file is closed in a finally step even when read or write raises. A failed write stops the
  // function before the old file is removed, so no content is lost.
  py::object src = open_text(old_path, "r");
  py::object content =
      rt::finally([&] { return rt::call_method(src, "read"); }, [&] { rt::call_method(src, "close"); });
  py::object dst = open_text(new_path, "a");
  rt::finally([&] { rt::call_method(dst, "write", {content}); }, [&] { rt::call_method(dst, "close"); });
  rt::call_method(rt::global("os"), "remove", {old_path});
}

// Each rotating handler on the root logger gets its file moved to FILE_LOGS_DIR/<filename>.log. It
// is then replaced by a new handler that keeps the old formatter and level.
void set_logging_filename(py::handle filename) {
  check_log_file_name(filename);
  py::object path = os_path();
  py::object rotating_type = rt::getattr(rt::getattr(logging(), "handlers"), "RotatingFileHandler");
  py::object root = getLogger(rt::global("ROOT_LOGGER_NAME"));
  // Only the handlers held when the call starts, visited once each.
  py::object handlers = rt::list(rt::getattr(root, "handlers"));
  for (py::handle handler : handlers) {
    if (!rt::isinstance(handler, rotating_type)) continue;
    py::object old_path = rt::getattr(handler, "baseFilename");
    py::object new_path =
        rt::call_method(path, "join", {rt::global("FILE_LOGS_DIR"), rt::add(filename, rt::lit(".log"))});
    // A handler that already writes to the target is skipped, so a second call with the same name
    // changes nothing.
    if (rt::same_or_equal(old_path, new_path)) continue;
    py::object formatter = rt::getattr(handler, "formatter");
    py::object level = rt::getattr(handler, "level");
    rt::call_method(root, "removeHandler", {handler});
    // Closing first flushes buffered records into the old file, so they travel with the move.
    rt::call_method(handler, "close");
    if (!rt::truthy(rt::call_method(path, "exists", {old_path}))) {
      // Another handler on the same file has moved it already.
    } else if (rt::truthy(rt::call_method(path, "exists", {new_path}))) {
      // The target already exists, so its records are kept and the old ones are added after them.
      append_and_remove(old_path, new_path);
    } else {
      rt::call_method(rt::global("os"), "rename", {old_path, new_path});
    }
    // The replacement opens new_path for appending, so the moved content stays in front of new
    // records.
    py::object replacement = rotating_handler(new_path);
    rt::call_method(replacement, "setFormatter", {formatter});
    rt::call_method(replacement, "setLevel", {level});
    rt::call_method(root, "addHandler", {replacement});
  }
}

}  // namespace

// Module setup: the imports, one threading.Lock shared by every init call, ROOT_LOGGER_NAME taken
// from APP_NAME, and the log folder.
TAVRIN_MODULE(mixins, mod) {
  mod.import("logging");
  mod.import("logging.handlers");
  mod.import("os");
  mod.import_from("typing", {"Any", "Dict", "List"});
  mod.import_from("info", {"APP_NAME"}, 1);
  mod.set("_CONFIGURE_LOCK", rt::call_method(mod.import("threading"), "Lock"));

  py::object root_name = rt::global("APP_NAME");
  mod.set("ROOT_LOGGER_NAME", root_name);
  py::object cwd = rt::call_method(rt::global("os"), "getcwd");
  py::object logs_dir_name = rt::add(rt::add(rt::lit("."), root_name), rt::lit("-logs"));
  // The folder is fixed from the working directory at import. For example, cwd /work with name
  // "app" gives /work/.app-logs, and a later chdir does not move it.
  mod.set("FILE_LOGS_DIR", rt::call_method(os_path(), "join", {cwd, logs_dir_name}));

  rt::Class(mod, "LoggingMixin", py::tuple())
      .doc("A mixin class to add logging.")
      .method("__init__", init, P("args").star().ann("List[Any]"), P("kwargs").starstar().ann("Dict[str, Any]"),
              rt::returns("None"))
      .property("logger", logger_property, rt::returns("logging.Logger"), rt::doc("property to expose logger"))
      .staticmethod("set_root_logging_level", set_root_logging_level, P("level").int_().ann("int"), rt::returns("None"),
                    rt::doc("set the root logger handler's logging level\n\n        Args:\n"
                            "            level ([type]): [description]\n        "))
      .staticmethod("set_logging_filename", set_logging_filename, P("filename").str().ann("str"), rt::returns("None"),
                    rt::doc("Set the file logger handler's logging filename.\n\n        Args:\n"
                            "            filename ([type]): [description]\n        "))
      .build();
}
