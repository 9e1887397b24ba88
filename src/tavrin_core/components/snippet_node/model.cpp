// A component as its persistent record (TavrinComponentModel), and a component
// rebuilt from one.
#include "snippet_node.hpp"

namespace snippet_node {

namespace {

// ANSI escape sequences: the colour codes of error lines, left out of a record.
const char kAnsiEscape[] = R"re(\x1B(?:[@-Z\\-_]|\[[0-?]*[ -/]*[@-~]))re";

py::object list_or_new(py::handle self, const char* attr) {
  py::object value = rt::getattr(self, attr);
  return value.is_none() ? py::list() : value;
}

// `items` as a record saves them: a stream item whose text holds a lone
// surrogate (which JSON cannot carry) as a copy with U+FFFD in its place, as
// the front end showed it. The list itself when none does.
py::object savable(py::handle items) {
  py::list out;
  bool changed = false;
  for (py::handle item : items) {
    py::object text = rt::getattr(item, "text", py::none());
    py::object safe = rt::utf8_safe(text);
    if (safe.is(text)) {
      out.append(item);
      continue;
    }
    py::dict update;
    rt::set_item(update, rt::lit("text"), safe);
    out.append(rt::call_method(item, "model_copy", {}, {{"update", update}}));
    changed = true;
  }
  return changed ? py::object(out) : py::reinterpret_borrow<py::object>(items);
}

// The record's captured items: a successful component's own; a failed one's
// output before its error, then its error lines as one stderr stream without
// colour codes, always the last item.
py::object record_captured(py::handle self) {
  py::object status = rt::getattr(self, "status");
  if (rt::eq(status, node_state("SUCCESSFUL"))) {
    py::object captured = rt::getattr(self, "captured");
    return captured.is_none() ? py::list() : savable(captured);
  }
  py::list captured;
  if (rt::eq(status, node_state("FAILED"))) {
    py::object before = rt::getattr(self, "captured");
    if (!before.is_none()) rt::call_method(captured, "extend", {savable(before)});
    py::object re = rt::global("re");
    py::object pattern = rt::call_method(re, "compile", {py::str(kAnsiEscape), rt::getattr(re, "VERBOSE")});
    py::object lines = rt::getattr(self, "exception_msg");
    if (!lines.is_none()) {
      py::object text = rt::call_method(rt::lit("\n"), "join", {lines});
      py::object cleaned =
          rt::utf8_safe(rt::expect(rt::call_method(pattern, "sub", {rt::lit(""), text}), rt::Type::Str));
      captured.append(rt::call(rt::global("TavrinCapturedModel"), {},
                               {{"type", rt::lit("stream")}, {"name", rt::lit("stderr")}, {"text", cleaned}}));
    }
  }
  return captured;
}

py::object enum_member(const char* enum_name, py::handle text) {
  return rt::item(rt::global(enum_name), rt::call_method(text, "upper"));
}

}  // namespace

py::object to_model(py::handle self) {
  py::object summary = rt::getattr(self, "_outputs_summary");
  if (summary.is_none()) summary = rt::call(rt::global("TavrinComponentOutputsSummaryModel"));
  py::object captured = record_captured(self);
  return rt::call(rt::global("TavrinComponentModel"), {},
                  {{"identifier", rt::getattr(self, "id")},
                   {"name", rt::getattr(self, "name")},
                   {"code", rt::getattr(self, "cell_code")},
                   {"metadata", rt::getattr(self, "metadata")},
                   {"execution_status", rt::getattr(self, "status")},
                   {"parents", rt::getattr(self, "parents")},
                   {"spill_state", rt::getattr(self, "spill_state")},
                   {"diskcache_dir", rt::getattr(self, "diskcache_dir")},
                   {"imports", list_or_new(self, "_import_statements")},
                   {"inputs", list_or_new(self, "_non_module_inputs_names")},
                   {"outputs", list_or_new(self, "_non_module_outputs_names")},
                   {"summary", summary},
                   {"captured", captured},
                   {"last_execution", rt::lit("")}});
}

py::object from_model(py::handle cls, py::handle model) {
  // A settings record of its own: the record holds the very object of the
  // component it was made from, and switching one's disk cache off must not
  // switch the other's.
  py::object metadata = rt::getattr(model, "metadata");
  if (!metadata.is_none()) metadata = rt::call_method(metadata, "model_copy", {}, {{"deep", Py_True}});
  py::object node = rt::call(cls, {},
                             {{"identifier", rt::getattr(model, "identifier")},
                              {"name", rt::getattr(model, "name")},
                              {"code", rt::getattr(model, "code")},
                              {"metadata", metadata}});
  py::object status = enum_member("TavrinNodeState", rt::getattr(model, "execution_status"));
  rt::setattr(node, "_status", status);

  py::dict parents;
  for (py::handle entry : rt::getattr(model, "parents"))
    rt::set_item(parents, rt::item(entry, rt::lit("id")), rt::item(entry, rt::lit("name")));
  rt::setattr(node, "_parents", parents);

  py::object cache_dir = rt::getattr(model, "diskcache_dir");
  rt::setattr(node, "_diskcache_dir", cache_dir);
  // The stored disk state is checked, but the store only counts once
  // load_diskcache below accepts it: a record's CACHED may describe a store
  // since cleared, rewritten by other code or gone.
  enum_member("TavrinSpillState", rt::getattr(model, "spill_state"));
  rt::setattr(node, "_spill_state", spill_state("UNCACHED"));

  rt::setattr(node, "_import_statements", rt::getattr(model, "imports"));
  rt::setattr(node, "_non_module_inputs_names", rt::getattr(model, "inputs"));
  rt::setattr(node, "_non_module_outputs_names", rt::getattr(model, "outputs"));
  rt::setattr(node, "_outputs_summary", rt::getattr(model, "summary"));

  py::object captured = rt::getattr(model, "captured");
  if (rt::eq(status, node_state("SUCCESSFUL"))) {
    rt::setattr(node, "_captured", captured);
  } else if (rt::eq(status, node_state("FAILED")) && rt::truthy(captured)) {
    // The error lines are the last item; what comes before is the run's own.
    py::object item = rt::item(captured, py::int_(-1));
    if (rt::eq(rt::getattr(item, "type"), rt::lit("stream")) && rt::eq(rt::getattr(item, "name"), rt::lit("stderr"))) {
      rt::setattr(node, "_exception_msg", rt::call_method(rt::getattr(item, "text"), "split", {rt::lit("\n")}));
      py::object before = rt::item(captured, py::slice(0, -1, 1));
      if (rt::truthy(before)) rt::setattr(node, "_captured", before);
    }
  }

  if (!cache_dir.is_none()) rt::call_method(node, "load_diskcache", {}, {{"cache_dir", cache_dir}});
  return node;
}

}  // namespace snippet_node
