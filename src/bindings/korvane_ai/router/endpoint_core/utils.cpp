// Request utilities of BaseRouter: request and response log lines, paging,
// identifier and date-range checks, and the standard HTTP error raisers.
#include "core.hpp"

#include "korvane/pydef.hpp"

namespace core {
namespace {

namespace web = korvane::web;
using korvane::Kind;
using korvane::require;

// Builds a dict of the endpoint, which is str of self.prefix, and the data under key, then logs
// prefix followed by that dict at info level; a None or empty user_id is left out of the line.
void log_line(py::object self, const char *prefix, const char *key, py::object data, py::object user_id) {
    py::dict log_data;
    log_data["endpoint"] = py::str(self.attr("prefix"));
    log_data[key] = data;
    if (!user_id.is_none() && py::len(user_id) > 0) log_data["user_id"] = user_id;
    korvane::log_info(logger, prefix + korvane::str_of(log_data));
}

void log_request(py::object self, py::object request_data, py::object user_id) {
    require(request_data, Kind::Dict, "request_data");
    require(user_id, Kind::Str, "user_id", true);
    log_line(self, "API Request: ", "data", request_data, user_id);
}

void log_response(py::object self, py::object response_data, py::object user_id) {
    require(response_data, Kind::Dict, "response_data");
    require(user_id, Kind::Str, "user_id", true);
    log_line(self, "API Response: ", "response", response_data, user_id);
}

// The first parameter is the unused self. A page below 1 becomes 1; a per_page below 1 falls back
// to 10 and one above 100 is cut to 100: (0, 250) gives (1, 100) and (3, 0) gives (3, 10).
py::tuple validate_pagination(py::object, py::object page, py::object per_page) {
    require(page, Kind::Int, "page");
    require(per_page, Kind::Int, "per_page");
    py::int_ p = page, n = per_page;
    if (p < py::int_(1)) p = py::int_(1);
    if (n < py::int_(1)) n = py::int_(10);
    else if (n > py::int_(100)) n = py::int_(100);
    return py::make_tuple(p, n);
}

// Every "Z" becomes "+00:00" before fromisoformat, so a text ending in Z parses as an aware UTC
// moment.
py::object parse_moment(py::object text) {
    py::object fixed = text.attr("replace")("Z", "+00:00");
    return korvane::imp("datetime").attr("datetime").attr("fromisoformat")(fixed);
}

// Returns the two parsed datetimes; equal moments are refused too, since start must be strictly
// before end.
py::tuple validate_date_range(py::object, py::object start_date, py::object end_date) {
    require(start_date, Kind::Str, "start_date");
    require(end_date, Kind::Str, "end_date");
    py::object start, end;
    try {
        start = parse_moment(start_date);
        end = parse_moment(end_date);
    } catch (py::error_already_set &e) {
        // Only ValueError, a bad format, becomes a 400 with the parser's text; any other error
        // reaches the caller unchanged.
        if (!e.matches(PyExc_ValueError)) throw;
        web::raise_http(400, "Invalid date format: " + korvane::error_text(e));
    }
    // Ordering an aware moment against a naive one is a TypeError for the caller.
    if (!(start < end))
        web::raise_http(400, "Invalid date format: Start date must be before end date");
    return py::make_tuple(start, end);
}

// Returns the input string, not a UUID object; with the default field_name of "ID", a bad value
// raises 400 "Invalid ID format".
py::object validate_uuid(py::object, py::object uuid_str, py::object field_name) {
    require(uuid_str, Kind::Str, "uuid_str");
    require(field_name, Kind::Str, "field_name");
    try {
        korvane::imp("uuid").attr("UUID")(uuid_str);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        web::raise_http(400, "Invalid " + field_name.cast<std::string>() + " format");
    }
    return uuid_str;
}

// Always raises: a 422 whose detail is a dict holding the message "Validation failed" and the
// caller's dict under details.
void handle_validation_error(py::object, py::object error_details) {
    require(error_details, Kind::Dict, "error_details");
    py::dict detail;
    detail["message"] = "Validation failed";
    detail["details"] = error_details;
    web::raise_http(422, detail);
}

// handle_not_found appends " not found"; the others raise their text as it is.
py::object raiser(py::handle module_name, const char *name, const char *arg, const char *fallback, int status,
                  const char *suffix, const char *doc) {
    // The Python function's argument defaults to _fallback from env, so handle_not_found() raises
    // 404 "Resource not found" and handle_not_found("Model") raises 404 "Model not found".
    std::string tail = suffix;
    py::dict env;
    env["_fallback"] = fallback;
    return korvane::python_def(
        name, std::string("self, ") + arg + "=_fallback", std::string("self, ") + arg,
        py::cpp_function([status, tail, arg](py::object, py::object text) {
            // arg points to a string literal from add_utils, which lives for the whole program, so
            // the lambda may keep the pointer.
            require(text, Kind::Str, arg);
            web::raise_http(status, text.cast<std::string>() + tail);
        }),
        env, doc, py::reinterpret_borrow<py::object>(module_name));
}

}  // namespace

void add_utils(py::handle module_name, py::dict ns) {
    py::object mod = py::reinterpret_borrow<py::object>(module_name);
    // Each entry is a Python function named name whose default texts may refer to names bound in
    // env, as _id below.
    auto def = [&](const char *name, const char *params, const char *call, py::cpp_function fn, const char *doc,
                   py::dict env = py::dict()) {
        ns[name] = korvane::python_def(name, params, call, fn, env, doc, mod);
    };
    def("log_request", "self, request_data, user_id=None", "self, request_data, user_id",
        py::cpp_function(&log_request), "Log API request for debugging");
    def("log_response", "self, response_data, user_id=None", "self, response_data, user_id",
        py::cpp_function(&log_response), "Log API response for debugging");
    def("validate_pagination_params", "self, page, per_page", "self, page, per_page",
        py::cpp_function(&validate_pagination), "Validate and normalize pagination parameters");
    def("validate_date_range", "self, start_date, end_date", "self, start_date, end_date",
        py::cpp_function(&validate_date_range), "Validate date range parameters");
    // Binds _id, the default of field_name, to "ID".
    py::dict id_env;
    id_env["_id"] = "ID";
    def("validate_uuid", "self, uuid_str, field_name=_id", "self, uuid_str, field_name",
        py::cpp_function(&validate_uuid), "Validate UUID format", id_env);
    def("handle_validation_error", "self, error_details", "self, error_details",
        py::cpp_function(&handle_validation_error), "Handle validation errors consistently");
    // Each raiser checks its argument is a str and raises its fixed status; only handle_not_found
    // adds a suffix.
    ns["handle_not_found"] = raiser(module_name, "handle_not_found", "resource", "Resource", 404, " not found",
                                    "Handle not found errors consistently");
    ns["handle_unauthorized"] = raiser(module_name, "handle_unauthorized", "message", "Unauthorized", 401, "",
                                       "Handle unauthorized errors consistently");
    ns["handle_forbidden"] = raiser(module_name, "handle_forbidden", "message", "Forbidden", 403, "",
                                    "Handle forbidden errors consistently");
    ns["handle_internal_error"] = raiser(module_name, "handle_internal_error", "message", "Internal server error",
                                         500, "", "Handle internal server errors consistently");
}

}  // namespace core
