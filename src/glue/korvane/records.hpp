// Helpers shared by the record classes over model.base_model.BaseModel.
#pragma once

#include "korvane/pyclass.hpp"

#include <initializer_list>
#include <string>
#include <vector>

namespace korvane {

// A finder's answer: a list or None passes, anything else is a TypeError.
py::object list_or_none(py::object answer, const char *operation);

// Text form of an id for lookups keyed by text: str(uuid) (hyphenated lower case), text unchanged.
py::str id_text(py::handle id);

// Where BaseModel.save() keeps, on the instance, why it last answered False
// after a database error: (SQLSTATE, constraint name), each None when the
// server named none (a connection lost before the answer names neither: the
// row may have been written).  Gone again at the next save().
inline constexpr const char *kSaveFailure = "_korvane_save_failure";
// A stored record's save writes the fields that differ from what it held when it
// was loaded or last saved, and the fields a record operation set through
// assign() (deactivate, update_password, revoke, update_status, ...) even when
// they hold that value: a record read before someone else's change still
// carries out its own.  The names are kept in a set on the instance under
// kAssigned, dropped once the record is stored.
inline constexpr const char *kAssigned = "_korvane_assigned";
void assign(py::handle record, const char *field, py::handle value);
// Whether `record`'s last save() was refused as a duplicate by `constraint`
// (a unique violation, SQLSTATE 23505).
bool refused_as_duplicate(py::handle record, const char *constraint);
// Whether `record`'s last save() failed on a database error (a failure is kept).
bool save_failed(py::handle record);
// Where a record class whose creation answers None in place of a record it could
// not save keeps, for its caller, why: a threading.local class attribute holding
// (for this thread) the dropped record's kSaveFailure, absent when the creation
// refused before writing.
inline constexpr const char *kDroppedSave = "_korvane_dropped_save";

}  // namespace korvane

// The pieces of the session, request and market data records made in C++:
// typed methods with written parameter lists, detail records looked up beside
// the record's module, and the life cycle of a session record.
namespace korvane::records {

// A list of column names.
py::list str_list(const std::vector<std::string> &names);

// Local wall-clock date-time without zone, microsecond resolution (datetime.now()).
py::object local_now();

// `from .base_model import BaseModel`, relative to the record module `m`.
py::object base_class(py::module_ m);

// Methods of a record class: `def name(params): return _impl(call)`.
py::object method(py::module_ m, const char *name, const char *params, const char *call, py::object impl,
                  const char *doc = nullptr);
py::object class_method(py::module_ m, const char *name, const char *params, const char *call, py::object impl,
                        const char *doc = nullptr);

// The first row of a detail answer as a dict, or None; a row of another kind is a TypeError.
py::object first_map(py::handle answer, const char *op);

// Class `cls` of the module `korvane_ai.model.<module>` (imported at the call).
py::object detail_class(py::handle record_module_name, const char *module, const char *cls);
// detail.where({key: id_text(id)})
py::object detail_where(py::handle record_module_name, const char *module, const char *cls, const char *key,
                        py::handle id);

// "N/A", "45s", "1m 0s", "1h 2m 5s" (floor division; no day unit).
std::string duration_text(py::handle seconds);

// Seconds (with fraction) from `since` to now; TypeError when they cannot be subtracted.
double seconds_since(py::handle since);

// A session record's life cycle and shared operations, added to a class namespace.
struct Detail {
    const char *method, *module, *cls, *doc;
};
struct SessionSpec {
    const char *noun;           // "backtest" / "training"
    const char *start, *complete, *fail;
    const char *start_doc, *complete_doc, *fail_doc;
    double expected_seconds;    // the progress estimate's full run
    const char *progress_doc, *running_doc, *completed_doc, *failed_doc;
    const char *active_doc, *completed_list_doc, *failed_list_doc, *by_model_doc;
    std::vector<Detail> details;  // related-row operations (rows passed on as `where` answers them)
    const char *repr_name;
};
void add_session_ops(py::module_ m, py::dict ns, const SessionSpec &spec);

// def <name>(self, <arg>): set field <field> to the map (exact dict), save, answer save's result.
void add_map_replacement(py::module_ m, py::dict ns, const char *name, const char *field, const char *doc);

// A detail record class (rows of a session or request) on BaseModel, stored on
// `m`: its `where` answers the rows as JSON-ready maps (ids and times as text),
// the form callers page through and put into answers unchanged.
py::object detail_record(py::module_ m, const char *name, const char *table, std::vector<std::string> fillable,
                         const char *doc);

}  // namespace korvane::records
