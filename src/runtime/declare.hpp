// Declaring what a module holds: its functions, classes and module start-up.
//
//   TAVRIN_MODULE(name, mod)   the module's start-up: registers it in
//                              sys.modules before any class exists, then runs
//                              the declaration table that follows
//   rt::global("x")            call-time look-up of a global of this module
//   rt::Module                 the module's namespace: imports, def, set
//   rt::P                      one parameter: name, exact-type test, default,
//                              kind, annotation
//   rt::returns / rt::doc      the result annotation and the docstring
//   rt::function               a Python-visible function object
//   rt::Class                  a real Python class, made by calling its bases'
//                              metaclass with an ordered namespace
//   rt::text_enum              a str Enum whose values are its member names in
//                              lower case
//
// A body is a plain C++ function whose parameters are the declared ones, in
// order, each a py::handle (a method receives self, a class method cls,
// first); it returns a py::object or void (None):
//
//   py::object run_cell(py::handle shell, py::handle cell_code);
//   mod.def("_run_cell", run_cell, P("ipython_shell"), P("cell_code").str(),
//           rt::returns("Tuple[...]"), rt::doc("Run the code ..."));
//
// The declaration is the one place the parameters are named: binding refuses
// at compile time a body whose parameter count differs from it. A body that
// takes `rt::Args&` instead receives the bound list as a whole (closures that
// forward what they were given).
//
// A closure never captures a Python object in its C++ lambda: the garbage
// collector cannot see into a lambda, so a reference cycle through it would
// never be collected. It binds the objects instead, as a partial binds its
// arguments: rt::bind(a, b) among the parts keeps them in the function
// object, where the collector visits and clears them, and hands them to the
// body ahead of the declared parameters:
//
//   rt::function(m, "handle_error", [](py::handle node, py::handle exc) {...},
//                rt::bind(node), P("exc"));
#pragma once

#include <array>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "objects.hpp"

namespace rt TAVRIN_RT_EXPORT {
namespace py = pybind11;

// One parameter of a function, in declaration order.
struct P {
  enum Kind { Normal, VarArgs, VarKw, KwOnly };

  explicit P(const char* name) : name(name) {}
  P& str() {
    type = Type::Str;
    return *this;
  }
  P& bytes() {
    type = Type::Bytes;
    return *this;
  }
  P& int_() {
    type = Type::Int;
    return *this;
  }
  P& list() {
    type = Type::List;
    return *this;
  }
  P& dict() {
    type = Type::Dict;
    return *this;
  }
  P& or_none() {
    none_ok = true;
    return *this;
  }
  // A default value; a None default also lets None through the type test.
  P& def(py::object value) {
    if (value.is_none()) none_ok = true;
    dflt = std::move(value);
    return *this;
  }
  P& none() { return def(py::none()); }
  P& star() {
    kind = VarArgs;
    return *this;
  }
  P& starstar() {
    kind = VarKw;
    return *this;
  }
  P& kwonly() {
    kind = KwOnly;
    return *this;
  }
  P& ann(const char* text) {
    annotation = text;
    return *this;
  }

  std::string name;
  Type type = Type::Any;
  bool none_ok = false;
  py::object dflt;  // empty: required
  Kind kind = Normal;
  const char* annotation = nullptr;
};

// Python objects bound into a function object when it is made, handed to its
// body before the declared parameters.
template <size_t N>
struct Bind {
  std::array<py::object, N> objects;
};
template <class... O>
Bind<sizeof...(O)> bind(const O&... objects) {
  return {{py::reinterpret_borrow<py::object>(py::handle(objects))...}};
}

// The other parts of a declaration.
struct Returns {
  const char* text;
};
struct Doc {
  const char* text;
};
struct Qualname {
  const char* text;
};
inline Returns returns(const char* text) { return {text}; }
inline Doc doc(const char* text) { return {text}; }
inline Qualname qualname(const char* text) { return {text}; }

// A function as the function object keeps it.
struct Fn {
  std::string name;
  std::vector<P> params = {};
  const char* ret = nullptr;  // the "return" annotation text
  const char* doc = nullptr;
  std::string qualname = {};  // defaults to name (or Class.name in a class)
  size_t nbound = 0;          // objects bound by rt::bind, ahead of params
};

// The bound arguments, one slot per declared parameter.
class Args {
 public:
  static constexpr size_t kMax = 16;
  static constexpr size_t kMaxBound = 8;
  py::handle operator[](size_t i) const { return slots_[i]; }
  py::handle self() const { return slots_[0]; }
  size_t size() const { return n_; }
  // The objects bound to the function object, in rt::bind's order.
  py::handle bound(size_t i) const { return bound_[i]; }
  // The body's i-th parameter: the bound objects first, then the slots.
  py::handle arg(size_t i) const { return i < nbound_ ? bound_[i] : slots_[i - nbound_]; }

 private:
  friend struct Binder;
  std::array<py::object, kMax> slots_{};
  size_t n_ = 0;
  std::array<py::handle, kMaxBound> bound_{};  // held by the function object during the call
  size_t nbound_ = 0;
};

using Body = std::function<py::object(Args&)>;

namespace detail {

template <class T>
inline constexpr bool is_param = std::is_same_v<std::decay_t<T>, P>;
template <class T>
struct bind_size : std::integral_constant<size_t, 0> {};
template <size_t N>
struct bind_size<Bind<N>> : std::integral_constant<size_t, N> {};
template <class T>
inline constexpr bool is_bind = bind_size<std::decay_t<T>>::value > 0 || std::is_same_v<std::decay_t<T>, Bind<0>>;
template <class T>
inline constexpr bool is_part = is_param<T> || is_bind<T> || std::is_same_v<std::decay_t<T>, Returns> ||
                                std::is_same_v<std::decay_t<T>, Doc> || std::is_same_v<std::decay_t<T>, Qualname>;
template <class... E>
inline constexpr size_t count_params = (size_t(is_param<E>) + ... + 0);
template <class... E>
inline constexpr size_t count_bound = (bind_size<std::decay_t<E>>::value + ... + 0);

// The parameter list and result of a plain function or a lambda.
template <class F>
struct callable : callable<decltype(&F::operator())> {};
template <class R, class... A>
struct callable<R (*)(A...)> {
  using result = R;
  static constexpr size_t arity = sizeof...(A);
  static constexpr bool takes_handles = (std::is_same_v<A, py::handle> && ...);
};
template <class R, class... A>
struct callable<R(A...)> : callable<R (*)(A...)> {};
template <class C, class R, class... A>
struct callable<R (C::*)(A...) const> : callable<R (*)(A...)> {};
template <class C, class R, class... A>
struct callable<R (C::*)(A...)> : callable<R (*)(A...)> {};

template <class F, size_t... I>
py::object invoke(F& f, Args& a, std::index_sequence<I...>) {
  if constexpr (std::is_void_v<typename callable<F>::result>) {
    f(a.arg(I)...);
    return py::none();
  } else {
    return f(a.arg(I)...);
  }
}

// The body of a function with its bound objects, `implicit` leading
// parameters (self, cls) and the declared ones.
template <size_t implicit, class F, class... E>
Body body(F&& f) {
  using Fd = std::decay_t<F>;
  if constexpr (std::is_invocable_v<Fd&, Args&>) {
    return Body(std::forward<F>(f));
  } else {
    using C = callable<Fd>;
    static_assert(C::takes_handles, "a body's parameters are py::handle");
    static_assert(C::arity == count_bound<E...> + implicit + count_params<E...>,
                  "the body's parameters and its declaration differ in number");
    static_assert(count_bound<E...> <= Args::kMaxBound, "too many bound objects");
    return [f = Fd(std::forward<F>(f))](Args& a) mutable { return invoke(f, a, std::make_index_sequence<C::arity>{}); };
  }
}

inline void add(Fn& fn, const P& p) { fn.params.push_back(p); }
inline void add(Fn& fn, Returns r) { fn.ret = r.text; }
inline void add(Fn& fn, Doc d) { fn.doc = d.text; }
inline void add(Fn& fn, Qualname q) { fn.qualname = q.text; }
template <size_t N>
void add(Fn& fn, const Bind<N>&) {
  fn.nbound += N;
}

// The bound objects among the parts, as one tuple in their order.
template <class T>
void collect(py::list& out, const T& part) {
  if constexpr (is_bind<T>)
    for (const py::object& o : part.objects) out.append(o);
}
template <class... E>
py::tuple bound_tuple(const E&... parts) {
  py::list out;
  (collect(out, parts), ...);
  return py::tuple(out);
}

template <class... E>
Fn declare(const char* name, std::initializer_list<const char*> implicit, E&&... parts) {
  static_assert((is_part<E> && ...), "a declaration holds parameters, bind(), returns(), doc() and qualname()");
  Fn fn{name};
  for (const char* p : implicit) fn.params.emplace_back(p);
  (add(fn, parts), ...);
  return fn;
}

}  // namespace detail

class Module;

// A function object of this runtime from a declaration made by hand; `bound`
// holds fn.nbound objects for the body (rt::bind).
py::object function(const Module& m, Fn fn, Body body, py::tuple bound = py::tuple());

// A function object (module function, closure): the body and its declaration.
template <class F, class... E>
py::object function(const Module& m, const char* name, F&& f, E&&... parts) {
  return function(m, detail::declare(name, {}, parts...), detail::body<0, F, E...>(std::forward<F>(f)),
                  detail::bound_tuple(parts...));
}

// ---- module -------------------------------------------------------------
class Module {
 public:
  // Registers the module in sys.modules (so classes made during start-up
  // resolve annotation texts and pickle by reference) and makes it the module
  // rt::global() reads.
  // Defined in each module, not in the shared library: see this_module().
  TAVRIN_RT_LOCAL static Module& start(py::handle m);

  const std::string& name() const { return name_; }
  py::dict ns() const { return ns_; }
  // Call-time look-up of a module global, then of a builtin.
  py::object global(const char* name) const;
  void set(const char* name, py::handle value) const;

  // import X [as Y]
  py::object import(const char* module, const char* as = nullptr) const;
  // from X import a, b, ...  (level > 0: relative to this module's package)
  void import_from(const char* module, std::initializer_list<const char*> names, int level = 0) const;
  // from X import a, b, ... taken from the first module that has them all
  // (typing, then typing_extensions, say).
  void import_from_first(std::initializer_list<const char*> modules, std::initializer_list<const char*> names) const;

  // A module-level function, bound as a global of this module.
  template <class F, class... E>
  py::object def(const char* name, F&& f, E&&... parts) const {
    py::object fn = function(*this, name, std::forward<F>(f), std::forward<E>(parts)...);
    set(name, fn);
    return fn;
  }

 private:
  explicit Module(py::handle m);
  std::string name_;
  py::dict ns_;
};

// The module of this extension: each extension module links its own copy of
// this part of the runtime (runtime/module.cpp), so each has its own.
TAVRIN_RT_LOCAL const Module& this_module();
// A global of this module, looked up when called (tests replace globals).
inline py::object global(const char* name) { return this_module().global(name); }

// ---- classes ------------------------------------------------------------
class Class {
 public:
  Class(const Module& m, const char* name, py::tuple bases, std::string qualname = {});

  Class& doc(const char* text);
  Class& annotate(const char* name, const char* text);
  Class& attr(const char* name, py::object value);

  // Functions placed in the namespace, their qualname Class.name; a method's
  // body receives self first, a class method's cls.
  template <class F, class... E>
  Class& method(const char* name, F&& f, E&&... parts) {
    return place(detail::declare(name, {"self"}, parts...), detail::body<1, F, E...>(std::forward<F>(f)), Kind::Method,
                 detail::bound_tuple(parts...));
  }
  template <class F, class... E>
  Class& classmethod(const char* name, F&& f, E&&... parts) {
    return place(detail::declare(name, {"cls"}, parts...), detail::body<1, F, E...>(std::forward<F>(f)),
                 Kind::ClassMethod, detail::bound_tuple(parts...));
  }
  template <class F, class... E>
  Class& staticmethod(const char* name, F&& f, E&&... parts) {
    return place(detail::declare(name, {}, parts...), detail::body<0, F, E...>(std::forward<F>(f)), Kind::StaticMethod,
                 detail::bound_tuple(parts...));
  }
  // A method made elsewhere (a function object shared with other code).
  Class& method(const char* name, py::object function);

  // A read-only property: the getter takes self.
  template <class G, class... E>
    requires(detail::is_part<E> && ...)
  Class& property(const char* name, G&& get, E&&... parts) {
    static_assert(detail::count_params<E...> == 0, "a getter takes self only");
    static_assert(detail::count_bound<E...> == 0, "a property binds no objects");
    Fn getter = detail::declare(name, {"self"}, parts...);
    return add_property(std::move(getter), detail::body<1, G>(std::forward<G>(get)), nullptr, nullptr);
  }
  // A property with a setter (self, value); a P among the parts declares the
  // setter's value parameter (its name and type test).
  template <class G, class S, class... E>
    requires(!detail::is_part<S> && (detail::is_part<E> && ...))
  Class& property(const char* name, G&& get, S&& set, E&&... parts) {
    static_assert(detail::count_params<E...> <= 1, "a setter takes self and one value");
    static_assert(detail::count_bound<E...> == 0, "a property binds no objects");
    Fn getter = detail::declare(name, {"self"}, parts...);
    Fn setter{name, {P("self")}, "None"};
    if (getter.params.size() > 1) {
      setter.params.push_back(getter.params[1]);
      getter.params.erase(getter.params.begin() + 1, getter.params.end());
    } else {
      setter.params.emplace_back("value");
    }
    Body set_body = detail::body<2, S>(std::forward<S>(set));
    Fn* setter_ptr = &setter;
    return add_property(std::move(getter), detail::body<1, G>(std::forward<G>(get)), setter_ptr, &set_body);
  }

  // Calls the metaclass (through its __prepare__) and binds the class as a
  // global of the module.
  py::object build(py::dict kwds = py::dict());

  const std::string& qualname() const { return qualname_; }

 private:
  enum class Kind { Method, ClassMethod, StaticMethod };
  Class& place(Fn fn, Body body, Kind kind, py::tuple bound);
  Class& add_property(Fn getter, Body get, Fn* setter, Body* set);
  py::object fn(Fn fn, Body body, py::tuple bound = py::tuple());

  const Module& m_;
  std::string name_, qualname_;
  py::tuple bases_;
  py::object doc_ = py::none();
  std::vector<std::pair<std::string, std::string>> annotations_;
  std::vector<std::pair<std::string, py::object>> entries_;
};

// class Name(str, Enum) whose members' values are their names in lower case.
py::object text_enum(const Module& m, const char* name, const char* doc, std::initializer_list<const char*> members);

}  // namespace rt TAVRIN_RT_EXPORT

namespace rt TAVRIN_RT_EXPORT {
namespace detail {
// The interpreter's multi-phase initialisation of a module (PyInit_ answers
// the definition, `exec` runs the start-up). As with pybind11's modules, an
// extension starts up once per process: importing it again (after it left
// sys.modules) answers the module object made the first time. Errors of the
// start-up become ImportError("initialization failed") with the error as
// cause.
PyObject* module_init(PyModuleDef& def, const char* name, PyModuleDef_Slot* slots);
PyObject* module_create(PyObject* spec, PyModuleDef* def);
int module_exec(PyObject* module, void (*start)(py::handle));
}  // namespace detail
}  // namespace rt TAVRIN_RT_EXPORT

// The module's start-up: TAVRIN_MODULE(run_routines, mod) { mod.import(...); }
#define TAVRIN_MODULE(name, mod)                                                                                    \
  static void tavrin_module_##name(rt::Module& mod);                                                                \
  static int tavrin_exec_##name(PyObject* m) {                                                                      \
    return rt::detail::module_exec(m, [](pybind11::handle h) { tavrin_module_##name(rt::Module::start(h)); });      \
  }                                                                                                                 \
  PyMODINIT_FUNC PyInit_##name() {                                                                                  \
    static PyModuleDef def;                                                                                         \
    static PyModuleDef_Slot slots[] = {                                                                             \
        {Py_mod_create, (void*)rt::detail::module_create}, {Py_mod_exec, (void*)tavrin_exec_##name}, {0, nullptr}}; \
    return rt::detail::module_init(def, #name, slots);                                                              \
  }                                                                                                                 \
  static void tavrin_module_##name(rt::Module& mod)
