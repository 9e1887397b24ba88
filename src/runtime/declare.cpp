/*
 * Implements the runtime's Python function type and the module and class helpers declared in
 * declare.hpp. function() checks a declaration, derives its positional and required counts into a
 * Spec, and makes a GC-tracked FunctionObject. That object's vectorcall entry passes the bound
 * objects and call arguments to Binder, which fills the Args slots (positionals, *args, keywords,
 * defaults, type tests) before the body runs. The traverse and clear slots reach the fields and
 * parameter defaults so the collector can break cycles through them; after a clear, both names
 * read as empty text. module_init, module_create and module_exec start an extension once per
 * process, keyed by spec name in a process-wide dict, while Module wraps a module namespace and
 * Class gathers a namespace for types.new_class.
 */
#include "declare.hpp"

#include <pybind11/pybind11.h>
#include <structmember.h>

#include <array>
#include <cctype>
#include <cstring>
#include <memory>

namespace rt {

// ---- the function object ----------------------------------------------------

namespace {

// Shape of a declaration, derived once in function(): npos counts Normal parameters, nreq those
// before the first default, varargs and varkw hold the index of the * and ** parameter or -1, and
// names runs parallel to fn.params.
struct Spec {
  Fn fn;  // its parameters' defaults are objects the function object holds
  Body body;
  size_t npos = 0, nreq = 0;
  ssize_t varargs = -1, varkw = -1;
  std::vector<py::object> names;  // interned parameter names
};

// The object's layout; fn_members publishes the offsets of vectorcall, dict and weakrefs to the
// interpreter. spec is owned here and deleted in fn_dealloc.
struct FunctionObject {
  PyObject_HEAD vectorcallfunc vectorcall;
  Spec* spec;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* annotations;
  PyObject* dict;
  PyObject* bound;  // tuple of the objects bound for the body (rt::bind), or NULL
  PyObject* weakrefs;
};

}  // namespace

struct Binder {
  // Below nreq the message says "at least nreq", otherwise "at most npos", and "exactly" when no
  // parameter has a default and there is no *args. For example, def f(a, b=1) called with 3
  // positionals gives nreq 1 and npos 2, so it reports "at most 2 positional arguments (3 given)".
  [[noreturn]] static void arg_count(const Spec& s, Py_ssize_t found) {
    bool exact = s.nreq == s.npos && s.varargs < 0;
    Py_ssize_t expected;
    const char* more_or_less;
    if (found < (Py_ssize_t)s.nreq) {
      expected = (Py_ssize_t)s.nreq;
      more_or_less = "at least";
    } else {
      expected = (Py_ssize_t)s.npos;
      more_or_less = "at most";
    }
    if (exact) more_or_less = "exactly";
    raise(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", s.fn.name.c_str(),
          more_or_less, expected, expected == 1 ? "" : "s", found);
  }

  // The bound objects ahead of the arguments; `bound` is the function
  // object's tuple, kept alive by the caller for the call.
  static void bind_objects(const Spec& s, py::handle bound, Args& a) {
    // Handles are borrowed; function() has already checked that the tuple holds exactly nbound
    // items, at most kMaxBound.
    a.nbound_ = s.fn.nbound;
    for (size_t i = 0; i < s.fn.nbound; ++i) a.bound_[i] = PyTuple_GET_ITEM(bound.ptr(), (Py_ssize_t)i);
  }

  // Slot i belongs to parameter i, so a slot that is already filled when a keyword arrives means
  // the value was given twice. The steps run in order: positionals, the *args tuple, the **kwargs
  // dict, keywords, positional defaults, keyword-only defaults, the deferred keyword error, then
  // the type tests.
  static void bind(const Spec& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Args& a) {
    const auto& ps = s.fn.params;
    a.n_ = ps.size();
    auto& slot = a.slots_;
    // Surplus positionals with no *args to take them fail at once, before any keyword is looked
    // at.
    if (nargs > (Py_ssize_t)s.npos && s.varargs < 0) arg_count(s, nargs);
    Py_ssize_t npos_given = nargs < (Py_ssize_t)s.npos ? nargs : (Py_ssize_t)s.npos;
    for (Py_ssize_t i = 0; i < npos_given; ++i) slot[i] = py::reinterpret_borrow<py::object>(args[i]);
    // *args always gets a tuple, an empty one when no extra positionals were passed.
    // PyTuple_SET_ITEM steals a reference, hence the INCREF.
    if (s.varargs >= 0) {
      Py_ssize_t extra = nargs - npos_given;
      PyObject* t = PyTuple_New(extra);
      if (!t) rethrow();
      for (Py_ssize_t i = 0; i < extra; ++i) {
        Py_INCREF(args[npos_given + i]);
        PyTuple_SET_ITEM(t, i, args[npos_given + i]);
      }
      slot[s.varargs] = py::reinterpret_steal<py::object>(t);
    }
    // Kept as a local so the keyword loop can insert unmatched keywords into the same dict that
    // sits in the slot.
    py::object varkw;
    if (s.varkw >= 0) {
      varkw = py::reinterpret_steal<py::object>(PyDict_New());
      if (!varkw) rethrow();
      slot[s.varkw] = varkw;
    }

    // Keywords: the first unexpected or doubled one is reported only after
    // the missing-argument check, as the positional binding comes first.
    PyObject* bad_kw = nullptr;
    bool doubled = false;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // By the vectorcall convention, keyword values follow the nargs positionals in args, in
    // kwnames order.
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      PyObject* value = args[nargs + k];
      if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "%.200s() keywords must be strings", s.fn.name.c_str());
      // First pass compares by pointer: names are interned in function(), so an interned keyword
      // string matches without a string comparison.
      ssize_t found = -1;
      for (size_t i = 0; i < ps.size(); ++i) {
        // Only Normal and KwOnly parameters accept a keyword, so the names of *args and **kwargs
        // never match.
        if (ps[i].kind != P::Normal && ps[i].kind != P::KwOnly) continue;
        if (s.names[i].ptr() == key) {
          found = (ssize_t)i;
          break;
        }
      }
      // Second pass compares by value, for keyword strings that are not the interned objects.
      if (found < 0) {
        for (size_t i = 0; i < ps.size(); ++i) {
          if (ps[i].kind != P::Normal && ps[i].kind != P::KwOnly) continue;
          int eq = PyUnicode_Compare(s.names[i].ptr(), key);
          // PyUnicode_Compare also returns -1 on error, so the error indicator tells an error
          // apart from "less than".
          if (eq == -1 && PyErr_Occurred()) rethrow();
          if (eq == 0) {
            found = (ssize_t)i;
            break;
          }
        }
      }
      if (found >= 0) {
        // Already filled by a positional or an earlier keyword; only the first offending keyword
        // is kept.
        if (slot[found]) {
          if (!bad_kw) {
            bad_kw = key;
            doubled = true;
          }
        } else {
          slot[found] = py::reinterpret_borrow<py::object>(value);
        }
      } else if (s.varkw >= 0) {
        if (PyDict_SetItem(varkw.ptr(), key, value) < 0) rethrow();
      } else if (!bad_kw) {
        bad_kw = key;
      }
    }
    // A missing positional takes its default, or reports i as the count given. For def f(a, b)
    // called as f(b=2), slot 0 is empty, so the message is "exactly 2 positional arguments (0
    // given)".
    for (size_t i = 0; i < s.npos; ++i) {
      if (slot[i]) continue;
      if (ps[i].dflt)
        slot[i] = ps[i].dflt;
      else
        arg_count(s, (Py_ssize_t)i);
    }
    for (size_t i = s.npos; i < ps.size(); ++i) {
      if (ps[i].kind != P::KwOnly || slot[i]) continue;
      if (ps[i].dflt)
        slot[i] = ps[i].dflt;
      else
        raise(PyExc_TypeError, "%s() needs keyword-only argument %U", s.fn.name.c_str(), s.names[i].ptr());
    }
    // Raised only here, so a missing argument is reported ahead of a bad or doubled keyword.
    if (bad_kw) {
      if (doubled)
        raise(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", s.fn.name.c_str(), bad_kw);
      raise(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", s.fn.name.c_str(), bad_kw);
    }
    // Type tests run once every slot is set, and only on Normal and KwOnly slots; the star slots
    // hold the tuple and dict built above.
    for (size_t i = 0; i < ps.size(); ++i)
      if (ps[i].kind == P::Normal || ps[i].kind == P::KwOnly)
        check_arg(slot[i], ps[i].type, ps[i].none_ok, ps[i].name.c_str());
  }
};

namespace {

// Entry point for every call of the object (tp_call forwards here as well). Any C++ exception the
// body throws is turned into a Python error and NULL is returned.
PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  try {
    Args a;
    // Held for the call: a collection during the body must not take the
    // bound objects from under it.
    py::object bound;
    // bound is NULL after fn_clear, so a function that needs bound objects raises ReferenceError
    // instead of reading freed memory.
    if (f->spec->fn.nbound) {
      if (!f->bound)
        raise(PyExc_ReferenceError, "%s(): the objects bound to this function were released",
              f->spec->fn.qualname.c_str());
      bound = py::reinterpret_borrow<py::object>(f->bound);
      Binder::bind_objects(*f->spec, bound, a);
    }
    Binder::bind(*f->spec, args, PyVectorcall_NARGS(nargsf), kwnames, a);
    py::object r = f->spec->body(a);
    // A body given as an Args& callable may return an empty object, which is read as None.
    if (!r) Py_RETURN_NONE;
    return r.release().ptr();
  } catch (...) {
    // Nothing but a Python error may leave a body into the interpreter.
    try {
      as_python_error();
    } catch (py::error_already_set& e) {
      e.restore();
    }
  }
  return nullptr;
}

// When looked up through an instance the function becomes a bound method; through the class, or
// when obj is None, the function itself is returned.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

// The function's name or qualified name; the empty text once the collector
// has cleared it (a str subclass there may be part of a cycle).
PyObject* text_field(PyObject* field) {
  if (field) return Py_NewRef(field);
  return PyUnicode_FromStringAndSize("", 0);
}

// Goes through text_field so that a repr still works after fn_clear.
PyObject* fn_repr(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  PyObject* qualname = text_field(f->qualname);
  if (!qualname) return nullptr;
  PyObject* r = PyUnicode_FromFormat("<function %U at %p>", qualname, self);
  Py_DECREF(qualname);
  return r;
}

// Functions pickle by reference: the name is looked up in __module__.
PyObject* fn_reduce(PyObject* self, PyObject*) { return text_field(reinterpret_cast<FunctionObject*>(self)->qualname); }

// The object fields of a function other than its two names, for traversal
// and clearing.
std::array<PyObject**, 5> fields(PyObject* self) {
  // The two names are left out because fn_clear sets them to empty text instead of NULL.
  auto* f = reinterpret_cast<FunctionObject*>(self);
  return {&f->module, &f->doc, &f->annotations, &f->dict, &f->bound};
}

// The objects a function object holds: its fields, the objects bound for its
// body and its parameters' defaults, as a function's globals, closure and
// defaults are held.
int fn_traverse(PyObject* self, visitproc visit, void* arg) {
  // Visits the defaults held in the Spec too, so a cycle through a default value can be found.
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  for (PyObject** field : fields(self)) Py_VISIT(*field);
  if (f->spec)
    for (const P& p : f->spec->fn.params) Py_VISIT(p.dflt.ptr());
  // A heap type's instances own a reference to their type, which fn_dealloc releases at the end.
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// Breaks a reference cycle: drops everything the function holds. The names
// become the empty text (never NULL, read by repr and the getters); a later
// call that needs a bound object or a default raises instead.
int fn_clear(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  for (PyObject** name : {&f->name, &f->qualname}) {
    PyObject* empty = PyUnicode_FromStringAndSize("", 0);
    // If the empty string cannot be made, the field becomes NULL; text_field still answers empty
    // text in that case. The error is cleared because tp_clear cannot report it.
    if (!empty) PyErr_Clear();
    Py_XSETREF(*name, empty);
  }
  for (PyObject** field : fields(self)) Py_CLEAR(*field);
  if (f->spec)
    for (P& p : f->spec->fn.params) {
      // Moving the default out empties p.dflt before the old object is released at the end of
      // scope, so code run by that release never sees the default. A later call that needs the
      // default then raises a missing-argument error.
      py::object dflt = std::move(p.dflt);  // released after the slot is empty
    }
  return 0;
}

void fn_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  PyTypeObject* tp = Py_TYPE(self);
  // Untracked before any field is cleared, so the collector never visits a half-dismantled object.
  PyObject_GC_UnTrack(self);
  if (f->weakrefs) PyObject_ClearWeakRefs(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  for (PyObject** field : fields(self)) Py_CLEAR(*field);
  if (f->spec) {
    // Closures may hold Python objects: release them with the GIL held.
    delete f->spec;
    f->spec = nullptr;
  }
  // The type is released after tp_free, since this is a heap type and each instance holds one
  // reference to it.
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Deleting the attribute (value NULL) is refused, as is any value that is not a str.
int set_text(PyObject** field, PyObject* value, const char* what) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_XSETREF(*field, Py_NewRef(value));
  return 0;
}

PyObject* get_name(PyObject* self, void*) { return text_field(reinterpret_cast<FunctionObject*>(self)->name); }
int put_name(PyObject* self, PyObject* v, void*) {
  return set_text(&reinterpret_cast<FunctionObject*>(self)->name, v, "__name__");
}
PyObject* get_qualname(PyObject* self, void*) { return text_field(reinterpret_cast<FunctionObject*>(self)->qualname); }
int put_qualname(PyObject* self, PyObject* v, void*) {
  return set_text(&reinterpret_cast<FunctionObject*>(self)->qualname, v, "__qualname__");
}
PyObject* get_doc(PyObject* self, void*) {
  PyObject* doc = reinterpret_cast<FunctionObject*>(self)->doc;
  return Py_NewRef(doc ? doc : Py_None);
}
// Deleting __doc__ stores None.
int put_doc(PyObject* self, PyObject* v, void*) {
  Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->doc, Py_NewRef(v ? v : Py_None));
  return 0;
}
// A NULL here means fn_clear ran; a fresh dict is stored so that later reads share it.
PyObject* get_annotations(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  if (!f->annotations) {  // cleared: a new empty dict, as a function's are made on demand
    f->annotations = PyDict_New();
    if (!f->annotations) return nullptr;
  }
  return Py_NewRef(f->annotations);
}
int put_annotations(PyObject* self, PyObject* v, void*) {
  if (v == nullptr || !PyDict_Check(v)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->annotations, Py_NewRef(v));
  return 0;
}

// inspect.signature() of the declaration, for help() and a notebook's
// call tips: names, kinds, defaults and annotation texts.
PyObject* get_signature(PyObject* self, void*) {
  // Parameters include the implicit self or cls. An absent annotation or default becomes
  // Parameter.empty, and annotations stay as their text.
  try {
    const Fn& fn = reinterpret_cast<FunctionObject*>(self)->spec->fn;
    py::object inspect = py::module_::import("inspect");
    py::object parameter = rt::getattr(inspect, "Parameter");
    py::object empty = rt::getattr(parameter, "empty");
    py::list params;
    for (const P& p : fn.params) {
      // Normal maps to POSITIONAL_OR_KEYWORD; there is no positional-only kind.
      const char* kind = p.kind == P::VarArgs  ? "VAR_POSITIONAL"
                         : p.kind == P::VarKw  ? "VAR_KEYWORD"
                         : p.kind == P::KwOnly ? "KEYWORD_ONLY"
                                               : "POSITIONAL_OR_KEYWORD";
      py::object annotation = p.annotation ? py::object(py::str(p.annotation)) : empty;
      py::object dflt = p.dflt ? p.dflt : empty;
      params.append(call(parameter, {py::str(p.name), rt::getattr(parameter, kind)},
                         {{"default", dflt}, {"annotation", annotation}}));
    }
    py::object ret = fn.ret ? py::object(py::str(fn.ret)) : empty;
    return call(rt::getattr(inspect, "Signature"), {params}, {{"return_annotation", ret}}).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  }
}

PyGetSetDef fn_getset[] = {
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__name__", get_name, put_name, nullptr, nullptr},
    {"__qualname__", get_qualname, put_qualname, nullptr, nullptr},
    {"__doc__", get_doc, put_doc, nullptr, nullptr},
    {"__annotations__", get_annotations, put_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// __module__ is writable; the three offset members are read-only.
PyMemberDef fn_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Created on the first call and cached in the static. tp_call is PyVectorcall_Call, so ordinary
// calls also land in fn_vectorcall. The method-descriptor flag lets the interpreter call methods
// without building a bound method.
PyTypeObject* function_type() {
  static PyTypeObject* type = nullptr;
  if (type) return type;
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, (void*)fn_dealloc},
      {Py_tp_repr, (void*)fn_repr},
      {Py_tp_call, (void*)PyVectorcall_Call},
      {Py_tp_descr_get, (void*)fn_descr_get},
      {Py_tp_traverse, (void*)fn_traverse},
      {Py_tp_clear, (void*)fn_clear},
      {Py_tp_getset, fn_getset},
      {Py_tp_members, fn_members},
      {Py_tp_methods, fn_methods},
      {0, nullptr},
  };
  static PyType_Spec spec = {
      "tavrin_core.function",
      sizeof(FunctionObject),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
          Py_TPFLAGS_IMMUTABLETYPE,
      slots,
  };
  type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  if (!type) rethrow();
  return type;
}

}  // namespace

py::object function(const Module& m, Fn fn, Body body, py::tuple bound) {
  auto spec = std::make_unique<Spec>();
  // The tuple must match the declaration's nbound and fit in Args::bound_.
  if ((size_t)PyTuple_GET_SIZE(bound.ptr()) != fn.nbound || fn.nbound > Args::kMaxBound)
    raise(PyExc_SystemError, "%s: bound objects and declaration differ", fn.name.c_str());
  if (fn.qualname.empty()) fn.qualname = fn.name;
  // Args holds at most kMax slots, one per parameter, implicit self or cls included.
  if (fn.params.size() > Args::kMax) raise(PyExc_SystemError, "%s: too many parameters", fn.name.c_str());
  py::dict annotations;
  bool seen_default = false;
  for (size_t i = 0; i < fn.params.size(); ++i) {
    const P& p = fn.params[i];
    spec->names.push_back(steal(PyUnicode_InternFromString(p.name.c_str())));
    if (p.annotation) annotations[p.name.c_str()] = py::str(p.annotation);
    switch (p.kind) {
      case P::Normal:
        // A Normal parameter after * or ** is refused, because binding treats the first npos
        // parameters as the positional ones.
        if (spec->varargs >= 0 || spec->varkw >= 0)
          raise(PyExc_SystemError, "%s: positional parameter after *args", fn.name.c_str());
        spec->npos++;
        // Defaults must form a suffix of the positionals. For (a, b=1, c) the declaration is
        // refused; for (a, b=1, *args) it gives npos 2 and nreq 1.
        if (p.dflt)
          seen_default = true;
        else if (seen_default)
          raise(PyExc_SystemError, "%s: required parameter after a default", fn.name.c_str());
        else
          spec->nreq++;
        break;
      case P::VarArgs:
        spec->varargs = (ssize_t)i;
        break;
      case P::VarKw:
        spec->varkw = (ssize_t)i;
        break;
      case P::KwOnly:
        break;
    }
  }
  if (fn.ret) annotations["return"] = py::str(fn.ret);

  // The fields are uninitialised until they are assigned below; the object is tracked only once
  // every one of them is set.
  auto* f = PyObject_GC_New(FunctionObject, function_type());
  if (!f) rethrow();
  f->vectorcall = fn_vectorcall;
  f->name = PyUnicode_FromString(fn.name.c_str());
  f->qualname = PyUnicode_FromString(fn.qualname.c_str());
  f->module = PyUnicode_FromString(m.name().c_str());
  f->doc = fn.doc ? PyUnicode_FromString(fn.doc) : Py_NewRef(Py_None);
  f->annotations = annotations.release().ptr();
  f->dict = nullptr;
  // When nothing is bound, NULL is stored instead of the empty tuple.
  f->bound = fn.nbound ? bound.release().ptr() : nullptr;
  f->weakrefs = nullptr;
  spec->fn = std::move(fn);
  spec->body = std::move(body);
  f->spec = spec.release();
  PyObject_GC_Track(f);
  // Ownership is taken before the check, so on failure the object is deallocated by fn_dealloc,
  // which accepts NULL fields.
  py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
  if (!f->name || !f->qualname || !f->module || !f->doc) rethrow();
  return result;
}

// ---- module ---------------------------------------------------------------

// Module::start and this_module() are in module.cpp: one per extension.

namespace detail {

namespace {
// The modules started in this process, by their spec's name.
py::dict& started_modules() {
  // Deliberately leaked so that its destructor never runs after the interpreter has finalised.
  static py::dict* started = new py::dict();  // never freed: outlives the interpreter's clean-up
  return *started;
}

py::object spec_name(py::handle spec) { return rt::getattr(spec, "name"); }
}  // namespace

PyObject* module_init(PyModuleDef& def, const char* name, PyModuleDef_Slot* slots) {
  // The interpreter this module runs in must be the one it was built for.
  const char* version = Py_GetVersion();
#define TAVRIN_STR_(x) #x
#define TAVRIN_STR(x) TAVRIN_STR_(x)
  const char* built = TAVRIN_STR(PY_MAJOR_VERSION) "." TAVRIN_STR(PY_MINOR_VERSION);
  size_t n = std::strlen(built);
  // After the major.minor prefix, the next character must not be a digit; otherwise a build for
  // minor 1 would accept minor 12, whose text starts the same way.
  if (std::strncmp(version, built, n) != 0 || std::isdigit((unsigned char)version[n])) {
    PyErr_Format(PyExc_ImportError,
                 "Python version mismatch: module was compiled for Python %s, "
                 "but the interpreter version is incompatible: %s.",
                 built, version);
    return nullptr;
  }
  // No methods and m_size 0; everything else comes from the create and exec slots.
  def = {PyModuleDef_HEAD_INIT, name, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};
  return PyModuleDef_Init(&def);
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
  try {
    py::object name = spec_name(spec);
    // Returns a borrowed reference; NULL with no error set means the name was never started.
    PyObject* started = PyDict_GetItemWithError(started_modules().ptr(), name.ptr());
    if (started) return Py_NewRef(started);
    if (PyErr_Occurred()) rethrow();
    // Otherwise a fresh module object is made from the spec's name.
    return steal(PyModule_NewObject(name.ptr())).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  }
}

int module_exec(PyObject* module, void (*start)(py::handle)) {
  try {
    py::object name = spec_name(rt::getattr(module, "__spec__"));
    // A module answered from started_modules already ran its start-up, so it is not run again.
    if (PyDict_GetItemWithError(started_modules().ptr(), name.ptr())) return 0;
    if (PyErr_Occurred()) rethrow();
    start(module);
    // The module is recorded only after the start-up succeeds, so a failed start runs again on the
    // next import.
    set_item(started_modules(), name, module);
    return 0;
  } catch (py::error_already_set& e) {
    // The original error becomes the cause of the ImportError.
    py::raise_from(e, PyExc_ImportError, "initialization failed");
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return -1;
}

}  // namespace detail

Module::Module(py::handle m) : ns_(rt::getattr(m, "__dict__")) {
  name_ = py::str(rt::getattr(m, "__name__"));
  py::object modules = rt::getattr(py::module_::import("sys"), "modules");
  py::str name(name_);
  // The module is added to sys.modules only when the name is absent, so an existing entry is left
  // in place.
  if (!contains(modules, name) && PyObject_SetItem(modules.ptr(), name.ptr(), m.ptr()) < 0) rethrow();
  py::object package = get(ns_, lit("__package__"));
  // When __package__ is None, it is derived from the name up to its last dot: "a.b.c" gives "a.b",
  // and a top-level name gives the empty string.
  if (package.is_none()) {
    auto dot = name_.rfind('.');
    set("__package__", py::str(dot == std::string::npos ? std::string() : name_.substr(0, dot)));
  }
}

py::object Module::global(const char* name) const {
  PyObject* v = PyDict_GetItemWithError(ns_.ptr(), lit(name).ptr());
  if (v) return py::reinterpret_borrow<py::object>(v);
  if (PyErr_Occurred()) rethrow();
  // Builtins come from the current frame, or from the interpreter when no frame is running; a NULL
  // result skips straight to NameError.
  PyObject* builtins = PyEval_GetBuiltins();
  v = builtins ? PyDict_GetItemWithError(builtins, lit(name).ptr()) : nullptr;
  if (v) return py::reinterpret_borrow<py::object>(v);
  if (PyErr_Occurred()) rethrow();
  raise(PyExc_NameError, "name '%s' is not defined", name);
}

void Module::set(const char* name, py::handle value) const {
  if (PyDict_SetItemString(ns_.ptr(), name, value.ptr()) < 0) rethrow();
}

py::object Module::import(const char* module, const char* as) const {
  py::object mod = py::module_::import(module);
  if (as) {
    set(as, mod);
  } else {
    // "import a.b" binds "a"
    std::string top(module);
    auto dot = top.find('.');
    if (dot == std::string::npos)
      set(module, mod);
    else
      set(top.substr(0, dot).c_str(), py::module_::import(top.substr(0, dot).c_str()));
  }
  return mod;
}

void Module::import_from(const char* module, std::initializer_list<const char*> names, int level) const {
  py::list fromlist;
  for (const char* n : names) fromlist.append(py::str(n));
  // A non-empty fromlist makes the call return the named module itself rather than its top
  // package. ns_ supplies __package__ for a relative level.
  py::object owner = steal(PyImport_ImportModuleLevel(module, ns_.ptr(), nullptr, fromlist.ptr(), level));
  for (const char* n : names) {
    // A name the module lacks is reported as ImportError, as a from-import would report it.
    PyObject* v = PyObject_GetAttrString(owner.ptr(), n);
    if (!v) {
      PyErr_Clear();
      raise(PyExc_ImportError, "cannot import name '%s' from '%s'", n, module);
    }
    set(n, py::reinterpret_steal<py::object>(v));
  }
}

void Module::import_from_first(std::initializer_list<const char*> modules,
                               std::initializer_list<const char*> names) const {
  for (auto it = modules.begin(); it != modules.end(); ++it) {
    try {
      import_from(*it, names);
      return;
    } catch (py::error_already_set& e) {
      // Only an ImportError moves on to the next module; the last module's error, and any other
      // error, propagates.
      if (!e.matches(PyExc_ImportError) || it + 1 == modules.end()) throw;
    }
  }
}

// ---- classes --------------------------------------------------------------

Class::Class(const Module& m, const char* name, py::tuple bases, std::string qualname)
    : m_(m), name_(name), qualname_(qualname.empty() ? name : std::move(qualname)), bases_(std::move(bases)) {}

Class& Class::doc(const char* text) {
  doc_ = py::str(text);
  return *this;
}

Class& Class::annotate(const char* name, const char* text) {
  annotations_.emplace_back(name, text);
  return *this;
}

// Entries are assigned in order in build, so a repeated name keeps its last value.
Class& Class::attr(const char* name, py::object value) {
  entries_.emplace_back(name, std::move(value));
  return *this;
}

py::object Class::fn(Fn fn, Body body, py::tuple bound) {
  // Gives methods the qualname Class.name unless the declaration set its own.
  if (fn.qualname.empty()) fn.qualname = qualname_ + "." + fn.name;
  return function(m_, std::move(fn), std::move(body), std::move(bound));
}

Class& Class::place(Fn f, Body body, Kind kind, py::tuple bound) {
  // The name is copied because f is moved into fn() on the next line.
  std::string name = f.name;
  py::object function = fn(std::move(f), std::move(body), std::move(bound));
  // Class and static methods are wrapped by calling the builtin classmethod and staticmethod
  // types.
  if (kind == Kind::ClassMethod) function = call((PyObject*)&PyClassMethod_Type, {function});
  if (kind == Kind::StaticMethod) function = call((PyObject*)&PyStaticMethod_Type, {function});
  return attr(name.c_str(), function);
}

Class& Class::method(const char* name, py::object function) { return attr(name, std::move(function)); }

Class& Class::add_property(Fn getter, Body get, Fn* setter, Body* set) {
  std::string name = getter.name;
  // The getter's docstring becomes the property's doc.
  py::object doc = getter.doc ? py::object(py::str(getter.doc)) : py::none();
  py::object fget = fn(std::move(getter), std::move(get));
  py::object fset = setter ? fn(std::move(*setter), std::move(*set)) : py::none();
  return attr(name.c_str(), call((PyObject*)&PyProperty_Type, {fget, fset, py::none(), doc}));
}

py::object Class::build(py::dict kwds) {
  py::dict annotations;
  for (auto& [n, t] : annotations_) annotations[n.c_str()] = py::str(t);
  std::string modname = m_.name();
  std::string qualname = qualname_;
  py::object doc = doc_;
  // The lambda captures copies, so exec_body does not depend on this Class object.
  auto entries = entries_;
  bool has_annotations = !annotations_.empty();
  // Called by types.new_class with the namespace the metaclass prepared; it fills in the module,
  // qualname, doc, annotations and entries.
  py::cpp_function exec_body([=](py::object ns) {
    ns["__module__"] = py::str(modname);
    ns["__qualname__"] = py::str(qualname);
    ns["__doc__"] = doc;
    if (has_annotations) ns["__annotations__"] = annotations;
    for (auto& [n, v] : entries) ns[py::str(n)] = v;
  });
  py::object cls =
      call(rt::getattr(py::module_::import("types"), "new_class"), {py::str(name_), bases_, kwds, exec_body});
  // A nested class, whose qualname contains a dot, is not bound as a module global.
  if (qualname_.find('.') == std::string::npos) m_.set(name_.c_str(), cls);
  return cls;
}

py::object text_enum(const Module& m, const char* name, const char* doc, std::initializer_list<const char*> members) {
  m.import_from("enum", {"Enum"});
  Class cls(m, name, py::make_tuple(m.global("str"), m.global("Enum")));
  cls.doc(doc);
  for (const char* member : members) {
    std::string value(member);
    // Each value is the member name in lower case: a member "RED" gets the value "red".
    for (char& c : value) c = (char)std::tolower((unsigned char)c);
    cls.attr(member, py::str(value));
  }
  return cls.build();
}

}  // namespace rt
