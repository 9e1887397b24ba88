// TavrinFlowHook: posts progress records as JSON to the API server of the
// notebook extension. A report is fire-and-forget: whatever goes wrong while
// sending it is logged (without headers, cookies or tokens) and never reaches
// the optimisation that sent it.
#include "rt.hpp"

namespace py = pybind11;
using rt::P;

namespace {

void append(py::handle list, py::handle item) {
  if (PyList_Append(list.ptr(), item.ptr()) < 0) rt::rethrow();
}

// "a=1; b=x=" -> {"a": "1", "b": "x="}: split at ";", strip blanks, split
// each piece at its first "=". A piece without "=" raises ValueError.
py::object parse_pairs(py::handle text) {
  py::dict pairs;
  if (text.is_none()) return pairs;
  for (py::handle raw : rt::call_method(text, "split", {rt::lit(";")})) {
    py::object piece = rt::call_method(raw, "strip", {rt::lit(" ")});
    if (PyUnicode_GET_LENGTH(piece.ptr()) == 0) continue;
    Py_ssize_t at = PyLong_AsSsize_t(rt::call_method(piece, "index", {rt::lit("=")}).ptr());
    if (at == -1 && PyErr_Occurred()) rt::rethrow();
    py::object name = rt::steal(PyUnicode_Substring(piece.ptr(), 0, at));
    // The value is kept byte for byte: signed login cookies and tokens end in
    // "=" padding, and any quoting would make the server refuse them.
    py::object value = rt::steal(PyUnicode_Substring(piece.ptr(), at + 1, PY_SSIZE_T_MAX));
    rt::set_item(pairs, name, value);
  }
  return pairs;
}

// {"a": "1", "b": "2"} -> "a=1; b=2"
py::object join_pairs(py::handle pairs) {
  py::list parts;
  PyObject *name, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(pairs.ptr(), &pos, &name, &value)) append(parts, rt::add(rt::add(name, rt::lit("=")), value));
  return rt::call_method(rt::lit("; "), "join", {parts});
}

void init(py::handle self, py::handle endpoint, py::handle header, py::handle cookie, py::handle timeout) {
  py::object headers = parse_pairs(header);
  py::object cookies = parse_pairs(cookie);
  if (PyDict_GET_SIZE(cookies.ptr()) > 0) rt::set_item(headers, rt::lit("Cookie"), join_pairs(cookies));
  if (rt::contains(cookies, rt::lit("_xsrf")))
    rt::set_item(headers, rt::lit("X-XSRFToken"), rt::item(cookies, rt::lit("_xsrf")));
  rt::setattr(self, "_endpoint", endpoint);
  rt::setattr(self, "_headers", headers);
  rt::setattr(self, "_cookies", cookies);
  rt::setattr(self, "_timeout", timeout);
}

py::object get_endpoint(py::handle self) { return rt::expect(rt::getattr(self, "_endpoint"), rt::Type::Str); }

py::object get_base_url(py::handle self) {
  py::object parts = rt::call(rt::global("urlsplit"), {}, {{"url", rt::getattr(self, "_endpoint")}});
  py::object url = rt::steal(
      PyUnicode_FromFormat("%S://%S", rt::getattr(parts, "scheme").ptr(), rt::getattr(parts, "netloc").ptr()));
  return rt::expect(url, rt::Type::Str);
}

py::object get_headers(py::handle self) { return rt::expect(rt::copy(rt::getattr(self, "_headers")), rt::Type::Dict); }
py::object get_header(py::handle self) { return rt::expect(join_pairs(rt::getattr(self, "_headers")), rt::Type::Str); }
py::object get_cookies(py::handle self) { return rt::expect(rt::copy(rt::getattr(self, "_cookies")), rt::Type::Dict); }
py::object get_cookie(py::handle self) { return rt::expect(join_pairs(rt::getattr(self, "_cookies")), rt::Type::Str); }

// Where a report went, for the log: scheme, host, port and path only. User
// names, passwords and query texts (which may hold a token) are left out, and
// a text without a host is not repeated at all.
py::object log_target(py::handle self) {
  py::object unknown = py::reinterpret_borrow<py::object>(rt::lit("the configured endpoint"));
  py::object parts;
  try {
    parts = rt::call(rt::global("urlsplit"), {}, {{"url", rt::getattr(self, "_endpoint")}});
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return unknown;
  }
  py::object netloc = rt::getattr(parts, "netloc");
  if (!rt::truthy(netloc)) return unknown;
  py::object host = rt::item(rt::call_method(netloc, "rpartition", {rt::lit("@")}), py::int_(2));
  return rt::steal(PyUnicode_FromFormat("%S://%S%S", rt::getattr(parts, "scheme").ptr(), host.ptr(),
                                        rt::getattr(parts, "path").ptr()));
}

void post(py::handle self, py::handle data) {
  py::object requests = rt::global("requests");
  try {
    py::object version = rt::getattr(rt::global("pydantic"), "__version__");
    bool v1 = rt::holds(version, Py_LT, rt::lit("2.0.0"));
    py::object text = rt::expect(rt::call_method(data, v1 ? "json" : "model_dump_json"), rt::Type::Str);
    // JSON travels as UTF-8. A text body would go out as Latin-1, with a
    // length counted in UTF-8: parameter names or messages beyond ASCII would
    // be garbled or cut off.
    py::object body = rt::call_method(text, "encode", {rt::lit("utf-8")});
    // Redirects are not followed: the login cookie and the XSRF token must
    // never reach another host.
    rt::call(rt::getattr(requests, "post"), {},
             {{"url", rt::getattr(self, "endpoint")},
              {"data", body},
              {"headers", rt::getattr(self, "headers")},
              {"cookies", rt::getattr(self, "cookies")},
              {"timeout", rt::getattr(self, "_timeout")},
              {"allow_redirects", Py_False}});
  } catch (py::error_already_set& e) {
    // Time-outs, refused connections, bad URLs or headers, a body that cannot
    // be encoded: the report is lost, the run goes on. The error's own text
    // may quote a header, a cookie or the URL, so only its kind is logged.
    if (!e.matches(rt::getattr(requests, "RequestException")) && !e.matches(PyExc_ValueError)) throw;
    py::object kind = rt::getattr(e.type(), "__name__");
    py::object logger = rt::call_method(rt::global("logging"), "getLogger", {rt::global("__name__")});
    rt::call_method(logger, "warning",
                    {rt::lit("Progress report to %s was not sent (%s); the run goes on."), log_target(self), kind});
  }
}

}  // namespace

TAVRIN_MODULE(flow_reporter, mod) {
  mod.import("logging");
  mod.import_from("typing", {"Dict", "Optional"});
  mod.import("pydantic");
  mod.import("requests");
  mod.import_from("jupyter_server.utils", {"SplitResult", "urlsplit"});
  mod.import_from("tavrin_core.misc.models", {"TavrinFlowHookDataModel"});

  // Calling a connector is posting with it: one function object under both
  // names, so a subclass that overrides post alone does not change calls.
  py::object post_fn =
      rt::function(mod, "post", post, P("self"), P("data").ann("TavrinFlowHookDataModel"), rt::returns("None"),
                   rt::doc("Post data to Jupyter server."), rt::qualname("TavrinFlowHook.post"));

  rt::Class(mod, "TavrinFlowHook", py::tuple())
      .doc("Connector for communicating from Python kernel to API server.")
      .method("__init__", init, P("endpoint").str().ann("str"), P("header").str().none().ann("Optional[str]"),
              P("cookie").str().none().ann("Optional[str]"), P("timeout").int_().def(py::int_(30)).ann("int"),
              rt::returns("None"))
      .property("endpoint", get_endpoint, rt::returns("str"), rt::doc("Endpoint of API."))
      .property("base_url", get_base_url, rt::returns("str"), rt::doc("Base URL of API."))
      .property("headers", get_headers, rt::returns("Dict[str, str]"), rt::doc("Headers to access Jupyter server."))
      .property("header", get_header, rt::returns("str"), rt::doc("Header to access Jupyter server."))
      .property("cookies", get_cookies, rt::returns("Dict[str, str]"), rt::doc("Cookies to access Jupyter server."))
      .property("cookie", get_cookie, rt::returns("str"), rt::doc("Cookie to access Jupyter server."))
      .method("post", post_fn)
      .method("__call__", post_fn)
      .build();
}
