// The small runtime every tavrin_core extension module is written against.
//
//   rt::Module   module start-up (registered in sys.modules before any class
//                exists), the module's globals and call-time look-ups: g("x")
//   rt::P        one parameter: name, exact-type test, default, kind, annotation
//   rt::Fn       a function's name, docstring, parameters and result annotation
//   rt::Args     the bound arguments a body receives
//   rt::function a Python-visible function object: binds as a method, pickles
//                by its dotted name, carries __doc__/__annotations__, and binds
//                arguments with the same TypeError texts everywhere
//   rt::Class    a real Python class made by calling its bases' metaclass with
//                an ordered namespace (pydantic models, Enums, Threads, ...)
//   rt::expect   the check of a declared result / typed value
//
// Errors: a body raises by setting a Python error and throwing
// py::error_already_set (rt::raise does both); nothing else of pybind11's own
// conversion machinery is meant to reach a caller.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace rt {
namespace py = pybind11;

// The exact-type families the argument and result checks know.
enum class Type { Any, Str, Bytes, Int, List, Dict };

// One parameter of a function, in declaration order.
struct P {
  enum Kind { Normal, VarArgs, VarKw, KwOnly };

  explicit P(const char* name) : name(name) {}
  P& str() { type = Type::Str; return *this; }
  P& bytes() { type = Type::Bytes; return *this; }
  P& int_() { type = Type::Int; return *this; }
  P& list() { type = Type::List; return *this; }
  P& dict() { type = Type::Dict; return *this; }
  P& or_none() { none_ok = true; return *this; }
  // A default value; a None default also lets None through the type test.
  P& def(py::object value) {
    if (value.is_none()) none_ok = true;
    dflt = std::move(value);
    return *this;
  }
  P& none() { return def(py::none()); }
  P& star() { kind = VarArgs; return *this; }
  P& starstar() { kind = VarKw; return *this; }
  P& kwonly() { kind = KwOnly; return *this; }
  P& ann(const char* text) { annotation = text; return *this; }

  std::string name;
  Type type = Type::Any;
  bool none_ok = false;
  py::object dflt;  // empty: required
  Kind kind = Normal;
  const char* annotation = nullptr;
};

struct Fn {
  const char* name;
  std::vector<P> params = {};
  const char* ret = nullptr;  // the "return" annotation text
  const char* doc = nullptr;
  std::string qualname = {};  // defaults to name (or Class.name in a class)
};

class Args {
 public:
  static constexpr size_t kMax = 16;
  py::handle operator[](size_t i) const { return slots_[i]; }
  // Look a parameter up by name (small lists: a linear scan).
  py::handle operator()(const char* name) const;
  py::handle self() const { return slots_[0]; }
  size_t size() const { return n_; }

 private:
  friend struct Binder;
  std::array<py::object, kMax> slots_{};
  size_t n_ = 0;
  const std::vector<P>* params_ = nullptr;
};

using Body = std::function<py::object(Args&)>;

// ---- errors -------------------------------------------------------------
// Set a Python error with PyErr_Format and throw it as error_already_set.
[[noreturn]] void raise(PyObject* exc_type, const char* fmt, ...);
[[noreturn]] void rethrow();  // a Python error is already set
const char* type_name(py::handle obj);  // tp_name, as the interpreter prints it

// "Expected %s, got %.200s": a declared result or typed intermediate value;
// None always passes. Returns the value for chaining.
py::object expect(py::object value, Type type);
// "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)".
void check_arg(py::handle value, Type type, bool none_ok, const char* name);
bool is_exact(py::handle value, Type type);

// ---- module ---------------------------------------------------------------
class Module {
 public:
  // Registers the module in sys.modules (so classes made during start-up
  // resolve annotation texts and pickle by reference).
  explicit Module(py::module_ m);

  const std::string& name() const { return name_; }
  py::dict ns() const { return ns_; }
  // Call-time look-up of a module global, then of a builtin.
  py::object g(const char* name) const;
  void set(const char* name, py::handle value) const;

  // import X [as Y]
  py::object import(const char* module, const char* as = nullptr) const;
  // from X import a, b, ...  (level > 0: relative to this module's package)
  void import_from(const char* module, std::initializer_list<const char*> names,
                   int level = 0) const;
  // A module-level function, bound as a global of this module.
  py::object def(Fn fn, Body body) const;

 private:
  std::string name_;
  py::dict ns_;
};

// A function object of this runtime (module functions, methods, closures).
py::object function(const Module& m, Fn fn, Body body);

// ---- classes --------------------------------------------------------------
class Class {
 public:
  Class(const Module& m, const char* name, py::tuple bases, std::string qualname = {});

  Class& doc(const char* text);
  Class& annotate(const char* name, const char* text);
  Class& attr(const char* name, py::object value);

  // Functions placed in the namespace; their qualname is Class.name.
  Class& method(Fn fn, Body body);
  Class& classmethod(Fn fn, Body body);
  Class& staticmethod(Fn fn, Body body);
  // A read-only property, or one with a setter.
  Class& property(Fn getter, Body get, const char* doc = nullptr);
  Class& property(Fn getter, Body get, Fn setter, Body set, const char* doc = nullptr);

  // Calls the metaclass (through its __prepare__) and binds the class as a
  // global of the module.
  py::object build(py::dict kwds = py::dict());

  const std::string& qualname() const { return qualname_; }

 private:
  py::object fn(Fn fn, Body body);

  const Module& m_;
  std::string name_, qualname_;
  py::tuple bases_;
  py::object doc_ = py::none();
  std::vector<std::pair<std::string, std::string>> annotations_;
  std::vector<std::pair<std::string, py::object>> entries_;
};

// super(cls, obj)
py::object super(py::handle cls, py::handle obj);

}  // namespace rt

// Text helpers the modules use a lot.
namespace rt {
inline py::str text(const std::string& s) { return py::str(s); }
bool truthy(py::handle obj);  // PyObject_IsTrue, raising on error
bool equal(py::handle a, py::handle b);  // a == b, raising on error
}  // namespace rt

namespace rt {
// f(*args, **kwargs) through vectorcall, keyword names given as C texts.
using Kw = std::pair<const char*, py::handle>;
// An interned str for a string literal, made once per literal (cached by the
// literal's address, so pass literals only). Borrowed: never decref it.
py::handle lit(const char* literal);
py::object call(py::handle f, std::initializer_list<py::handle> args, std::initializer_list<Kw> kwargs = {});
// obj.name(*args, **kwargs), the method looked up by its literal name.
py::object call_method(py::handle obj, const char* name, std::initializer_list<py::handle> args = {},
                       std::initializer_list<Kw> kwargs = {});
}  // namespace rt

// Small object helpers over the C API that raise through error_already_set.
// Attribute names are literals (interned once through rt::lit).
namespace rt {
py::object getattr(py::handle obj, const char* name);
py::object getattr_or_none(py::handle obj, const char* name);  // None when missing
void setattr(py::handle obj, const char* name, py::handle value);
bool hasattr(py::handle obj, const char* name);
bool contains(py::handle container, py::handle item);  // item in container
bool isinstance(py::handle obj, py::handle cls);
bool issubclass(py::handle derived, py::handle cls);
// a, b, c = value: exactly N items, with the interpreter's unpack messages.
template <size_t N>
std::array<py::object, N> unpack(py::handle value);
std::vector<py::object> unpack_n(py::handle value, size_t n);
template <size_t N>
std::array<py::object, N> unpack(py::handle value) {
  std::vector<py::object> items = unpack_n(value, N);
  std::array<py::object, N> out;
  for (size_t i = 0; i < N; ++i) out[i] = std::move(items[i]);
  return out;
}
}  // namespace rt
