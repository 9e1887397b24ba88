// TavrinForkingPickler: cloudpickle's pickler with the class-level register()
// of the standard library's forking pickler.
#include "rt.hpp"

namespace py = pybind11;
using rt::P;

namespace {

// Reducers registered on the class are folded into this pickler's dispatch
// table when it is made, as the standard forking pickler does; the table is
// set before the base constructor reads it.
void init(py::handle self, py::handle file, py::handle protocol, py::handle buffer_callback) {
  py::object cls = rt::steal(PyObject_Type(self.ptr()));
  py::object table = rt::steal(PyDict_New());
  if (PyDict_Update(table.ptr(), rt::getattr(cls, "dispatch_table").ptr()) < 0 ||
      PyDict_Update(table.ptr(), rt::getattr(cls, "_extra_reducers").ptr()) < 0)
    rt::rethrow();
  rt::setattr(self, "dispatch_table", table);
  rt::call_method(rt::super(rt::global("TavrinForkingPickler"), self), "__init__", {},
                  {{"file", file}, {"protocol", protocol}, {"buffer_callback", buffer_callback}});
}

void register_(py::handle cls, py::handle type, py::handle reduce) {
  rt::set_item(rt::getattr(cls, "_extra_reducers"), type, reduce);
}

}  // namespace

TAVRIN_MODULE(pickler, mod) {
  mod.import("cloudpickle");

  rt::Class(mod, "TavrinForkingPickler", py::make_tuple(rt::getattr(rt::global("cloudpickle"), "Pickler")))
      .doc(
          "\n    Add a .register() method of multiprocessing.reduction.ForkingPickler by inheriting from "
          "cloudpickle.Pickler.\n    ")
      .attr("_extra_reducers", py::dict())
      .method("__init__", init, P("file"), P("protocol").none(), P("buffer_callback").none())
      .classmethod("register", register_, P("type"), P("reduce"), rt::doc("Register a reduce function for a type."))
      .build();
}
