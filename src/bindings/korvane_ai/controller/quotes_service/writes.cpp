// Bulk insertion, update and deletion of bars; statistics, catalogues and the summary.
#include "quotes.hpp"

#include <vector>

namespace quotes {

namespace {

namespace svc = korvane::svc;

// The five numeric fields every inserted point must carry. insert_market_data builds its
// quick-test field list and its types map from these same names, so the two checks agree on which
// fields are numbers.
const char *const kPrices[] = {"open", "high", "low", "close", "volume"};
// A stored bar's values a caller may change: its prices, volume and quotes, never its key.
const char *const kBarValues[] = {"open", "high", "low", "close", "volume", "vwap", "spread", "bid", "ask"};

// Built fresh on each call from the builtins: the pair (int, float) used as the accepted types of
// a numeric field. bool also passes a check against it, because bool is a subclass of int.
py::object number() { return py::make_tuple(korvane::builtin("int"), korvane::builtin("float")); }

// The eight fields of a point with the quick test of their kinds: text for the
// ids and the time, int (bool included) or float for prices and volume, an int
// within the float range (the columns are double precision).
struct Field {
    // Kept as a ready Python str, so each point's lookup uses the same key object with no
    // conversion per point.
    py::str name;
    // True for symbol_id, timeframe_id and time, which must be str; false for the prices and
    // volume, which must be int or float and within the float range.
    bool text;
};

// Answers true only when every field is present, not None, of its kind and, for a number, within
// range. Any false sends the caller to the full checks. PyDict_GetItemWithError gives nullptr both
// for a missing key and for a failed lookup; in the second case the Python error stays set for the
// caller to raise.
bool quick_ok(PyObject *item, const std::vector<Field> &fields) {
    for (const Field &f : fields) {
        PyObject *v = PyDict_GetItemWithError(item, f.name.ptr());
        if (v == nullptr || v == Py_None) return false;
        // PyLong_Check also accepts bool, so a point with "open": True passes this test.
        if (f.text ? !PyUnicode_Check(v) : !(PyLong_Check(v) || PyFloat_Check(v))) return false;
        // Only the numeric fields face the range test; the ids and the time skip it.
        if (!f.text && svc::beyond_float(v)) return false;
    }
    return true;
}

// Python's ", ".join, so ["open", "low"] becomes "open, low". Every part must already be a str or
// join raises.
py::object joined(const py::list &parts) { return py::str(", ").attr("join")(parts); }

// The argument types are checked before the guarded body runs. Inside it: refuse an empty list,
// check every point, then hand the whole list to bulk_insert. A single bad point therefore stops
// the insert before anything is written.
py::object insert_market_data(py::object self, py::object items, py::object user_id) {
    svc::want_list(items, "market_data_list");
    svc::want_str(user_id, "user_id");
    return svc::guarded(self, "insert_market_data", user_id, "Failed to insert market data", [&]() -> py::object {
        // Refused before building any check tables or touching the store.
        if (py::len(items) == 0) return svc::invalid(self, "Market data list cannot be empty");
        py::list required = svc::names({"symbol_id", "timeframe_id", "time", "open", "high", "low", "close", "volume"});
        py::list prices = svc::names({"open", "high", "low", "close", "volume"});
        py::dict types;
        std::vector<Field> fields;
        // The str fields and the numeric fields are added to both `types` and `fields` in one
        // pass, so the quick test and the full type check cannot disagree on a field's kind.
        for (const char *f : {"symbol_id", "timeframe_id", "time"}) {
            types[f] = korvane::builtin("str");
            fields.push_back({py::str(f), true});
        }
        for (const char *f : kPrices) {
            types[f] = number();
            fields.push_back({py::str(f), false});
        }
        // Every point is checked before anything is written; the full checks (and their
        // texts) run only for a point the quick test does not pass.
        py::list list = py::reinterpret_borrow<py::list>(items);
        // reinterpret_borrow does no conversion, so this relies on want_list having already
        // checked that items is a list.
        for (py::ssize_t i = 0; i < py::len(list); ++i) {
            py::object item = list[i];
            // A non-dict point raises TypeError rather than returning an invalid answer, e.g.
            // "Data point 2 is a str, not a dict".
            if (!PyDict_Check(item.ptr()))
                throw py::type_error("Data point " + std::to_string(i) + " is a " + Py_TYPE(item.ptr())->tp_name +
                                     ", not a dict");
            if (quick_ok(item.ptr(), fields)) continue;
            // A false from a failed lookup leaves a Python error set. It is raised here so the
            // full checks do not run over it and hide it.
            if (PyErr_Occurred()) throw py::error_already_set();
            // The checks run in order: missing fields, then wrong types, then out of range. The
            // first failing point returns at once, so only that point is reported, e.g. "Data
            // point 3: Missing fields: volume".
            py::list missing = svc::missing_fields(item, required);
            if (py::len(missing) > 0)
                return svc::invalid(self, "Data point " + std::to_string(i) + ": Missing fields: " +
                                              text(joined(missing)));
            py::list wrong = svc::wrong_types(item, types);
            if (py::len(wrong) > 0)
                return svc::invalid(self, "Data point " + std::to_string(i) + ": Invalid field types: " +
                                              text(joined(wrong)));
            // Only the prices and volume are range-checked; the ids and time were already required
            // to be text.
            py::list huge = svc::beyond_float_fields(item, prices);
            if (py::len(huge) > 0)
                return svc::invalid(self, "Data point " + std::to_string(i) + ": Numbers out of range: " +
                                              text(joined(huge)));
        }
        // The record stores the whole list in one transaction and answers how many bars it
        // stored; a failure stores nothing and is raised, so only a count is a success.
        py::object stored = bars().attr("bulk_insert")(items);
        // Only an exact int of zero or more counts as a count. True, None or -1 all give the
        // internal error even though bool is an int subclass, while 0 passes and reports "Inserted
        // 0".
        if (!PyLong_CheckExact(stored.ptr()) || py::bool_(stored < py::int_(0)))
            return svc::internal(self, "Failed to insert market data");
        // One string of the count serves both the log line and the success message.
        std::string n = text(stored);
        svc::info(self, "Inserted " + n + " market data points", "market_data_insert", user_id);
        py::dict data;
        data["inserted_count"] = stored;
        return svc::success(self, data, "Successfully inserted " + n + " market data points");
    });
}

// The stored bar at (symbol, timeframe, time), or a null object with `refusal` set.
py::object find_bar(py::handle self, py::handle symbol_id, py::handle timeframe_id, py::handle time, Pair &p) {
    // lookup fills p. A refusal from it returns before any bar query, with p.refusal already
    // holding the answer.
    p = lookup(self, symbol_id, timeframe_id);
    if (p.refusal) return py::object();
    // The time goes through self.parse_date only for the query; the callers still log the raw time
    // string they were given.
    py::object bar = bars().attr("find_by_time")(py::arg("symbol_id") = symbol_id,
                                                 py::arg("timeframe_id") = timeframe_id,
                                                 py::arg("time") = self.attr("parse_date")(time));
    // Any falsy result counts as absent and sets a not-found answer for "Market data point". The
    // null return tells the caller to send p.refusal.
    if (!py::bool_(bar)) {
        p.refusal = svc::not_found(self, "Market data point");
        return py::object();
    }
    return bar;
}

// All four must be str, and this runs before the guarded body of update and delete.
void want_point(py::handle symbol_id, py::handle timeframe_id, py::handle time, py::handle user_id) {
    svc::want_str(symbol_id, "symbol_id");
    svc::want_str(timeframe_id, "timeframe_id");
    svc::want_str(time, "time");
    svc::want_str(user_id, "user_id");
}

// Finds the bar, checks the new values' kinds and ranges, copies the permitted values onto it,
// saves it, and answers with its saved form.
py::object update_market_data(py::object self, py::object symbol_id, py::object timeframe_id, py::object time,
                              py::object update_data, py::object user_id) {
    want_point(symbol_id, timeframe_id, time, user_id);
    svc::want_dict(update_data, "update_data");
    return svc::guarded(self, "update_market_data", user_id, "Failed to update market data", [&]() -> py::object {
        Pair p;
        py::object bar = find_bar(self, symbol_id, timeframe_id, time, p);
        if (!bar) return p.refusal;
        // `types` and `values` both cover exactly the nine names in kBarValues, so the kind check
        // and the range check see the same fields.
        py::dict types;
        py::list values;
        for (const char *f : kBarValues) {
            types[f] = number();
            values.append(py::str(f));
        }
        // validate_field_types gives the list of fields with a wrong kind. A non-empty list goes
        // to handle_validation_error with an empty list of missing fields.
        py::object wrong = self.attr("validate_field_types")(update_data, types);
        if (py::len(wrong) > 0) return self.attr("handle_validation_error")(py::list(), wrong);
        // Both refusals come before any attribute is set, so a rejected update leaves the loaded
        // bar untouched.
        if (py::object refused = svc::refuse_beyond_float(self, update_data, values)) return refused;
        // Only the bar's values, each a number (a flag as its number, as an insert stores it);
        // None leaves a value as it is.
        for (auto kv : py::reinterpret_borrow<py::dict>(update_data)) {
            // Keys outside kBarValues, such as symbol_id or time, are skipped without an error, so
            // the bar's key cannot change.
            if (!types.contains(kv.first) || kv.second.is_none()) continue;
            // True is stored as 1 and False as 0, so a flag lands as a plain int and not as a
            // bool.
            py::object v = PyBool_Check(kv.second.ptr()) ? py::object(py::int_(kv.second.ptr() == Py_True ? 1 : 0))
                                                         : py::reinterpret_borrow<py::object>(kv.second);
            // This changes only the loaded object; nothing is written until save.
            py::setattr(bar, kv.first, v);
        }
        // On a falsy save the values already set remain on the in-memory bar, but the answer is an
        // internal error.
        if (!py::bool_(bar.attr("save")())) return svc::internal(self, "Failed to update market data");
        // Read after the save, so the answer shows the bar as saved.
        py::object data = bar.attr("to_dict")();
        svc::info(self, "Updated market data for " + text(p.symbol.attr("name")) + " at " + text(time),
                  "market_data_update", user_id);
        return svc::success(self, data, "Market data updated successfully");
    });
}

py::object delete_market_data(py::object self, py::object symbol_id, py::object timeframe_id, py::object time,
                              py::object user_id) {
    want_point(symbol_id, timeframe_id, time, user_id);
    return svc::guarded(self, "delete_market_data", user_id, "Failed to delete market data", [&]() -> py::object {
        Pair p;
        py::object bar = find_bar(self, symbol_id, timeframe_id, time, p);
        if (!bar) return p.refusal;
        // A falsy delete result gives the internal error and no log entry.
        if (!py::bool_(bar.attr("delete")())) return svc::internal(self, "Failed to delete market data");
        svc::info(self, "Deleted market data for " + text(p.symbol.attr("name")) + " at " + text(time),
                  "market_data_delete", user_id);
        return svc::success(self, py::none(), "Market data deleted successfully");
    });
}

// start_date and end_date may be None; the extra true flag allows it. Each is passed through bound
// before it reaches get_statistics.
py::object statistics(py::object self, py::object symbol_id, py::object timeframe_id, py::object start_date,
                      py::object end_date) {
    svc::want_str(symbol_id, "symbol_id");
    svc::want_str(timeframe_id, "timeframe_id");
    svc::want_str(start_date, "start_date", true);
    svc::want_str(end_date, "end_date", true);
    // No user id is passed to guarded for this read.
    return svc::guarded(self, "get_market_data_statistics", {}, "Failed to retrieve market data statistics",
                        [&]() -> py::object {
        Pair p = lookup(self, symbol_id, timeframe_id);
        if (p.refusal) return p.refusal;
        py::object stats = bars().attr("get_statistics")(
            py::arg("symbol_id") = symbol_id, py::arg("timeframe_id") = timeframe_id,
            py::arg("start_date") = bound(self, start_date), py::arg("end_date") = bound(self, end_date));
        return svc::success(self, stats, "Market data statistics for " + p.names() + " retrieved successfully");
    });
}

// Shared by the symbol and timeframe catalogues: every row of cls.all(), turned into maps by
// maps_of, in one success answer under the given texts.
py::object catalogue(py::object self, py::handle cls, const char *context, const char *failure, const char *message) {
    return svc::guarded(self, context, {}, failure, [&]() -> py::object {
        return svc::success(self, svc::maps_of(cls.attr("all")()), message);
    });
}

}  // namespace

// In each `def`, the same parameter string serves as both the Python signature and the forwarded
// call, because none of these operations has defaults.
void add_writes(py::handle name, py::dict ns) {
    auto def = [&](const char *fn, const char *params, py::object impl, const char *doc) {
        ns[fn] = svc::define(name, fn, params, params, std::move(impl), doc);
    };
    def("insert_market_data", "self, market_data_list, user_id", py::cpp_function(&insert_market_data),
        "Insert market data points in bulk (all stored in one transaction, or none)");
    def("update_market_data", "self, symbol_id, timeframe_id, time, update_data, user_id",
        py::cpp_function(&update_market_data), "Update a market data point (its prices, volume and quotes)");
    def("delete_market_data", "self, symbol_id, timeframe_id, time, user_id", py::cpp_function(&delete_market_data),
        "Delete a market data point");
}

void add_catalogues(py::handle name, py::dict ns) {
    // The first string is the signature with its None defaults; the second forwards the same names
    // plainly to `statistics`.
    ns["get_market_data_statistics"] = svc::define(
        name, "get_market_data_statistics", "self, symbol_id, timeframe_id, start_date=None, end_date=None",
        "self, symbol_id, timeframe_id, start_date, end_date", py::cpp_function(&statistics),
        "Get market data statistics");
    ns["get_available_symbols"] = svc::define(name, "get_available_symbols", "self", "self",
                                              py::cpp_function([](py::object self) {
        return catalogue(self, symbol_cls, "get_available_symbols", "Failed to retrieve available symbols",
                         "Available symbols retrieved successfully");
    }), "Get list of available symbols");
    ns["get_available_timeframes"] = svc::define(name, "get_available_timeframes", "self", "self",
                                                 py::cpp_function([](py::object self) {
        return catalogue(self, timeframe_cls, "get_available_timeframes", "Failed to retrieve available timeframes",
                         "Available timeframes retrieved successfully");
    }), "Get list of available timeframes");
    ns["get_market_data_summary"] = svc::define(name, "get_market_data_summary", "self", "self",
                                                py::cpp_function([](py::object self) {
        return svc::guarded(self, "get_market_data_summary", {}, "Failed to retrieve market data summary",
                            [&]() -> py::object {
            // The summary is passed as the data of the answer exactly as get_summary returns it.
            return svc::success(self, bars().attr("get_summary")(), "Market data summary retrieved successfully");
        });
    }), "Get market data summary");
}

}  // namespace quotes
