/*
 * Implements the controllers' shared frame: field-map checks (missing, wrongly typed, overlong
 * text, ints beyond the float range) that collect their findings as lists, builders that hand
 * keyword dicts to the controller's own response methods, and the failure path that logs an
 * exception and answers an internal error. check_fields runs the base validators in a fixed order
 * and stops at the first finding. paging and page_of turn raw page arguments into an offset and
 * read only that slice through the record class. Several functions return a null py::object to
 * mean nothing was refused, so callers test the result before going on.
 */
#include "korvane/service.hpp"

#include "korvane/checks.hpp"
#include "korvane/numbers.hpp"
#include "korvane/once.hpp"
#include "korvane/pydef.hpp"

namespace korvane::svc {

// Keyword calls of the answers go through a dict: `py::arg(name) = value` names the
// value's C++ type at every call (the glue builds with detailed cast errors, which
// demangle it), a measurable share of a small request.
py::object json_response(py::handle content, py::handle status_code) {
    py::handle cls = KORVANE_ONCE(imp("fastapi.responses").attr("JSONResponse"));
    py::dict kw;
    kw["content"] = content;
    kw["status_code"] = status_code;
    return cls(**kw);
}

py::list missing_fields(py::handle data, py::handle required) {
    py::list out;
    for (auto name : required) {
        // data must be a real dict, because the PyDict calls do not check its type. A null result
        // means either absent or failed, and PyErr_Occurred tells them apart, so an unhashable
        // name raises instead of being reported as missing.
        PyObject *v = PyDict_GetItemWithError(data.ptr(), name.ptr());
        if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
        // None counts as missing: {"name": None} with required ["name"] gives ["name"].
        if (v == nullptr || v == Py_None) out.append(name);
    }
    return out;
}

namespace {

// The accepted types of an expected kind and the name the entries give it.
std::pair<py::object, std::string> kind_of(py::handle expected) {
    // A single type is used as it is and named by its __name__, so int gives (int, "int").
    if (PyType_Check(expected.ptr())) return {py::reinterpret_borrow<py::object>(expected), py::str(expected.attr("__name__"))};
    py::list names;
    for (auto t : expected) names.append(t.attr("__name__"));
    // A set has no order, so its names are sorted to keep the message stable: {str, int} gives
    // "int or str". Lists and tuples keep their given order.
    if (PyAnySet_Check(expected.ptr())) names.attr("sort")();
    // isinstance needs a tuple, so a list or set of types is converted.
    py::object accepted = builtin("tuple")(expected);
    return {accepted, py::str(py::str(" or ").attr("join")(names))};
}

}  // namespace

py::list wrong_types(py::handle data, py::handle types) {
    py::list out;
    py::list items = py::reinterpret_borrow<py::dict>(types).attr("items")();
    for (py::handle item : items) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        PyObject *v = PyDict_GetItemWithError(data.ptr(), kv[0].ptr());
        if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (v == nullptr || v == Py_None) continue;  // absence is for the required test; null passes
        py::object value = py::reinterpret_borrow<py::object>(v);
        auto [accepted, name] = kind_of(kv[1]);
        // A result of -1 is an error, for example a kind that is not a type, and it is raised.
        int ok = PyObject_IsInstance(value.ptr(), accepted.ptr());
        if (ok < 0) throw py::error_already_set();
        if (ok) continue;
        // A field "age" of kind int holding "3" gives "age (expected int, got str)".
        out.append(py::str(kv[0]).cast<std::string>() + " (expected " + name + ", got " + Py_TYPE(v)->tp_name + ")");
    }
    return out;
}

py::dict stripped(py::handle data) {
    py::dict out;
    py::list items = py::reinterpret_borrow<py::dict>(data).attr("items")();
    for (py::handle item : items) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        // Only str values are stripped. Numbers, None and nested containers go into the copy as
        // the same objects.
        out[kv[0]] = PyUnicode_Check(kv[1].ptr()) ? kv[1].attr("strip")() : py::object(kv[1]);
    }
    return out;
}

py::object success(py::handle self, py::handle data, const std::string &message, int status) {
    py::dict kw;
    kw["data"] = data;
    kw["message"] = message;
    kw["status_code"] = status;
    return self.attr("success_response")(**kw);
}

py::object error(py::handle self, const std::string &message, int status, const char *code) {
    py::dict kw;
    kw["status_code"] = status;
    // A null code is sent as error_code None.
    kw["error_code"] = code ? py::object(py::str(code)) : py::object(py::none());
    return self.attr("error_response")(message, **kw);
}

py::object not_found(py::handle self, const char *resource) { return self.attr("not_found_response")(resource); }

py::object invalid(py::handle self, const std::string &message) {
    return self.attr("validation_error_response")(message);
}

py::object internal(py::handle self, const char *message) { return self.attr("internal_error_response")(message); }

py::object paginated(py::handle self, py::handle items, py::handle total, py::handle page, long per_page,
                     const char *message) {
    py::dict kw;
    kw["data"] = items;
    kw["total"] = total;
    kw["page"] = page;
    kw["per_page"] = per_page;
    kw["message"] = message;
    return self.attr("paginated_response")(**kw);
}

void info(py::handle self, const std::string &message, const char *context, py::handle user) {
    self.attr("log_info")(message, context, user);
}

py::object answer_failure(py::handle self, const char *context, py::handle user, const char *failure,
                          py::error_already_set &e) {
    // Anything outside Exception, such as KeyboardInterrupt, is rethrown untouched.
    if (!e.matches(PyExc_Exception)) throw;
    py::object err = e.value();
    // The failure is the exception being handled while it is logged, as in an except block.
    PyObject *before = PyErr_GetHandledException();
    PyErr_SetHandledException(err.ptr());
    try {
        // A null user selects the two-argument log_error form.
        if (user) self.attr("log_error")(err, context, user);
        else self.attr("log_error")(err, context);
    } catch (py::error_already_set &log_failure) {
        // A logging call that raises an Exception is dropped so the internal answer still goes
        // out. Any other exception first restores the previous handled exception and then
        // propagates.
        if (!log_failure.matches(PyExc_Exception)) {
            PyErr_SetHandledException(before);
            Py_XDECREF(before);
            throw;
        }
    }
    PyErr_SetHandledException(before);
    Py_XDECREF(before);
    return internal(self, failure);
}

py::object refuse_overlong(py::handle self, py::handle data, Limits limits) {
    py::list entries;
    // Data that is not a dict is not refused here.
    if (!PyDict_Check(data.ptr())) return py::object();
    for (const Limit &l : limits) {
        // The lookup uses a C-string key, and the API gives null both for an absent key and for a
        // failed lookup, so either case is skipped.
        PyObject *v = PyDict_GetItemString(data.ptr(), l.field);  // borrowed
        // Length is counted in code points and non-text values are skipped. With {"name", 255}, a
        // 256-character name gives "name (at most 255 characters)".
        if (v == nullptr || !PyUnicode_Check(v) || PyUnicode_GET_LENGTH(v) <= l.most) continue;
        entries.append(std::string(l.field) + " (at most " + std::to_string(l.most) + " characters)");
    }
    if (py::len(entries) == 0) return py::object();
    py::dict details;
    details["invalid_fields"] = entries;
    std::string message = "Validation failed: Text too long: " + py::str(py::str(", ").attr("join")(entries)).cast<std::string>();
    return self.attr("validation_error_response")(message, details);
}

bool beyond_float(py::handle v) {
    // bool is an int subclass, so True and False are excluded.
    if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) return false;
    // Only -1.0 with an error set means failure. The int -1 itself converts to -1.0 without an
    // error and passes. A value like 10**400 overflows.
    if (PyLong_AsDouble(v.ptr()) != -1.0 || !PyErr_Occurred()) return false;
    // Errors other than overflow are raised, not treated as out of range.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
    return true;
}

py::list beyond_float_fields(py::handle data, py::handle fields) {
    py::list out;
    if (!PyDict_Check(data.ptr())) return out;
    for (py::handle f : fields) {
        PyObject *v = PyDict_GetItemWithError(data.ptr(), f.ptr());
        if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
        // Absent keys, None and values that are not ints are not reported.
        if (v != nullptr && beyond_float(v)) out.append(py::str(f).cast<std::string>() + " (beyond the float range)");
    }
    return out;
}

py::object refuse_beyond_float(py::handle self, py::handle data, py::handle fields) {
    py::list entries = beyond_float_fields(data, fields);
    if (py::len(entries) == 0) return py::object();
    py::dict details;
    details["invalid_fields"] = entries;
    std::string message =
        "Validation failed: Numbers out of range: " + py::str(py::str(", ").attr("join")(entries)).cast<std::string>();
    return self.attr("validation_error_response")(message, details);
}

py::object check_fields(py::handle self, py::handle data, py::list required, py::dict types, py::dict &clean,
                        Limits limits) {
    // The validators are called through self so subclass overrides take part. Because missing
    // names are checked first, a body that both lacks a field and has a wrong type gets only the
    // missing finding.
    py::object missing = self.attr("validate_required_fields")(data, required);
    if (py::len(missing) > 0) return self.attr("handle_validation_error")(missing);
    py::object wrong = self.attr("validate_field_types")(data, types);
    // An empty list fills the missing-fields position.
    if (py::len(wrong) > 0) return self.attr("handle_validation_error")(py::list(), wrong);
    // The length limits are judged on the stripped copy, so surrounding spaces do not count
    // against a column.
    py::dict copy = self.attr("sanitize_input")(data);
    if (py::object refused = refuse_overlong(self, copy, limits)) return refused;
    // clean is assigned only when every check passed. On a refusal the caller's dict is left as it
    // was.
    clean = copy;
    return py::object();
}

Paging paging(py::handle page, py::handle per_page) {
    Paging p;
    py::int_ one(1);
    // The page stays a Python int, so a huge page number does not overflow. A page of 0 or -5
    // becomes 1.
    p.page = py::bool_(py::reinterpret_borrow<py::object>(page) < one) ? one : py::reinterpret_borrow<py::int_>(page);
    py::int_ size = py::reinterpret_borrow<py::int_>(per_page);
    // A size of 0 or 101 becomes 20, not the nearer bound 1 or 100, so to_int only ever sees
    // 1..100.
    p.per_page = (py::bool_(size < one) || py::bool_(size > py::int_(100))) ? 20 : to_int<long>(size);  // within 1..100 here
    // Page 3 with 20 per page gives offset 40.
    p.offset = py::int_((p.page - one) * py::int_(p.per_page));
    return p;
}

std::pair<py::object, py::list> page_of(py::handle cls, py::dict conditions, const Paging &p) {
    py::object total = cls.attr("count")(conditions);
    // With a total of 45, page 4 and 20 per page, the offset is 60, so the answer is empty and no
    // rows are queried.
    if (!py::bool_(p.offset < total)) return {total, py::list()};  // past the end: no rows to read
    return {total, py::list(cls.attr("where_page")(conditions, p.per_page, p.offset))};
}

py::list maps_of(py::handle records) {
    py::list out;
    // None gives an empty list rather than an iteration error.
    if (records.is_none()) return out;
    for (auto r : records) out.append(r.attr("to_dict")());
    return out;
}

py::object define(py::handle module_name, const char *name, const char *params, const char *call, py::object impl,
                  const char *doc, py::dict env) {
    return python_def(name, params, call, std::move(impl), env, doc, py::reinterpret_borrow<py::object>(module_name));
}

void want_str(py::handle v, const char *arg, bool allow_none) { require(v, Kind::Str, arg, allow_none); }
void want_dict(py::handle v, const char *arg) { require(v, Kind::Dict, arg); }
void want_list(py::handle v, const char *arg) { require(v, Kind::List, arg); }
void want_int(py::handle v, const char *arg) { require(v, Kind::Int, arg); }

py::list names(std::initializer_list<const char *> items) {
    py::list out;
    for (const char *s : items) out.append(s);
    return out;
}

// Empty text, None and non-text values count as unset, so list_page leaves that filter out.
bool filled(py::handle v) { return PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) > 0; }

}  // namespace korvane::svc
