// The three envelopes and the eight builders of the answers.
#include "core.hpp"

namespace core {

namespace {

using korvane::svc::want_str;

// Status codes, counts and page values: plain int only (no bool, no IntEnum member).
void want_int(py::handle v, const char *arg) { korvane::require(v, korvane::Kind::Int, arg); }

// The instance is ignored. The body always carries success true, the message and the data,
// whatever data is.
py::object success_response(py::object, py::object data, py::object message, py::object status_code) {
    want_str(message, "message");
    want_int(status_code, "status_code");
    py::dict body;
    body["success"] = true;
    body["message"] = message;
    body["data"] = data;
    return korvane::svc::json_response(body, status_code);
}

py::object error_response(py::object, py::object message, py::object status_code, py::object error_code,
                          py::object details) {
    want_str(message, "message");
    want_int(status_code, "status_code");
    // error_code may be None, and the key is set even then.
    want_str(error_code, "error_code", true);
    py::dict body;
    body["success"] = false;
    body["message"] = message;
    body["error_code"] = error_code;
    // Empty details (None, False, 0, "", [], {}) give the same envelope as none.
    if (py::bool_(details)) body["details"] = details;
    return korvane::svc::json_response(body, status_code);
}

// Goes through self.error_response, so an override in a subclass also shapes these answers. `if
// (details)` tests for a null handle, not for truthiness: a None passed from
// validation_error_response is forwarded, and error_response then drops it as empty.
py::object shortcut(py::object self, py::object message, int status, const char *code, py::object details = {}) {
    if (details) {
        return self.attr("error_response")(py::arg("message") = message, py::arg("status_code") = status,
                                           py::arg("error_code") = code, py::arg("details") = details);
    }
    return self.attr("error_response")(py::arg("message") = message, py::arg("status_code") = status,
                                       py::arg("error_code") = code);
}

// Checks every argument's kind, derives the page count and the two flags, and always answers 200.
py::object paginated_response(py::object, py::object data, py::object total, py::object page, py::object per_page,
                              py::object message) {
    korvane::require(data, korvane::Kind::List, "data");
    want_int(total, "total");
    want_int(page, "page");
    want_int(per_page, "per_page");
    want_str(message, "message");
    // floor((total + per_page - 1) / per_page): the ceiling for total >= 0, per_page >= 1;
    // a per_page of 0 raises ZeroDivisionError to the caller.
    py::object total_pages = (total + per_page - py::int_(1)).attr("__floordiv__")(per_page);
    // A NotImplemented result from __floordiv__ becomes a TypeError instead of a page count.
    if (total_pages.is(py::handle(Py_NotImplemented))) throw py::type_error("page count");
    py::dict block;
    block["total"] = total;
    block["page"] = page;
    block["per_page"] = per_page;
    block["total_pages"] = total_pages;
    // On page 6 of 6, has_next is false. has_prev depends only on the page being above 1, even
    // past the last page.
    block["has_next"] = py::bool_(page < total_pages);
    block["has_prev"] = py::bool_(page > py::int_(1));
    py::dict body;
    body["success"] = true;
    body["message"] = message;
    body["data"] = data;
    body["pagination"] = block;
    return korvane::svc::json_response(body, py::int_(200));
}

}  // namespace

void add_envelopes(py::handle name, py::dict ns) {
    // env puts _OK and _BAD_REQUEST in scope of the signature strings, so their defaults are
    // fastapi's status constants.
    py::object status = korvane::imp("fastapi").attr("status");
    py::dict env;
    env["_OK"] = status.attr("HTTP_200_OK");
    env["_BAD_REQUEST"] = status.attr("HTTP_400_BAD_REQUEST");
    auto def = [&](const char *fn, const char *params, const char *call, py::object impl, const char *doc) {
        ns[fn] = korvane::svc::define(name, fn, params, call, std::move(impl), doc, env);
    };
    def("success_response", "self, data=None, message='Success', status_code=_OK",
        "self, data, message, status_code", py::cpp_function(&success_response),
        "Success answer: {success: true, message, data} with status_code (200 by default).");
    def("error_response", "self, message, status_code=_BAD_REQUEST, error_code=None, details=None",
        "self, message, status_code, error_code, details", py::cpp_function(&error_response),
        "Error answer: {success: false, message, error_code[, details]}; details only when non-empty.");
    def("not_found_response", "self, resource='Resource'", "self, resource",
        py::cpp_function([](py::object self, py::object resource) {
            want_str(resource, "resource");
            // The resource name is followed by " not found", e.g. "Backtest session not found".
            return shortcut(self, py::str(resource.cast<std::string>() + " not found"), 404, "NOT_FOUND");
        }),
        "404 NOT_FOUND answer: '<resource> not found'.");
    def("validation_error_response", "self, message, details=None", "self, message, details",
        py::cpp_function([](py::object self, py::object message, py::object details) {
            want_str(message, "message");
            // details travel as given; error_response leaves them out of the body when they are
            // empty.
            return shortcut(self, message, 422, "VALIDATION_ERROR", details);
        }),
        "422 VALIDATION_ERROR answer with optional details.");
    def("unauthorized_response", "self, message='Unauthorized'", "self, message",
        py::cpp_function([](py::object self, py::object message) {
            want_str(message, "message");
            return shortcut(self, message, 401, "UNAUTHORIZED");
        }),
        "401 UNAUTHORIZED answer.");
    def("forbidden_response", "self, message='Forbidden'", "self, message",
        py::cpp_function([](py::object self, py::object message) {
            want_str(message, "message");
            return shortcut(self, message, 403, "FORBIDDEN");
        }),
        "403 FORBIDDEN answer.");
    def("internal_error_response", "self, message='Internal server error'", "self, message",
        py::cpp_function([](py::object self, py::object message) {
            want_str(message, "message");
            return shortcut(self, message, 500, "INTERNAL_ERROR");
        }),
        "500 INTERNAL_ERROR answer.");
    def("paginated_response", "self, data, total, page, per_page, message='Success'",
        "self, data, total, page, per_page, message", py::cpp_function(&paginated_response),
        "Listing answer (200): the page's items and the pagination block "
        "{total, page, per_page, total_pages, has_next, has_prev}.");
}

}  // namespace core
