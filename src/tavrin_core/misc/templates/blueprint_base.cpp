// The export templates' shared machinery: one instance per template class in
// a process (so each template file is loaded once), and rendering through
// jinja2 into formatted code.
#include <vector>

#include "rt.hpp"

namespace py = pybind11;
using rt::P;

namespace {

// SingletonInstance.__call__(cls, *args, **kwargs): the class's one instance,
// built the ordinary way at its first successful construction.
py::object singleton_call(py::handle cls, py::handle args, py::handle kwargs) {
  py::object instances = rt::getattr(cls, "_instances");
  if (!rt::contains(instances, cls)) {
    py::object type_call = rt::getattr(rt::super(rt::global("SingletonInstance"), cls), "__call__");
    // Stored only once built: a failed construction leaves no entry.
    rt::set_item(instances, cls, rt::apply(type_call, args, kwargs));
  }
  return rt::item(rt::getattr(cls, "_instances"), cls);
}

// refuse(message), a global of every template: jinja2 has no statement that
// raises, and a template that finds its values unusable (a parent that is no
// earlier cell, a name Kubeflow cannot take) must stop the export with its own
// message before anything is written or run.
py::object refuse(py::handle message) {
  PyErr_SetObject(PyExc_ValueError, message.ptr());
  rt::rethrow();
}

// The node classes the reading of a cell's statements tells apart.
struct AstKinds {
  py::object name, load, alias, subscript, call, attribute, dict, constant, named_expr, global, class_def, lambda,
      ann_assign, functions, branches, comprehensions;
};

AstKinds ast_kinds(py::handle ast) {
  auto kind = [&](const char* name) { return rt::getattr(ast, name); };
  return {kind("Name"),
          kind("Load"),
          kind("alias"),
          kind("Subscript"),
          kind("Call"),
          kind("Attribute"),
          kind("Dict"),
          kind("Constant"),
          kind("NamedExpr"),
          kind("Global"),
          kind("ClassDef"),
          kind("Lambda"),
          kind("AnnAssign"),
          py::make_tuple(kind("FunctionDef"), kind("AsyncFunctionDef")),
          py::make_tuple(kind("If"), kind("For"), kind("AsyncFor"), kind("While"), kind("Try"), kind("TryStar"),
                         kind("Match")),
          py::make_tuple(kind("ListComp"), kind("SetComp"), kind("DictComp"), kind("GeneratorExp"))};
}

// Where a node stands: in the cell's own statements, in a comprehension (its
// own scope, but a walrus there binds in the cell) or in a class body (its
// own scope, but for the names the body declares `global`).
enum class Where { Cell, Comprehension, Class };

struct Place {
  py::object node;
  Where where;
  py::object globals;  // a class body's `global` names
};

// A call of globals() (or of vars() among the cell's statements, where it is
// the same namespace) without arguments.
bool is_namespace_call(const AstKinds& kinds, py::handle node, Where where) {
  if (!rt::isinstance(node, kinds.call) || rt::truthy(rt::getattr(node, "args"))) return false;
  py::object id = rt::getattr(rt::getattr(node, "func"), "id", py::none());
  return rt::eq(id, rt::lit("globals")) || (where == Where::Cell && rt::eq(id, rt::lit("vars")));
}

// cell_stores(code), a global of every template: the names a cell's own
// statements surely bind or delete in its namespace, space-separated, read
// from its code at export so that the exported cell runs in a plain dict at
// plain Python's speed. A name counts as set by the cell whatever its value
// (setting `mode = 'train'` again sets it, which the value cannot tell).
//
// Read are the statements that run whenever the cell completes: not those
// inside an `if`, a loop, a `try` or a `match`, nor a function's body. Their
// assignments, `del`, imports, `with` targets, functions and classes, a
// walrus (also in a comprehension) and a class body's stores to names it
// declares `global` count, and so do the names `globals().update(x=...)`,
// `vars().update({'x': ...})` and `globals()['x'] = ...` spell out. The
// exported code sees every other store (in a branch, a function's `global`,
// `exec`) by comparing the namespace before and after the cell, by identity.
// A cell that does not compile stores nothing here and fails where it runs.
py::object cell_stores(py::handle code) {
  py::object ast = rt::global("ast");
  py::object tree;
  try {
    tree = rt::call_method(ast, "parse", {code});
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_SyntaxError) && !e.matches(PyExc_ValueError)) throw;
    return py::str("");
  }
  AstKinds kinds = ast_kinds(ast);
  py::object node_class = rt::getattr(ast, "AST");
  py::set names;
  std::vector<Place> places;
  for (py::handle statement : rt::getattr(tree, "body"))
    places.push_back({py::reinterpret_borrow<py::object>(statement), Where::Cell, py::none()});
  for (size_t i = 0; i < places.size(); ++i) {
    Place place = places[i];
    py::handle node = place.node;
    auto bind = [&](py::handle name) {
      if (place.where == Where::Cell || (place.where == Where::Class && rt::contains(place.globals, name)))
        names.add(name);
    };
    auto visit = [&](py::handle child, Where where, py::handle globals) {
      places.push_back({py::reinterpret_borrow<py::object>(child), where, py::reinterpret_borrow<py::object>(globals)});
    };
    if (rt::isinstance(node, kinds.branches) || rt::isinstance(node, kinds.lambda)) continue;
    if (rt::isinstance(node, kinds.ann_assign) && rt::getattr(node, "value").is_none()) continue;
    if (rt::isinstance(node, kinds.functions) || rt::isinstance(node, kinds.class_def)) {
      bind(rt::getattr(node, "name"));
      if (!rt::isinstance(node, kinds.class_def)) continue;
      py::set globals;
      for (py::handle statement : rt::getattr(node, "body"))
        if (rt::isinstance(statement, kinds.global))
          for (py::handle name : rt::getattr(statement, "names")) globals.add(name);
      for (py::handle statement : rt::getattr(node, "body")) visit(statement, Where::Class, globals);
      continue;
    }
    if (rt::isinstance(node, kinds.named_expr)) {
      py::object id = rt::getattr(rt::getattr(node, "target"), "id");
      if (place.where == Where::Comprehension) names.add(id);
      bind(id);
      visit(rt::getattr(node, "value"), place.where, place.globals);
      continue;
    }
    Where inner = rt::isinstance(node, kinds.comprehensions) ? Where::Comprehension : place.where;
    // The node's children, as ast.iter_child_nodes gives them (its context,
    // Load or Store, aside: read below).
    for (py::handle field : rt::getattr(rt::getattr(node, "__class__"), "_fields")) {
      if (rt::eq(field, rt::lit("ctx"))) continue;
      py::object value = rt::steal(PyObject_GetAttr(node.ptr(), field.ptr()));
      if (PyList_Check(value.ptr())) {
        for (py::handle child : value)
          if (rt::isinstance(child, node_class)) visit(child, inner, place.globals);
      } else if (rt::isinstance(value, node_class)) {
        visit(value, inner, place.globals);
      }
    }
    bool stores = !rt::isinstance(rt::getattr(node, "ctx", py::none()), kinds.load);
    if (rt::isinstance(node, kinds.name) && stores) {
      bind(rt::getattr(node, "id"));
    } else if (rt::isinstance(node, kinds.alias)) {
      py::object as_name = rt::getattr(node, "asname");
      py::object bound = as_name.is_none() ? rt::getattr(node, "name") : as_name;
      bind(rt::item(rt::call_method(bound, "split", {rt::lit(".")}), py::int_(0)));
    } else if (rt::isinstance(node, kinds.subscript) && stores &&
               is_namespace_call(kinds, rt::getattr(node, "value"), place.where)) {
      py::object key = rt::getattr(node, "slice");
      if (rt::isinstance(key, kinds.constant)) names.add(rt::getattr(key, "value"));
    } else if (rt::isinstance(node, kinds.call) && rt::isinstance(rt::getattr(node, "func"), kinds.attribute) &&
               rt::eq(rt::getattr(rt::getattr(node, "func"), "attr"), rt::lit("update")) &&
               is_namespace_call(kinds, rt::getattr(rt::getattr(node, "func"), "value"), place.where)) {
      for (py::handle arg : rt::getattr(node, "args"))
        if (rt::isinstance(arg, kinds.dict))
          for (py::handle key : rt::getattr(arg, "keys"))
            if (rt::isinstance(key, kinds.constant)) names.add(rt::getattr(key, "value"));
      for (py::handle keyword : rt::getattr(node, "keywords"))
        if (!rt::getattr(keyword, "arg").is_none()) names.add(rt::getattr(keyword, "arg"));
    }
  }
  // A key that is no name stays out of the space-separated list; the
  // comparison by identity still sees it.
  py::list spelled;
  for (py::handle name : names)
    if (PyUnicode_Check(name.ptr()) && rt::truthy(rt::call_method(name, "isidentifier"))) spelled.append(name);
  return rt::call_method(rt::lit(" "), "join", {rt::call(rt::global("sorted"), {spelled})});
}

void init(py::handle self) {
  py::object path = rt::getattr(rt::global("os"), "path");
  py::object template_dir =
      rt::call_method(path, "abspath", {rt::call_method(path, "dirname", {rt::global("__file__")})});
  py::object template_loader = rt::call(rt::global("FileSystemLoader"), {template_dir});
  py::object env = rt::call(rt::global("Environment"), {}, {{"loader", template_loader}});
  rt::set_item(rt::getattr(env, "globals"), rt::lit("refuse"),
               rt::function(rt::this_module(), "refuse", refuse, P("message")));
  rt::set_item(rt::getattr(env, "globals"), rt::lit("cell_stores"),
               rt::function(rt::this_module(), "cell_stores", cell_stores, P("code")));
  rt::setattr(self, "_template_env", env);
  rt::setattr(self, "_template", py::none());
}

py::object render(py::handle self, py::handle kwargs) {
  py::object tmpl = rt::getattr(self, "_template");
  if (tmpl.is_none()) rt::raise(PyExc_RuntimeError, "No Jinja2 templates loaded.");
  py::object code = rt::expect(rt::apply(rt::getattr(tmpl, "render"), py::handle(), rt::copy(kwargs)), rt::Type::Str);
  code = rt::expect(rt::call(rt::global("format_with_black"), {}, {{"code", code}}), rt::Type::Str);
  code = rt::expect(rt::call(rt::global("format_with_isort"), {}, {{"code", code}}), rt::Type::Str);
  return code;
}

}  // namespace

TAVRIN_MODULE(blueprint_base, mod) {
  mod.import("ast");
  mod.import("os");
  mod.import_from("typing", {"Any", "Dict", "Optional"});
  mod.import_from("jinja2", {"Environment", "FileSystemLoader", "Template"});
  mod.import_from("tavrin_core.common.utils", {"format_with_black", "format_with_isort"});

  rt::Class(mod, "SingletonInstance", py::make_tuple(mod.global("type")))
      .doc("Singleton base class.")
      .annotate("_instances", "Dict[Any, Any]")
      .attr("_instances", py::dict())
      // Made apart: the first parameter of a metaclass method is the class
      // being called, so it is declared as `cls`, not the implicit self.
      .method("__call__",
              rt::function(mod, "__call__", singleton_call, P("cls"), P("args").star().ann("Any"),
                           P("kwargs").starstar().ann("Any"), rt::returns("Any"),
                           rt::doc("\n        Possible changes to the value of the `__init__` argument do not affect\n"
                                   "        the returned instance.\n        "),
                           rt::qualname("SingletonInstance.__call__")))
      .build();

  py::dict kwds;
  rt::set_item(kwds, rt::lit("metaclass"), mod.global("SingletonInstance"));
  rt::Class(mod, "BlueprintBase", py::tuple())
      .method("__init__", init, rt::returns("None"))
      .method("render", render, P("kwargs").starstar().ann("Any"), rt::returns("str"))
      .build(kwds);
}
