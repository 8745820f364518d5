// FilteredAPIRouter: the web framework router of every BaseRouter.  FastAPI
// matches a request against an included router by trying each of its routes
// in turn, at a few microseconds a route, so a request for the last router
// included pays for every route before it.  A route can only match a path that
// holds its literal head (the path up to its first parameter, compared as
// text: Starlette matches literal parts literally), so a router none of whose
// heads the request path holds answers "no match" at once; any other request
// is matched by FastAPI as before.
#include "core.hpp"

namespace core {

py::handle api_router;

namespace {

py::handle g_none;    // starlette.routing.Match.NONE
py::handle g_cached;  // interned "_korvane_route_heads"

// The heads of the router's routes, kept on the router with the routes they
// were read from and read again when the route list differs.
py::tuple heads_of(py::handle self) {
    py::object routes = self.attr("routes");
    if (!PyList_Check(routes.ptr())) return py::make_tuple(py::str(""));
    py::dict state = self.attr("__dict__");
    PyObject *kept = PyDict_GetItemWithError(state.ptr(), g_cached.ptr());  // borrowed
    if (kept == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (kept != nullptr && PyTuple_Check(kept) && PyTuple_GET_SIZE(kept) == 2) {
        PyObject *seen = PyTuple_GET_ITEM(kept, 0);
        Py_ssize_t n = PyList_GET_SIZE(routes.ptr());
        bool same = PyTuple_Check(seen) && PyTuple_GET_SIZE(seen) == n;
        for (Py_ssize_t i = 0; same && i < n; ++i)
            same = PyTuple_GET_ITEM(seen, i) == PyList_GET_ITEM(routes.ptr(), i);
        if (same) return py::reinterpret_borrow<py::tuple>(PyTuple_GET_ITEM(kept, 1));
    }
    py::tuple seen = py::tuple(routes);
    py::list heads;
    for (py::handle route : seen) {
        py::object path = py::getattr(route, "path", py::none());
        py::object head = py::str("");  // a route without a text path could match anything
        if (PyUnicode_Check(path.ptr())) {
            py::ssize_t brace = py::cast<py::ssize_t>(path.attr("find")("{"));
            head = brace < 0 ? path : path[py::slice(0, brace, 1)];
        }
        int dup = PySequence_Contains(heads.ptr(), head.ptr());
        if (dup < 0) throw py::error_already_set();
        if (!dup) heads.append(head);
    }
    py::tuple out(heads);
    state[g_cached] = py::make_tuple(seen, out);
    return out;
}

py::object matches(py::object self, py::object scope) {
    PyObject *path = PyDict_Check(scope.ptr()) ? PyDict_GetItemString(scope.ptr(), "path") : nullptr;  // borrowed
    if (path != nullptr && PyUnicode_Check(path)) {
        py::object hold = py::reinterpret_borrow<py::object>(path);
        bool possible = false;
        for (py::handle head : heads_of(self)) {
            Py_ssize_t at = PyUnicode_Find(path, head.ptr(), 0, PyUnicode_GET_LENGTH(path), 1);
            if (at == -2) throw py::error_already_set();
            if (at >= 0) {
                possible = true;
                break;
            }
        }
        if (!possible) return py::make_tuple(py::reinterpret_borrow<py::object>(g_none), py::dict());
    }
    return korvane::super_attr(api_router, self, "matches")(scope);
}

}  // namespace

void add_api_router(py::module_ m) {
    py::object base = korvane::web::fastapi("APIRouter");
    py::dict ns;
    ns["__doc__"] = "fastapi.APIRouter that answers no match at once for a path none of its routes can match.";
    // A FastAPI that matches included routers another way never calls it: nothing to filter then.
    if (py::hasattr(base, "matches"))
        ns["matches"] = korvane::method("matches", &matches, py::arg("self"), py::arg("scope"),
                                        "FastAPI's match, after the test of the route heads.");
    g_none = korvane::leak(korvane::imp("starlette.routing").attr("Match").attr("NONE"));
    g_cached = korvane::leak(py::reinterpret_steal<py::object>(PyUnicode_InternFromString("_korvane_route_heads")));
    api_router = korvane::leak(korvane::new_class(m, "FilteredAPIRouter", py::make_tuple(base), ns));
}

}  // namespace core
