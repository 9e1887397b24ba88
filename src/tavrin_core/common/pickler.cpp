// TavrinForkingPickler: cloudpickle's pickler with the class-level register()
// of the standard library's forking pickler.
#include "rt.hpp"

namespace py = pybind11;
using rt::P;

namespace {

const rt::Module* M;

// Reducers registered on the class are folded into this pickler's dispatch
// table when it is made, as the standard forking pickler does; the table is
// set before the base constructor reads it.
py::object init(rt::Args& a) {
  py::handle self = a.self();
  py::object cls = py::type::of(self);
  py::dict table(cls.attr("dispatch_table"));
  if (PyDict_Update(table.ptr(), cls.attr("_extra_reducers").ptr()) < 0) rt::rethrow();
  self.attr("dispatch_table") = table;
  rt::super(M->g("TavrinForkingPickler"), self)
      .attr("__init__")(py::arg("file") = a[1], py::arg("protocol") = a[2], py::arg("buffer_callback") = a[3]);
  return py::none();
}

py::object register_(rt::Args& a) {
  py::object reducers = a[0].attr("_extra_reducers");
  if (PyObject_SetItem(reducers.ptr(), a[1].ptr(), a[2].ptr()) < 0) rt::rethrow();
  return py::none();
}

}  // namespace

PYBIND11_MODULE(pickler, m) {
  M = new rt::Module(m);
  const rt::Module& mod = *M;
  mod.import("cloudpickle");

  rt::Class(mod, "TavrinForkingPickler", py::make_tuple(mod.g("cloudpickle").attr("Pickler")))
      .doc("\n    Add a .register() method of multiprocessing.reduction.ForkingPickler by inheriting from "
           "cloudpickle.Pickler.\n    ")
      .attr("_extra_reducers", py::dict())
      .method({.name = "__init__",
               .params = {P("self"), P("file"), P("protocol").none(), P("buffer_callback").none()}},
              init)
      .classmethod({.name = "register",
                    .params = {P("cls"), P("type"), P("reduce")},
                    .doc = "Register a reduce function for a type."},
                   register_)
      .build();
}
