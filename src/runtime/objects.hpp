// Operations on Python objects, over the C API, for the bodies of the modules.
//
//   raise / rethrow          set a Python error and throw it as
//                            py::error_already_set; nothing else is thrown
//   exception_of             the exception object of a caught error
//   expect / check_arg       the exact-type checks of results and arguments,
//                            with the texts every module shares
//   lit / str / list         an interned str for a literal; str(x), list(x)
//   import                   a module by its dotted name
//   call / call_method       f(*args, **kwargs) through vectorcall
//   getattr / setattr / ...  attribute access by literal name
//   truthy / eq / ne / ...   the interpreter's operators
//   item / get / copy        subscription, dict (or mapping) look-up and copy
//   unpack                   a, b, c = value
//   super                    super(cls, obj)
//   with / finally           a with statement, a try/finally, around a C++ body
//   Handling                 the exception sys.exc_info() reports, for a scope
//
// Everything here raises by throwing py::error_already_set with the Python
// error set; a body lets it through and the function object restores it.
#pragma once

// pybind11's object wrappers only (and make_tuple, the GIL guards): its
// binding machinery (pybind11.h) is not used here, and including it costs
// every module seconds of compile time and a copy of that machinery.
#include <pybind11/cast.h>
#include <pybind11/gil.h>
#include <pybind11/pytypes.h>

#include <array>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// The runtime is one shared library every module loads: its functions are
// exported from it and referenced, not copied, by the modules (built with
// hidden visibility). The few parts each module keeps for itself are marked
// TAVRIN_RT_LOCAL (ELF and Mach-O visibility: GCC and Clang).
#define TAVRIN_RT_EXPORT __attribute__((visibility("default")))
#define TAVRIN_RT_LOCAL __attribute__((visibility("hidden")))

namespace rt TAVRIN_RT_EXPORT {
namespace py = pybind11;

// ---- errors -------------------------------------------------------------
// Set a Python error with PyErr_Format and throw it as error_already_set.
[[noreturn]] void raise(PyObject* exc_type, const char* fmt, ...);
[[noreturn]] void rethrow();            // a Python error is already set
const char* type_name(py::handle obj);  // tp_name, as the interpreter prints it
// The object the C API returned, or the error it set, thrown.
inline py::object steal(PyObject* result) {
  if (!result) rethrow();
  return py::reinterpret_steal<py::object>(result);
}

// ---- exact-type checks --------------------------------------------------
// The exact-type families the argument and result checks know.
enum class Type { Any, Str, Bytes, Int, List, Dict };

bool is_exact(py::handle value, Type type);
// "Expected %s, got %.200s": a declared result or typed intermediate value;
// None always passes. Returns the value for chaining.
py::object expect(py::object value, Type type);
// The same check where None does not pass either: before a macro of the C API
// reads the object (PyList_GET_SIZE and the like), whatever produced it.
py::object require(py::object value, Type type);
// The same check against a class: an instance of `cls` (subclasses too) or
// None; `name` is the class as the message names it.
py::object expect(py::object value, py::handle cls, const char* name);
// "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)".
void check_arg(py::handle value, Type type, bool none_ok, const char* name);

// Inside a catch block: the C++ exception being handled, rethrown as a Python
// error (error_already_set unchanged; pybind11's own as their Python types;
// any other exception as SystemError), so that only Python errors travel
// through code that cleans up on error_already_set.
[[noreturn]] void as_python_error();

// The exception object of a caught error, carrying the traceback it was
// raised with when it has none of its own (or None): what an `except ... as
// exc` clause would hold.
py::object exception_of(py::error_already_set& error);

// ---- texts and calls ----------------------------------------------------
// An interned str for a string literal, made once per literal (cached by the
// literal's address, so pass literals only). Borrowed: never decref it.
py::handle lit(const char* literal);
inline py::str text(const std::string& s) { return py::str(s); }
py::object str(py::handle obj);   // str(obj)
py::object list(py::handle obj);  // list(iterable): a snapshot later changes do not reach
// A str that UTF-8 can carry: each lone surrogate (U+D800..U+DFFF, what a
// file name decoded with surrogateescape holds) replaced by U+FFFD, as a
// front end shows the byte it cannot decode. `text` itself when it has none.
py::object utf8_safe(py::handle text);

// import name: the module, bound to no name (sys.modules answers it at once
// after the first time).
py::object import(const char* name);

// f(*args, **kwargs) through vectorcall, keyword names given as literals.
using Kw = std::pair<const char*, py::handle>;
py::object call(py::handle f, std::initializer_list<py::handle> args = {}, std::initializer_list<Kw> kwargs = {});
// obj.name(*args, **kwargs), the method looked up by its literal name.
py::object call_method(py::handle obj, const char* name, std::initializer_list<py::handle> args = {},
                       std::initializer_list<Kw> kwargs = {});
// f(*args, **kwargs) with a tuple and a mapping made at run time (either may
// be an empty handle).
py::object apply(py::handle f, py::handle args, py::handle kwargs = py::handle());

// ---- attributes ---------------------------------------------------------
py::object getattr(py::handle obj, const char* name);
// getattr(obj, name, fallback)
py::object getattr(py::handle obj, const char* name, py::handle fallback);
void setattr(py::handle obj, const char* name, py::handle value);
bool hasattr(py::handle obj, const char* name);

// ---- the interpreter's operators ----------------------------------------
bool truthy(py::handle obj);  // bool(obj)
// a <op> b as the interpreter evaluates it (no identity shortcut), and its
// truth: eq(a, b) is bool(a == b).
py::object compare(py::handle a, py::handle b, int op);
bool eq(py::handle a, py::handle b);
bool ne(py::handle a, py::handle b);
// bool(a <op> b), op one of Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE.
bool holds(py::handle a, int op, py::handle b);
// a is b or a == b: the test `in` and dict look-ups apply.
bool same_or_equal(py::handle a, py::handle b);
bool contains(py::handle container, py::handle item);  // item in container
bool isinstance(py::handle obj, py::handle cls);
bool issubclass(py::handle derived, py::handle cls);
py::object add(py::handle a, py::handle b);  // a + b

// ---- items and mappings -------------------------------------------------
py::object item(py::handle obj, py::handle key);                  // obj[key]
void set_item(py::handle obj, py::handle key, py::handle value);  // obj[key] = value
// mapping.get(key, fallback); a plain dict is read directly.
py::object get(py::handle mapping, py::handle key, py::handle fallback = py::none());
// obj.copy(); a plain dict is copied directly.
py::object copy(py::handle obj);

// ---- unpacking ----------------------------------------------------------
// a, b, c = value: exactly N items, else ValueError "need more than %zd
// value%.1s to unpack" or "too many values to unpack (expected %zd)" (the
// first is not the interpreter's own text, which says "not enough values").
std::vector<py::object> unpack_n(py::handle value, size_t n);
template <size_t N>
std::array<py::object, N> unpack(py::handle value) {
  std::vector<py::object> items = unpack_n(value, N);
  std::array<py::object, N> out;
  for (size_t i = 0; i < N; ++i) out[i] = std::move(items[i]);
  return out;
}

// super(cls, obj)
py::object super(py::handle cls, py::handle obj);

namespace detail {
// An error raised while `earlier` was on its way carries it as its context,
// as the interpreter chains them (unless it is that very error).
void chain(py::error_already_set& later, py::error_already_set& earlier);
}  // namespace detail

// `with manager as value: body(value)`, by the statement's rules: __exit__ is
// looked up before __enter__ runs and is called however the block ends; an
// exception it suppresses makes the answer None; an error it raises itself
// carries the block's error as its context. The body answers a py::object
// (an empty one reads as None) or nothing.
//
// A C++ exception of another kind from the body ends the block as the Python
// error it stands for (as_python_error), so __exit__ runs for it too.
template <class F>
py::object with(py::handle manager, F&& body) {
  py::object exit = rt::getattr(manager, "__exit__");
  py::object value = rt::call_method(manager, "__enter__");
  py::object result;
  try {
    try {
      if constexpr (std::is_void_v<decltype(body(value))>)
        body(value);
      else
        result = body(value);
    } catch (py::error_already_set&) {
      throw;
    } catch (std::exception&) {
      as_python_error();
    }
  } catch (py::error_already_set& e) {
    bool suppress;
    try {
      // An error raised from C++ may have no traceback yet: None, not NULL.
      suppress = rt::truthy(rt::call(exit, {e.type(), e.value(), e.trace() ? e.trace() : py::none()}));
    } catch (py::error_already_set& cleanup) {
      detail::chain(cleanup, e);
      throw;
    }
    if (!suppress) throw;
    return py::none();
  }
  rt::call(exit, {py::none(), py::none(), py::none()});
  return result ? result : py::none();
}

// `try: body() finally: cleanup()`, by the statement's rules: the cleanup
// runs however the body ends (a C++ exception of another kind too), and the
// answer is the body's; an error the cleanup raises goes on in place of the
// body's, carrying it as its context. This is undo-on-exit said once where
// the undo may raise: a scope guard's destructor could not let that error
// through while another exception unwinds.
template <class F, class G>
auto finally(F&& body, G&& cleanup) -> decltype(body()) {
  using R = decltype(body());
  std::conditional_t<std::is_void_v<R>, bool, R> result{};
  try {
    if constexpr (std::is_void_v<R>)
      body();
    else
      result = body();
  } catch (py::error_already_set& e) {
    try {
      cleanup();
    } catch (py::error_already_set& later) {
      detail::chain(later, e);
      throw;
    }
    throw;
  } catch (...) {
    cleanup();
    throw;
  }
  cleanup();
  if constexpr (!std::is_void_v<R>) return result;
}

// While it lives, `exc` (none for an empty handle) is the exception the
// calling thread is handling, as sys.exc_info() reports it; the previous one
// is back afterwards.
class Handling {
 public:
  explicit Handling(py::handle exc) : saved_(PyErr_GetHandledException()) { PyErr_SetHandledException(exc.ptr()); }
  ~Handling() {
    PyErr_SetHandledException(saved_);
    Py_XDECREF(saved_);
  }
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;

 private:
  PyObject* saved_;
};

}  // namespace rt TAVRIN_RT_EXPORT
