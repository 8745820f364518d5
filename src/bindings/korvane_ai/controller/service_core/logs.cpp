// Log lines with a context and an acting user, and the date, time and id formats.
#include "core.hpp"

namespace core {

namespace {

using korvane::svc::want_str;

std::string line(const char *head, py::handle context, const std::string &text, py::handle user) {
    want_str(context, "context");
    want_str(user, "user_id", true);
    std::string out = head + context.cast<std::string>() + ": " + text;
    if (!user.is_none() && PyUnicode_GET_LENGTH(user.ptr()) > 0) out += " (User: " + user.cast<std::string>() + ")";
    return out;
}

void log_error(py::object self, py::object error, py::object context, py::object user) {
    if (!PyExceptionInstance_Check(error.ptr())) korvane::raise_arg_type("error", "Exception", error);
    std::string text = line("Error in ", context, py::str(error), user);
    // The failure's own trace goes with the line (exc_info takes the exception).
    self.attr("logger").attr("error")(text, py::arg("exc_info") = error);
}

void log_plain(py::object self, const char *level, const char *head, py::object message, py::object context,
               py::object user) {
    want_str(message, "message");
    self.attr("logger").attr(level)(line(head, context, message.cast<std::string>(), user));
}

bool is_temporal(py::handle v) {
    py::handle dt = KORVANE_ONCE(korvane::imp("datetime"));
    return py::isinstance(v, dt.attr("date")) || py::isinstance(v, dt.attr("time"));
}

py::object format_datetime(py::object dt) {
    if (dt.is_none()) return dt;
    if (is_temporal(dt)) return dt.attr("isoformat")();
    return py::str(dt);
}

// The ISO 8601 forms that Python and PostgreSQL both read, with the same
// meaning, so a date the controllers accept is one the records can store:
// YYYY-MM-DD or YYYYMMDD, then optionally [T or blank] and a time HH:MM[:SS]
// or HHMM[SS], seconds with an optional .fraction; after a time optionally Z
// or +HH[[:]MM] / -HH[[:]MM].  Python alone reads week dates, hours alone and
// comma fractions; after a bare date it reads "+05:00" as a time of day,
// where PostgreSQL reads an offset.
bool stored_form(py::handle text) {
    PyObject *s = text.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s), i = 0;
    auto at = [&](Py_ssize_t k) -> Py_UCS4 { return k < n ? PyUnicode_READ_CHAR(s, k) : 0; };
    auto digit = [&](Py_ssize_t k) { return at(k) >= '0' && at(k) <= '9'; };
    auto digits = [&](int count) {
        for (int k = 0; k < count; ++k, ++i)
            if (!digit(i)) return false;
        return true;
    };
    auto lit = [&](Py_UCS4 c) { return at(i) == c ? (++i, true) : false; };
    if (!digits(4)) return false;
    bool extended = lit('-');
    if (!digits(2) || (extended && !lit('-')) || !digits(2)) return false;
    if (i == n) return true;
    if (at(i) != 'T' && at(i) != ' ') return false;
    ++i;
    if (!digits(2)) return false;
    bool colons = lit(':');
    if (!digits(2)) return false;
    if (colons ? lit(':') : digit(i)) {
        if (!digits(2)) return false;
        if (lit('.')) {
            if (!digits(1)) return false;
            while (digit(i)) ++i;
        }
    }
    if (lit('Z')) return i == n;
    if (at(i) == '+' || at(i) == '-') {
        ++i;
        if (!digits(2)) return false;
        lit(':');
        if (i < n && !digits(2)) return false;
    }
    return i == n;
}

[[noreturn]] void unreadable(py::handle value, py::error_already_set *cause) {
    std::string text = "Invalid date " + py::repr(value).cast<std::string>() +
                       ": expected ISO 8601 such as YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS";
    if (cause != nullptr) korvane::raise_from(korvane::builtin("ValueError"), text, *cause);
    throw py::value_error(text);
}

// ISO 8601 text (a date, or a date and time with an optional offset or Z) as
// a naive local date-time, the form the records store and hand out, so any
// two answers order; unreadable text is a ValueError.
py::object parse_date(py::object value) {
    want_str(value, "value");
    if (!stored_form(value)) unreadable(value, nullptr);
    py::object datetime = korvane::imp("datetime").attr("datetime");
    py::object parsed;
    try {
        parsed = datetime.attr("fromisoformat")(value);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        unreadable(value, &e);
    }
    if (!parsed.attr("tzinfo").is_none()) parsed = parsed.attr("astimezone")().attr("replace")(py::arg("tzinfo") = py::none());
    return parsed;
}

}  // namespace

void add_logs(py::handle name, py::dict ns) {
    auto def = [&](const char *fn, const char *params, const char *call, py::object impl, const char *doc) {
        ns[fn] = korvane::svc::define(name, fn, params, call, std::move(impl), doc);
    };
    def("log_error", "self, error, context='', user_id=None", "self, error, context, user_id",
        py::cpp_function(&log_error),
        "Error line 'Error in <context>: <error>[ (User: <user_id>)]' with the error's trace.");
    def("log_info", "self, message, context='', user_id=None", "self, message, context, user_id",
        py::cpp_function([](py::object self, py::object message, py::object context, py::object user) {
            log_plain(self, "info", "Info in ", message, context, user);
        }),
        "Info line 'Info in <context>: <message>[ (User: <user_id>)]'.");
    def("log_warning", "self, message, context='', user_id=None", "self, message, context, user_id",
        py::cpp_function([](py::object self, py::object message, py::object context, py::object user) {
            log_plain(self, "warning", "Warning in ", message, context, user);
        }),
        "Warning line 'Warning in <context>: <message>[ (User: <user_id>)]'.");
    def("format_datetime", "self, dt", "dt", py::cpp_function(&format_datetime),
        "ISO 8601 text of a date, time or date-time; None for None; str() of anything else.");
    def("format_uuid", "self, uuid_value", "uuid_value", py::cpp_function([](py::object v) -> py::object {
            return v.is_none() ? v : py::object(py::str(v));
        }),
        "Text form of an identifier (canonical for a UUID); None for None.");
    def("parse_date", "self, value", "value", py::cpp_function(&parse_date),
        "A date text (YYYY-MM-DD or YYYYMMDD, optionally with [T ]HH:MM[:SS[.ffffff]] or HHMM[SS[.ffffff]]\n"
        "and then an optional Z or offset) as a naive local datetime; ValueError for text in any other\n"
        "form or naming no real moment.");
}

}  // namespace core
