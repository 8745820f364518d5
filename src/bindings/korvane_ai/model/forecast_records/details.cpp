// Result and feedback rows of a request, its age and its input measures.
#include "forecast.hpp"

namespace rec = korvane::records;
using korvane::Kind;

namespace forecast {

namespace {

// The module of self's type is the anchor for importing the sibling result and feedback modules.
py::object module_name(py::handle self) { return py::type::of(self).attr("__module__"); }

// A detail row from a caller's map: declared columns as they are, every other
// key kept in the row's metadata map.
py::object detail_row(py::object cls, py::dict data, py::dict fixed) {
    // For example, data {"prediction_value": 1.2, "id": "x", "note": "n", "metadata": {"a": 1}}
    // with fixed {"request_id": "r"} gives fields prediction_value=1.2, request_id="r" and
    // metadata={"a": 1, "note": "n"}. The "id" key is dropped.
    py::list declared = cls.attr("fillable_fields");
    py::dict fields, extra;
    for (auto kv : data) {
        // Keys of fixed and "id" are skipped, so a caller can neither set the primary key nor
        // override the link columns.
        if (fixed.contains(kv.first) || py::str(kv.first).equal(py::str("id"))) continue;
        // "metadata" is declared but still routed to extra, so it can be merged below instead of
        // being taken as-is.
        if (declared.contains(kv.first) && !py::str(kv.first).equal(py::str("metadata"))) fields[kv.first] = kv.second;
        else extra[kv.first] = kv.second;
    }
    py::object given = data.attr("get")("metadata");
    // If the caller's metadata is not a dict, it stays in extra under its own key. For example,
    // "x" ends up as {"metadata": "x"}.
    if (PyDict_Check(given.ptr())) {  // the caller's own metadata map, with the other keys added
        py::dict meta = given.attr("copy")();
        meta.attr("update")(extra);
        // extra holds the caller's metadata under the key "metadata". The update copies it in, so
        // it is popped again here.
        meta.attr("pop")("metadata", py::none());
        extra = meta;
    }
    // The fixed values are written last and always win.
    for (auto kv : fixed) fields[kv.first] = kv.second;
    // An empty metadata map is left out rather than stored.
    if (py::len(extra) > 0) fields["metadata"] = extra;
    return cls(**fields);
}

double seconds_old(py::object self) { return rec::seconds_since(self.attr("request_timestamp")); }

// Truncates toward zero: 119.9 s gives 1 minute, and -30 s gives 0.
long long minutes_of(double seconds) { return static_cast<long long>(seconds / 60.0); }  // toward zero

}  // namespace

void add_details(py::module_ m, py::dict ns) {
    ns["get_prediction_result"] = rec::method(m, "get_prediction_result", "self", "self",
                                              py::cpp_function([](py::object self) {
        py::object rows = rec::detail_where(module_name(self), "prediction_results_model", "PredictionResultsModel",
                                            "request_id", self.attr("id"));
        // Results are looked up by request_id, and only the first row comes back, as a map.
        return rec::first_map(rows, "get_prediction_result");
    }), "Get the prediction result for this request");
    ns["get_results"] = rec::method(m, "get_results", "self", "self", py::cpp_function([](py::object self) {
        return self.attr("get_prediction_result")();
    }), "The result of this request (as get_prediction_result)");
    ns["get_feedback"] = rec::method(m, "get_feedback", "self", "self", py::cpp_function([](py::object self) {
        py::object result = self.attr("get_prediction_result")();
        // A missing or falsy result gives None without querying feedback rows.
        if (result.is_none() || !py::bool_(result)) return py::object(py::none());
        py::object rows = rec::detail_where(module_name(self), "prediction_feedback_model", "PredictionFeedbackModel",
                                            "result_id", result[py::str("id")]);
        return rec::first_map(rows, "get_feedback");
    }), "Get feedback for this prediction");
    ns["add_result"] = rec::method(m, "add_result", "self, result_data", "self, result_data",
                                   py::cpp_function([](py::object self, py::object data) {
        korvane::require(data, Kind::Dict, "result_data");
        py::object cls = rec::detail_class(module_name(self), "prediction_results_model", "PredictionResultsModel");
        py::dict fixed;
        fixed["request_id"] = korvane::id_text(self.attr("id"));
        return detail_row(cls, data, fixed).attr("save")();
    }), "Store a result of this request (prediction_value, confidence, further keys kept); True when stored");
    ns["add_feedback"] = rec::method(m, "add_feedback", "self, feedback_data", "self, feedback_data",
                                     py::cpp_function([](py::object self, py::object data) -> py::object {
        korvane::require(data, Kind::Dict, "feedback_data");
        // Feedback judges a result: without one there is nothing to attach it to.
        py::object result = self.attr("get_prediction_result")();
        // Only None stops here; the result's "id" is then read by subscript.
        if (result.is_none()) return py::bool_(false);
        py::object cls = rec::detail_class(module_name(self), "prediction_feedback_model", "PredictionFeedbackModel");
        py::dict fixed;
        // Feedback rows carry both the result id and the request id.
        fixed["result_id"] = result[py::str("id")];
        fixed["request_id"] = korvane::id_text(self.attr("id"));
        return detail_row(cls, data, fixed).attr("save")();
    }), "Store feedback on this request's result (actual_value, is_correct, further keys kept); "
        "False when the request has no result");

    ns["get_processing_time_formatted"] = rec::method(m, "get_processing_time_formatted", "self", "self",
                                                      py::cpp_function([](py::object self) -> std::string {
        py::object t = self.attr("processing_time_ms");
        // None or 0 gives "N/A".
        if (t.is_none() || !py::bool_(t)) return "N/A";
        // Below 1000 the raw value is shown, so 250 gives "250ms". Otherwise true division
        // applies, so 1500 gives "1.50s".
        if (py::bool_(t < py::int_(1000)).cast<bool>()) return py::str(t).cast<std::string>() + "ms";
        py::object secs = (t / py::int_(1000));
        return py::str(korvane::builtin("format")(secs, ".2f")).cast<std::string>() + "s";
    }), "Get formatted processing time");
    ns["get_age_minutes"] = rec::method(m, "get_age_minutes", "self", "self", py::cpp_function([](py::object self) {
        // Without a timestamp the age is 0, so is_expired is false.
        if (self.attr("request_timestamp").is_none()) return 0LL;
        return minutes_of(seconds_old(self));
    }), "Get age of prediction request in minutes");
    ns["is_expired"] = rec::method(m, "is_expired", "self, max_age_minutes=60", "self, max_age_minutes",
                                   py::cpp_function([](py::object self, py::object limit) {
        korvane::require(limit, Kind::Int, "max_age_minutes");
        // The comparison is strict. With the default of 60, a request aged 60 whole minutes is not
        // expired, but one aged 61 is.
        return py::bool_(self.attr("get_age_minutes")() > limit).cast<bool>();
    }), "Check if prediction request is expired");
    ns["get_age_hours"] = rec::method(m, "get_age_hours", "self", "self", py::cpp_function([](py::object self) {
        // The hours come from whole minutes, so 90 minutes gives 1.5 and 119 s gives 1/60.
        return self.attr("get_age_minutes")().cast<double>() / 60.0;
    }), "Age of the request in hours (its whole minutes / 60); 0.0 without a request timestamp");
    ns["get_expires_in_hours"] = rec::method(m, "get_expires_in_hours", "self", "self",
                                             py::cpp_function([](py::object self) -> py::object {
        if (self.attr("request_timestamp").is_none()) return py::none();  // never expires
        // is_expired() turns true once the whole minutes exceed 60, i.e. 61 minutes in.
        const double left = (61.0 * 60.0 - seconds_old(self)) / 3600.0;
        return py::float_(left > 0 ? left : 0.0);
    }), "Hours left before is_expired() turns true (0.0 once expired; None without a request timestamp)");
    ns["get_input_features_count"] = rec::method(m, "get_input_features_count", "self", "self",
                                                 py::cpp_function([](py::object self) -> size_t {
        py::object f = self.attr("input_features");
        if (f.is_none() || !py::bool_(f)) return 0;
        // Only dict and list values are counted. A string or other type counts 0.
        if (PyDict_Check(f.ptr()) || PyList_Check(f.ptr())) return py::len(f);
        return 0;
    }), "Get number of input features");
    ns["get_input_data_size"] = rec::method(m, "get_input_data_size", "self", "self",
                                            py::cpp_function([](py::object self) -> size_t {
        py::object d = self.attr("input_data");
        if (d.is_none() || !py::bool_(d)) return 0;
        try {
            // The size is the UTF-8 byte length of the JSON text. For example, {"a": 1} dumps to
            // '{"a": 1}', which is 8 bytes.
            py::object text = korvane::imp("json").attr("dumps")(d);
            return py::len(text.attr("encode")("utf-8"));
        } catch (py::error_already_set &e) {
            // Only Exception subclasses, such as a TypeError from a value that cannot be
            // serialised, give 0. Others propagate.
            if (!e.matches(PyExc_Exception)) throw;
            return 0;
        }
    }), "Get size of input data in bytes (estimate)");
}

}  // namespace forecast
