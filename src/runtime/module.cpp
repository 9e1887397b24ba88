// The part of the runtime each extension module keeps for itself: which module
// it is. The rest is the shared library every module loads; this file is
// linked into every module instead, its symbols hidden, so that each module's
// rt::global() reads its own namespace.
#include "declare.hpp"

// The modules see pybind11's object wrappers only (objects.hpp), not its
// binding machinery: pybind11.h costs seconds of compile time in every file
// that includes it and leaves a copy of that machinery in every module. Its
// error type is declared with the wrappers, but the two members that anchor
// the type's vtable are defined in pybind11.h; every module has them from
// here, defined as pybind11.h defines them (with the plain GIL guards,
// PYBIND11_SIMPLE_GIL_MANAGEMENT, that need none of pybind11's internals).
static_assert(PYBIND11_VERSION_MAJOR == 3, "check these against pybind11.h of the version used");
#if !defined(PYBIND11_SIMPLE_GIL_MANAGEMENT)
#error "the modules are built with PYBIND11_SIMPLE_GIL_MANAGEMENT"
#endif

PYBIND11_NAMESPACE_BEGIN(PYBIND11_NAMESPACE)
inline void error_already_set::m_fetched_error_deleter(detail::error_fetch_and_normalize* raw_ptr) {
  gil_scoped_acquire gil;
  error_scope scope;
  delete raw_ptr;
}

inline const char* error_already_set::what() const noexcept {
  gil_scoped_acquire gil;
  error_scope scope;
  return m_fetched_error->error_string().c_str();
}
PYBIND11_NAMESPACE_END(PYBIND11_NAMESPACE)

namespace rt {

namespace {
// This extension's module.
Module* current = nullptr;

// Makes the compiler emit the error type's vtable and members here.
[[maybe_unused]] __attribute__((used)) void emit_error_type() { throw py::error_already_set(); }
}  // namespace

Module& Module::start(py::handle m) {
  current = new Module(m);  // lives as long as the process: bodies read it
  return *current;
}

const Module& this_module() {
  if (!current) raise(PyExc_SystemError, "module used before its start-up");
  return *current;
}

}  // namespace rt
