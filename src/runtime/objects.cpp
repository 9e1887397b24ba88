/*
 * Runtime helpers over the CPython C API, in which every failure becomes a Python error that is
 * set and then thrown as py::error_already_set, so callers never test return codes. Raw results
 * from the API go through steal(), which turns NULL into that throw. Names of attributes, methods
 * and keywords become interned strs through lit() and are cached for the life of the process.
 * Calls are packed into a stack array for vectorcall. Exact dicts take direct C API paths, and
 * other mappings go through their Python methods.
 */
#include "objects.hpp"

#include <cstdarg>
#include <unordered_map>

namespace rt {

// ---- errors -------------------------------------------------------------

void raise(PyObject* exc_type, const char* fmt, ...) {
  va_list va;
  // PyErr_FormatV sets the error; the error_already_set built next fetches it, so the two steps
  // must stay in this order.
  va_start(va, fmt);
  PyErr_FormatV(exc_type, fmt, va);
  va_end(va);
  throw py::error_already_set();
}

void rethrow() { throw py::error_already_set(); }

const char* type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

bool is_exact(py::handle v, Type type) {
  PyObject* o = v.ptr();
  switch (type) {
    case Type::Any:
      return true;
    case Type::Str:
      return PyUnicode_CheckExact(o);
    case Type::Bytes:
      return PyBytes_CheckExact(o);
    case Type::Int:
      return PyLong_CheckExact(o);
    case Type::List:
      return PyList_CheckExact(o);
    case Type::Dict:
      return PyDict_CheckExact(o);
  }
  // Reached only for a value outside the enum's named cases.
  return false;
}

static const char* arg_type_name(Type type) {
  switch (type) {
    case Type::Str:
      return "str";
    case Type::Bytes:
      return "bytes";
    case Type::Int:
      return "int";
    case Type::List:
      return "list";
    case Type::Dict:
      return "dict";
    default:
      return "object";
  }
}

// Results name str "unicode", while check_arg names it "str".
static const char* result_type_name(Type type) { return type == Type::Str ? "unicode" : arg_type_name(type); }

py::object expect(py::object value, Type type) {
  // A None result always passes, unlike require below.
  if (value.is_none() || is_exact(value, type)) return value;
  raise(PyExc_TypeError, "Expected %s, got %.200s", result_type_name(type), type_name(value));
}

py::object require(py::object value, Type type) {
  if (is_exact(value, type)) return value;
  raise(PyExc_TypeError, "Expected %s, got %.200s", result_type_name(type), type_name(value));
}

void as_python_error() {
  try {
    // A bare throw rethrows the exception being handled, so this must run inside a catch block or
    // the process terminates.
    throw;
  } catch (py::error_already_set&) {
    throw;
  } catch (py::builtin_exception& e) {
    // set_error sets pybind11's own exception types as their Python types, and the throw below
    // then carries them.
    e.set_error();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
  throw py::error_already_set();
}

py::object exception_of(py::error_already_set& error) {
  py::object value = error.value();
  if (error.trace()) {
    // The traceback of the error is attached only when the exception object holds none, so one it
    // already carries is kept.
    PyObject* tb = PyException_GetTraceback(value.ptr());  // new reference, or NULL
    if (!tb || tb == Py_None) PyException_SetTraceback(value.ptr(), error.trace().ptr());
    Py_XDECREF(tb);
  }
  return value;
}

void detail::chain(py::error_already_set& later, py::error_already_set& earlier) {
  // PyException_SetContext steals a reference, hence inc_ref; skipping the same object avoids a
  // context that points to itself.
  if (!later.value().is(earlier.value())) PyException_SetContext(later.value().ptr(), earlier.value().inc_ref().ptr());
}

py::object expect(py::object value, py::handle cls, const char* name) {
  if (value.is_none() || rt::isinstance(value, cls)) return value;
  raise(PyExc_TypeError, "Expected %s, got %.200s", name, type_name(value));
}

void check_arg(py::handle value, Type type, bool none_ok, const char* name) {
  // Any accepts every value, None included, before none_ok is even read.
  if (type == Type::Any || is_exact(value, type)) return;
  if (none_ok && value.is_none()) return;
  raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
        arg_type_name(type), type_name(value));
}

// ---- texts and calls ------------------------------------------------------

py::handle lit(const char* literal) {
  // Keyed by the literal's address, not its text, and never freed: each entry keeps its interned
  // str alive, which is why lit hands out a borrowed handle.
  static std::unordered_map<const char*, PyObject*> cache;
  auto it = cache.find(literal);
  if (it != cache.end()) return it->second;
  PyObject* s = PyUnicode_InternFromString(literal);
  if (!s) rethrow();
  cache.emplace(literal, s);
  return s;
}

namespace {

// Calls f, or the method `name` of self, through vectorcall: stack[1:] holds
// self (for a method) and the arguments, keyword values last.
py::object vectorcall(py::handle f, const char* method, py::handle self, std::initializer_list<py::handle> args,
                      std::initializer_list<Kw> kwargs) {
  // The limit counts self, positional and keyword values together. A method with two arguments and
  // one keyword uses 4 of the 16 slots.
  constexpr size_t kMaxArgs = 16;
  size_t npos = args.size() + (method ? 1 : 0);
  if (npos + kwargs.size() > kMaxArgs) raise(PyExc_SystemError, "rt::call: too many arguments");
  // Slot 0 stays free: with PY_VECTORCALL_ARGUMENTS_OFFSET the callee may overwrite stack[0] to
  // prepend a bound self without copying.
  PyObject* stack[kMaxArgs + 1];
  size_t i = 1;
  if (method) stack[i++] = self.ptr();
  for (py::handle a : args) stack[i++] = a.ptr();
  // Owned here, so a failure on the way (a name that cannot be made) frees it.
  py::object kwnames;
  if (kwargs.size()) {
    kwnames = steal(PyTuple_New((Py_ssize_t)kwargs.size()));
    Py_ssize_t k = 0;
    for (const Kw& kw : kwargs) {
      PyTuple_SET_ITEM(kwnames.ptr(), k++, Py_NewRef(lit(kw.first).ptr()));
      stack[i++] = kw.second.ptr();
    }
  }
  // For a method npos includes self, because PyObject_VectorcallMethod takes its receiver as the
  // first argument. Keyword values sit after the positionals and are counted only by kwnames.
  size_t nargsf = npos | PY_VECTORCALL_ARGUMENTS_OFFSET;
  PyObject* names = kwnames ? kwnames.ptr() : nullptr;
  return steal(method ? PyObject_VectorcallMethod(lit(method).ptr(), stack + 1, nargsf, names)
                      : PyObject_Vectorcall(f.ptr(), stack + 1, nargsf, names));
}

}  // namespace

py::object call(py::handle f, std::initializer_list<py::handle> args, std::initializer_list<Kw> kwargs) {
  return vectorcall(f, nullptr, py::handle(), args, kwargs);
}

py::object str(py::handle obj) { return steal(PyObject_Str(obj.ptr())); }

py::object list(py::handle obj) { return steal(PySequence_List(obj.ptr())); }

py::object utf8_safe(py::handle text) {
  PyObject* s = text.ptr();
  // Texts below U+D800 (ASCII, Latin-1, most of the BMP) have none to look for.
  if (!PyUnicode_Check(s) || PyUnicode_MAX_CHAR_VALUE(s) < 0xD800) return py::reinterpret_borrow<py::object>(text);
  int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  auto lone = [](Py_UCS4 c) { return c >= 0xD800 && c <= 0xDFFF; };
  Py_ssize_t first = 0;
  while (first < n && !lone(PyUnicode_READ(kind, data, first))) ++first;
  // No lone surrogate found: the input is returned as it is, with no copy.
  if (first == n) return py::reinterpret_borrow<py::object>(text);
  py::object out = steal(PyUnicode_New(n, PyUnicode_MAX_CHAR_VALUE(s)));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    PyUnicode_WRITE(PyUnicode_KIND(out.ptr()), PyUnicode_DATA(out.ptr()), i, lone(c) ? 0xFFFD : c);
  }
  return out;
}

py::object import(const char* name) { return steal(PyImport_ImportModule(name)); }

py::object apply(py::handle f, py::handle args, py::handle kwargs) {
  // An empty args handle means no positional arguments.
  py::object positional = args ? py::reinterpret_borrow<py::object>(args) : steal(PyTuple_New(0));
  // A list or other iterable is turned into a tuple, as f(*args) would do.
  if (!PyTuple_Check(positional.ptr())) positional = steal(PySequence_Tuple(positional.ptr()));
  py::object keywords;
  if (kwargs && !PyDict_Check(kwargs.ptr())) {
    // A mapping that is not a dict is copied into a new dict, because PyObject_Call takes only a
    // dict.
    keywords = steal(PyDict_New());
    if (PyDict_Update(keywords.ptr(), kwargs.ptr()) < 0) rethrow();
  } else if (kwargs) {
    keywords = py::reinterpret_borrow<py::object>(kwargs);
  }
  // With no keyword mapping, NULL is passed rather than an empty dict.
  return steal(PyObject_Call(f.ptr(), positional.ptr(), keywords ? keywords.ptr() : nullptr));
}

py::object call_method(py::handle obj, const char* name, std::initializer_list<py::handle> args,
                       std::initializer_list<Kw> kwargs) {
  return vectorcall(py::handle(), name, obj, args, kwargs);
}

py::object getattr(py::handle obj, const char* name) {
  PyObject* v = PyObject_GetAttr(obj.ptr(), lit(name).ptr());
  if (!v) rethrow();
  return py::reinterpret_steal<py::object>(v);
}

py::object getattr(py::handle obj, const char* name, py::handle fallback) {
  PyObject* v = nullptr;
  // _PyObject_LookupAttr returns 1 when found, 0 when missing (the AttributeError cleared) and -1
  // on any other error, which is thrown.
  if (_PyObject_LookupAttr(obj.ptr(), lit(name).ptr(), &v) < 0) rethrow();
  return v ? py::reinterpret_steal<py::object>(v) : py::reinterpret_borrow<py::object>(fallback);
}

void setattr(py::handle obj, const char* name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), lit(name).ptr(), value.ptr()) < 0) rethrow();
}

bool hasattr(py::handle obj, const char* name) {
  PyObject* v = nullptr;
  int r = _PyObject_LookupAttr(obj.ptr(), lit(name).ptr(), &v);
  if (r < 0) rethrow();
  // The value found is only needed for the answer, so its reference is dropped.
  Py_XDECREF(v);
  return r == 1;
}

bool contains(py::handle container, py::handle item) {
  // PySequence_Contains is the `in` operator, so __contains__ runs or the container is iterated.
  int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) rethrow();
  return r == 1;
}

bool isinstance(py::handle obj, py::handle cls) {
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) rethrow();
  return r == 1;
}

bool issubclass(py::handle derived, py::handle cls) {
  int r = PyObject_IsSubclass(derived.ptr(), cls.ptr());
  if (r < 0) rethrow();
  return r == 1;
}

std::vector<py::object> unpack_n(py::handle value, size_t n) {
  PyObject* it_raw = PyObject_GetIter(value.ptr());
  if (!it_raw) rethrow();
  py::object it = py::reinterpret_steal<py::object>(it_raw);
  std::vector<py::object> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    PyObject* item = PyIter_Next(it.ptr());
    if (!item) {
      if (PyErr_Occurred()) rethrow();
      // The error text uses %.1s so that "" or "s" gives "need more than 1 value" but "need more
      // than 0 values".
      raise(PyExc_ValueError, "need more than %zd value%.1s to unpack", (Py_ssize_t)i, i == 1 ? "" : "s");
    }
    out.push_back(py::reinterpret_steal<py::object>(item));
  }
  // One more item is pulled to tell exactly n items from too many. Exhaustion here returns NULL,
  // with an error only if the iterator itself failed.
  PyObject* extra = PyIter_Next(it.ptr());
  if (extra) {
    Py_DECREF(extra);
    raise(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)n);
  }
  if (PyErr_Occurred()) rethrow();
  return out;
}

// ---- the interpreter's operators ------------------------------------------

bool truthy(py::handle obj) {
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) rethrow();
  return r == 1;
}

// The result is whatever the comparison returns, not always a bool; eq, ne and holds apply truthy
// to it.
py::object compare(py::handle a, py::handle b, int op) { return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }

bool eq(py::handle a, py::handle b) { return truthy(compare(a, b, Py_EQ)); }

bool ne(py::handle a, py::handle b) { return truthy(compare(a, b, Py_NE)); }

bool holds(py::handle a, int op, py::handle b) { return truthy(compare(a, b, op)); }

bool same_or_equal(py::handle a, py::handle b) {
  // PyObject_RichCompareBool counts a is b as equal before calling __eq__, which compare never
  // does.
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) rethrow();
  return r == 1;
}

py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }

// ---- items and mappings -----------------------------------------------------

py::object item(py::handle obj, py::handle key) { return steal(PyObject_GetItem(obj.ptr(), key.ptr())); }

void set_item(py::handle obj, py::handle key, py::handle value) {
  if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0) rethrow();
}

py::object get(py::handle mapping, py::handle key, py::handle fallback) {
  // A dict subclass or another mapping goes through its own get, so an override is honoured.
  if (!PyDict_CheckExact(mapping.ptr())) return call_method(mapping, "get", {key, fallback});
  PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
  // The dict lends this reference, so it is borrowed and not stolen.
  if (v) return py::reinterpret_borrow<py::object>(v);
  // NULL with no error set means the key is absent.
  if (PyErr_Occurred()) rethrow();
  return py::reinterpret_borrow<py::object>(fallback);
}

py::object copy(py::handle obj) {
  // An exact dict gets a shallow PyDict_Copy; anything else calls its own copy().
  if (PyDict_CheckExact(obj.ptr())) return steal(PyDict_Copy(obj.ptr()));
  return call_method(obj, "copy");
}

py::object super(py::handle cls, py::handle obj) {
  // This calls the super type itself with the two arguments, the same as super(cls, obj) in
  // Python.
  PyObject* r = PyObject_CallFunctionObjArgs((PyObject*)&PySuper_Type, cls.ptr(), obj.ptr(), nullptr);
  if (!r) rethrow();
  return py::reinterpret_steal<py::object>(r);
}

}  // namespace rt
