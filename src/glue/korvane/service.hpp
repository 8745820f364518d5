// The frame shared by the service layer's controllers: answers built through
// the controller's own builders, one guard per operation, field checks and
// paging values.  The controllers are classes on
// korvane_ai.controller.service_core.BaseController; `self` is the instance.
#pragma once

#include "korvane/pyclass.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace korvane::svc {

// fastapi.responses.JSONResponse(content=..., status_code=...)
py::object json_response(py::handle content, py::handle status_code);

// Field-map checks the base's validators and the bulk market-data check share.
// Names of `required` absent from `data` or holding None, in order.
py::list missing_fields(py::handle data, py::handle required);
// "<field> (expected <kind>, got <type>)" for each field of `types` that `data`
// holds with a value (not None) of another kind; a kind is a type or a tuple /
// list / set of types.
py::list wrong_types(py::handle data, py::handle types);
// A copy with every text value stripped of surrounding white space.
py::dict stripped(py::handle data);

// Builders, called on the controller so a subclass's builders answer.
py::object success(py::handle self, py::handle data, const std::string &message, int status = 200);
py::object error(py::handle self, const std::string &message, int status, const char *code);
py::object not_found(py::handle self, const char *resource);
py::object invalid(py::handle self, const std::string &message);  // 422 without details
py::object internal(py::handle self, const char *message);
py::object paginated(py::handle self, py::handle items, py::handle total, py::handle page, long per_page,
                     const char *message);
void info(py::handle self, const std::string &message, const char *context, py::handle user);

// The operation frame: `body` runs inside one guard; any Exception it raises
// (Python or C++) is logged through self.log_error(error, context[, user]) and
// answered internal_error_response(failure).  `user` null: no user logged.
// KeyboardInterrupt, SystemExit and the like pass on.
py::object answer_failure(py::handle self, const char *context, py::handle user, const char *failure,
                          py::error_already_set &e);

template <typename F>
py::object guarded(py::handle self, const char *context, py::handle user, const char *failure, F &&body) {
    try {
        return body();
    } catch (py::error_already_set &e) {
        return answer_failure(self, context, user, failure, e);
    } catch (py::builtin_exception &ex) {
        ex.set_error();
        py::error_already_set e;
        return answer_failure(self, context, user, failure, e);
    } catch (std::exception &ex) {
        PyErr_SetString(PyExc_RuntimeError, ex.what());
        py::error_already_set e;
        return answer_failure(self, context, user, failure, e);
    }
}

// The most characters the text column of a field holds.
struct Limit {
    const char *field;
    long most;
};
using Limits = std::initializer_list<Limit>;

// A text value of `data` longer than its column holds is refused before the
// database sees it: 422 through self.validation_error_response, "Validation
// failed: Text too long: <field> (at most <n> characters), ..." with details
// {"invalid_fields": [...]}.  All fit (or are no text): a null object.
py::object refuse_overlong(py::handle self, py::handle data, Limits limits);

// An int (not a bool) beyond the float range, as float(v) refuses with
// OverflowError: a double precision column cannot hold it either.
bool beyond_float(py::handle v);
// "<field> (beyond the float range)" for each name of `fields` whose value in
// `data` is such an int, in the order of `fields`.
py::list beyond_float_fields(py::handle data, py::handle fields);
// Those fields refused before the database sees them: 422 through
// self.validation_error_response, "Validation failed: Numbers out of range:
// <field> (beyond the float range), ..." with details {"invalid_fields": [...]}.
// None of them: a null object.
py::object refuse_beyond_float(py::handle self, py::handle data, py::handle fields);

// Required names, then kinds, each finding answered at once through
// self.handle_validation_error (422); then the stripped copy's texts against
// `limits`.  None: `clean` is the stripped copy and the answer is a null object.
py::object check_fields(py::handle self, py::handle data, py::list required, py::dict types, py::dict &clean,
                        Limits limits = {});

// Paging values of the listings: a page below 1 is 1; a page size outside
// 1..100 is 20 (the default, not the nearer bound).
struct Paging {
    py::int_ page;
    long per_page;
    py::int_ offset;  // (page - 1) * per_page
};
Paging paging(py::handle page, py::handle per_page);

// A listing paged in the database: `cls.count(conditions)` and
// `cls.where_page(conditions, per_page, offset)` (the order of where/all), so
// no more than one page of rows is read; the same answer as cutting the page
// out of the whole list.  Conditions null or empty: every record.
std::pair<py::object, py::list> page_of(py::handle cls, py::dict conditions, const Paging &p);

// [r.to_dict() for r in records]
py::list maps_of(py::handle records);

// A method: a real Python function with `params` whose body forwards `call`
// to `impl` (the interpreter binds the arguments, so a missing or unexpected
// argument is its own TypeError).
py::object define(py::handle module_name, const char *name, const char *params, const char *call, py::object impl,
                  const char *doc, py::dict env = py::dict());

// Argument checks of the operations: exact types, None only where allowed.
void want_str(py::handle v, const char *arg, bool allow_none = false);
void want_dict(py::handle v, const char *arg);
void want_list(py::handle v, const char *arg);
void want_int(py::handle v, const char *arg);

// A list of texts.
py::list names(std::initializer_list<const char *> items);

// Non-empty text (a filter that takes part).
bool filled(py::handle v);

}  // namespace korvane::svc
