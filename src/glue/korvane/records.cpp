/*
 * Implements the record helpers: assign records each field a record operation sets in a
 * per-instance set, save failures are read back from the instance dict, and
 * records::add_session_ops and detail_record fill class namespaces with Python-visible methods
 * whose bodies are C++ lambdas wrapped through python_def. Session operations change fields
 * through assign and then call the record's own save(), while detail lookups import their class
 * beside the record's module at each call. Time values come from local_now, which builds a naive
 * datetime from the system clock.
 */
#include "korvane/records.hpp"

#include <string>

#include "korvane/checks.hpp"
#include "korvane/pydef.hpp"
#include "korvane/relimport.hpp"

#include <datetime.h>

#include <ctime>


namespace korvane {

void assign(py::handle record, const char *field, py::handle value) {
    py::setattr(record, field, value);
    py::object state = record.attr("__dict__");
    if (!PyDict_Check(state.ptr())) throw py::type_error("a record's __dict__ must be a dict");
    PyObject *names = PyDict_GetItemString(state.ptr(), kAssigned);  // borrowed
    py::object kept;
    // A missing or non-set entry is replaced by a new set, so the name set always exists after the
    // first assign; adding the same field twice leaves one entry.
    if (names != nullptr && PySet_CheckExact(names)) {
        kept = py::reinterpret_borrow<py::object>(names);
    } else {
        kept = py::set();
        if (PyDict_SetItemString(state.ptr(), kAssigned, kept.ptr()) < 0) throw py::error_already_set();
    }
    if (PySet_Add(kept.ptr(), py::str(field).ptr()) < 0) throw py::error_already_set();
}

py::object list_or_none(py::object answer, const char *operation) {
    // PyList_Check accepts list subclasses as well.
    if (answer.is_none() || PyList_Check(answer.ptr())) return answer;
    throw py::type_error(std::string(operation) + " expected a list or None, got " + Py_TYPE(answer.ptr())->tp_name);
}

py::str id_text(py::handle id) { return py::str(id); }

namespace {

// The (SQLSTATE, constraint) pair that save() kept on `record`, else None.
py::object kept_failure(py::handle record) {
    // A record without an instance dict, or with a stored value that is not a 2-tuple, counts as
    // having no kept failure.
    py::object state = py::getattr(record, "__dict__", py::none());
    if (!PyDict_Check(state.ptr())) return py::none();
    py::object failure = py::reinterpret_borrow<py::dict>(state).attr("get")(kSaveFailure);
    if (!PyTuple_Check(failure.ptr()) || PyTuple_GET_SIZE(failure.ptr()) != 2) return py::none();
    return failure;
}

}  // namespace

bool refused_as_duplicate(py::handle record, const char *constraint) {
    py::object failure = kept_failure(record);
    if (failure.is_none()) return false;
    py::tuple f = py::reinterpret_borrow<py::tuple>(failure);  // held while the items are compared
    py::object code = f[0], name = f[1];
    // Both the SQLSTATE and the constraint name must match; a failure whose name is None never
    // matches.
    return code.equal(py::str("23505")) && name.equal(py::str(constraint));
}

bool save_failed(py::handle record) { return !kept_failure(record).is_none(); }

}  // namespace korvane

namespace korvane::records {

py::list str_list(const std::vector<std::string> &names) {
    py::list out;
    for (const auto &n : names) out.append(py::str(n));
    return out;
}

py::object local_now() {
    void *capsule = KORVANE_ONCE_AS(void *, or_raise(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0)));
    auto *api = reinterpret_cast<PyDateTime_CAPI *>(capsule);
    timespec ts{};
    // E.g. 123456789 ns becomes 123456 microseconds by the integer division below.
    clock_gettime(CLOCK_REALTIME, &ts);  // floored to microseconds, as datetime.now() does
    std::time_t secs = ts.tv_sec;
    std::tm tm{};
    if (localtime_r(&secs, &tm) == nullptr) throw py::value_error("timestamp out of range for platform localtime()");
    // tm_sec is clamped because localtime may report a leap second 60, which datetime rejects.
    PyObject *o = api->DateTime_FromDateAndTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                                 tm.tm_sec > 59 ? 59 : tm.tm_sec, static_cast<int>(ts.tv_nsec / 1000),
                                                 Py_None, api->DateTimeType);
    if (o == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

py::object base_class(py::module_ m) { return import_names(m, 1, "base_model", {"BaseModel"})[0]; }

py::object method(py::module_ m, const char *name, const char *params, const char *call, py::object impl,
                  const char *doc) {
    // An empty env means the generated parameters use no extra globals for defaults.
    return python_def(name, params, call, std::move(impl), py::dict(), doc, m.attr("__name__"));
}

py::object class_method(py::module_ m, const char *name, const char *params, const char *call, py::object impl,
                        const char *doc) {
    return classmethod(method(m, name, params, call, std::move(impl), doc));
}

py::object first_map(py::handle answer, const char *op) {
    // None or an empty answer gives None; otherwise only the first row is looked at.
    if (answer.is_none() || py::len(answer) == 0) return py::none();
    py::object row = py::reinterpret_borrow<py::object>(answer)[py::int_(0)];
    if (row.is_none() || PyDict_Check(row.ptr())) return row;
    throw py::type_error(std::string(op) + ": expected a row as dict, got " + Py_TYPE(row.ptr())->tp_name);
}

py::object detail_class(py::handle record_module_name, const char *module, const char *cls) {
    // E.g. record module "korvane_ai.model.training_session" gives package "korvane_ai.model", and
    // ".<module>" is imported relative to it.
    py::str package = py::str(record_module_name).attr("rpartition")(".")[py::int_(0)];
    py::object mod = imp("importlib").attr("import_module")(std::string(".") + module, package);
    PyObject *c = PyObject_GetAttrString(mod.ptr(), cls);
    if (c == nullptr) {
        PyErr_Clear();
        std::string msg = std::string("cannot import name '") + cls + "' from '" +
                          py::str(mod.attr("__name__")).cast<std::string>() + "'";
        // Raises an ImportError worded like a failed from-import instead of an AttributeError.
        PyErr_SetString(PyExc_ImportError, msg.c_str());
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(c);
}

py::object detail_where(py::handle record_module_name, const char *module, const char *cls, const char *key,
                        py::handle id) {
    py::dict cond;
    cond[key] = korvane::id_text(id);
    return detail_class(record_module_name, module, cls).attr("where")(cond);
}

std::string duration_text(py::handle d) {
    // Zero and other falsy values also give "N/A".
    if (d.is_none() || !py::bool_(py::reinterpret_borrow<py::object>(d))) return "N/A";
    py::object v = py::reinterpret_borrow<py::object>(d);
    auto num = [](PyObject *r) {
        if (r == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    };
    auto floordiv = [&](py::handle a, long b) { return num(PyNumber_FloorDivide(a.ptr(), py::int_(b).ptr())); };
    auto mod = [&](py::handle a, long b) { return num(PyNumber_Remainder(a.ptr(), py::int_(b).ptr())); };
    // E.g. 3725 gives hours 1, minutes 125 // 60 = 2 and seconds 5, so "1h 2m 5s"; 60 gives "1m
    // 0s".
    py::object hours = floordiv(v, 3600);
    py::object minutes = floordiv(mod(v, 3600), 60);
    py::object seconds = mod(v, 60);
    auto text = [](py::handle o) { return py::str(o).cast<std::string>(); };
    auto positive = [](py::handle o) { return py::reinterpret_borrow<py::object>(o) > py::int_(0); };
    if (positive(hours)) return text(hours) + "h " + text(minutes) + "m " + text(seconds) + "s";
    if (positive(minutes)) return text(minutes) + "m " + text(seconds) + "s";
    return text(seconds) + "s";
}

double seconds_since(py::handle since) {
    py::object delta = (local_now() - since);
    // A NotImplemented answer is turned into the TypeError text that subtracting an unsupported
    // type from a datetime produces.
    if (delta.is(py::reinterpret_borrow<py::object>(Py_NotImplemented)))
        throw py::type_error(std::string("unsupported operand type(s) for -: 'datetime.datetime' and '") +
                             Py_TYPE(since.ptr())->tp_name + "'");
    return delta.attr("total_seconds")().cast<double>();
}

namespace {

py::object save(py::handle self) { return self.attr("save")(); }

// end_time now; duration when the session has a start (whole seconds, toward zero).
void stamp_end(py::handle self) {
    py::object end = local_now();
    assign(self, "end_time", end);
    py::object start = self.attr("start_time");
    if (start.is_none()) return;
    py::object delta = (end - start);
    if (delta.is(py::reinterpret_borrow<py::object>(Py_NotImplemented)))
        throw py::type_error(std::string("unsupported operand type(s) for -: 'datetime.datetime' and '") +
                             Py_TYPE(start.ptr())->tp_name + "'");
    // int() truncates toward zero: 90.7 seconds are stored as 90.
    assign(self, "duration_seconds", builtin("int")(delta.attr("total_seconds")()));
}

bool status_is(py::handle self, const char *value) { return py::object(self.attr("status")).equal(py::str(value)); }

}  // namespace

void add_session_ops(py::module_ m, py::dict ns, const SessionSpec &spec) {
    auto finder = [&](const char *name, const char *status, const char *doc) {
        std::string st = status;
        // The status text is copied into the lambda, and the finder runs `where` on the class it
        // is called on, so a subclass queries its own table.
        ns[name] = class_method(m, name, "cls", "cls", py::cpp_function([st, name](py::object cls) {
            py::dict cond;
            cond["status"] = st;
            return list_or_none(cls.attr("where")(cond), name);
        }), doc);
    };
    finder("get_active_sessions", "running", spec.active_doc);
    finder("get_completed_sessions", "completed", spec.completed_list_doc);
    finder("get_failed_sessions", "failed", spec.failed_list_doc);
    ns["get_sessions_by_model"] = class_method(m, "get_sessions_by_model", "cls, model_id", "cls, model_id",
                                               py::cpp_function([](py::object cls, py::object model_id) {
        require(model_id, Kind::Str, "model_id");
        py::dict cond;
        cond["model_id"] = model_id;
        return list_or_none(cls.attr("where")(cond), "get_sessions_by_model");
    }), spec.by_model_doc);

    // A (re)start begins a new run: the end, duration and failure text of an earlier run are cleared.
    ns[spec.start] = method(m, spec.start, "self", "self", py::cpp_function([](py::object self) {
        assign(self, "status", py::str("running"));
        assign(self, "start_time", local_now());
        assign(self, "end_time", py::none());
        assign(self, "duration_seconds", py::none());
        assign(self, "error_message", py::none());
        return save(self);
    }), spec.start_doc);
    ns[spec.complete] = method(m, spec.complete, "self", "self", py::cpp_function([](py::object self) {
        assign(self, "status", py::str("completed"));
        // status is assigned before stamp_end, and stamp_end leaves duration_seconds unchanged
        // when start_time is None.
        stamp_end(self);
        return save(self);
    }), spec.complete_doc);
    // The failure text is kept on the session (error_message).
    ns[spec.fail] = method(m, spec.fail, "self, error_message=None", "self, error_message",
                           py::cpp_function([](py::object self, py::object error_message) {
        require(error_message, Kind::Str, "error_message", true);
        assign(self, "status", py::str("failed"));
        stamp_end(self);
        // The message is set after stamp_end, so the failure text survives the end stamp.
        assign(self, "error_message", error_message);
        return save(self);
    }), spec.fail_doc);

    for (const Detail &d : spec.details) {
        // The spec strings are copied into std::string so each lambda owns its text.
        std::string module = d.module, cls = d.cls, op = d.method;
        ns[d.method] = method(m, d.method, "self", "self", py::cpp_function([module, cls, op](py::object self) {
            // The record's own class module is used at call time, so the detail module is found
            // beside whichever module defines the subclass.
            py::object where = detail_where(py::type::of(self).attr("__module__"), module.c_str(), cls.c_str(),
                                            "session_id", self.attr("id"));
            return list_or_none(where, op.c_str());
        }), d.doc);
    }

    ns["get_duration_formatted"] = method(m, "get_duration_formatted", "self", "self",
                                          py::cpp_function([](py::object self) {
        return duration_text(self.attr("duration_seconds"));
    }), "Get formatted duration string");
    ns["is_running"] = method(m, "is_running", "self", "self",
                              py::cpp_function([](py::object self) { return status_is(self, "running"); }),
                              spec.running_doc);
    ns["is_completed"] = method(m, "is_completed", "self", "self",
                                py::cpp_function([](py::object self) { return status_is(self, "completed"); }),
                                spec.completed_doc);
    ns["is_failed"] = method(m, "is_failed", "self", "self",
                             py::cpp_function([](py::object self) { return status_is(self, "failed"); }),
                             spec.failed_doc);
    const double full = spec.expected_seconds;
    ns["get_progress_percentage"] = method(m, "get_progress_percentage", "self", "self",
                                           py::cpp_function([full](py::object self) -> double {
        if (status_is(self, "completed")) return 100.0;
        if (status_is(self, "failed")) return 0.0;
        py::object start = self.attr("start_time");
        if (!status_is(self, "running") || start.is_none()) return 0.0;
        // E.g. with expected_seconds 3600, 1800 s elapsed gives 50.0, and 4000 s gives about 111,
        // reported as 95.0 until the session completes.
        const double progress = seconds_since(start) / full * 100.0;
        return 95.0 < progress ? 95.0 : progress;
    }), spec.progress_doc);
    std::string label = spec.repr_name;
    ns["__repr__"] = method(m, "__repr__", "self", "self", py::cpp_function([label](py::object self) {
        return "<" + label + "(name='" + py::str(self.attr("name")).cast<std::string>() + "', status='" +
               py::str(self.attr("status")).cast<std::string>() + "', model_id='" +
               py::str(self.attr("model_id")).cast<std::string>() + "')>";
    }));
}

void add_map_replacement(py::module_ m, py::dict ns, const char *name, const char *field, const char *doc) {
    std::string f = field, arg = field;
    std::string params = std::string("self, ") + field;
    // The generated Python parameter is named after the field, so callers may pass it by that
    // keyword.
    ns[name] = method(m, name, params.c_str(), params.c_str(), py::cpp_function([f](py::object self, py::object map) {
        require(map, Kind::Dict, f.c_str());
        assign(self, f.c_str(), map);
        return self.attr("save")();
    }), doc);
}

py::object detail_record(py::module_ m, const char *name, const char *table, std::vector<std::string> fillable,
                         const char *doc) {
    py::object base = base_class(m);
    // BaseModel is also set as a module attribute.
    m.attr("BaseModel") = base;
    py::dict ns;
    ns["__doc__"] = doc;
    ns["table_name"] = table;
    ns["primary_key"] = "id";
    ns["fillable_fields"] = str_list(fillable);
    ns["hidden_fields"] = py::list();
    // The base's own finder, called with this class.
    py::object base_where = base.attr("__dict__")["where"].attr("__func__");
    ns["where"] = class_method(m, "where", "cls, conditions", "cls, conditions",
                               py::cpp_function([base_where](py::object cls, py::object conditions) {
        py::object found = base_where(cls, conditions);
        py::list rows;
        // Each found record is turned into a dict by its own to_dict before being returned.
        for (auto record : found) rows.append(record.attr("to_dict")());
        return rows;
    }), "Rows whose columns equal every value of `conditions`, as JSON-ready dicts.");
    return new_class(m, name, py::make_tuple(base), ns);
}

}  // namespace korvane::records
