// Finders and state changes of prediction requests.
#include "forecast.hpp"

namespace rec = korvane::records;
using korvane::Kind;

namespace forecast {

namespace {

// A None status never equals the given text, so every is_* check is false for it.
bool status_is(py::handle self, const char *value) { return py::object(self.attr("status")).equal(py::str(value)); }

// Writes the status with no check of the current one, then returns save()'s result.
py::object set_status(py::object self, const char *status) {
    korvane::assign(self, "status", py::str(status));
    return self.attr("save")();
}

}  // namespace

void add_queries(py::module_ m, py::dict ns) {
    // The lambda keeps its own string copies of the status and the method name.
    auto by_status = [&](const char *name, const char *status, const char *doc) {
        std::string st = status, op = name;
        ns[name] = rec::class_method(m, name, "cls", "cls", py::cpp_function([st, op](py::object cls) {
            py::dict cond;
            cond["status"] = st;
            return korvane::list_or_none(cls.attr("where")(cond), op.c_str());
        }), doc);
    };
    by_status("get_pending_predictions", "pending", "Get all pending predictions");
    by_status("get_processing_predictions", "processing", "Get all processing predictions");
    by_status("get_completed_predictions", "completed", "Get all completed predictions");
    by_status("get_failed_predictions", "failed", "Get all failed predictions");
    // get_pending_requests and get_pending_predictions run the same query, as do the two
    // "completed" finders.
    by_status("get_pending_requests", "pending", "Get all pending prediction requests");
    by_status("get_completed_requests", "completed", "Get all completed prediction requests");

    auto by_field = [&](const char *name, const char *field, const char *doc) {
        // The Python parameter is named after the column. For example, user_id gives the signature
        // "cls, user_id".
        std::string f = field, op = name, params = std::string("cls, ") + field;
        ns[name] = rec::class_method(m, name, params.c_str(), params.c_str(),
                                     py::cpp_function([f, op](py::object cls, py::object value) {
            // The value must be text; the error names the column.
            korvane::require(value, Kind::Str, f.c_str());
            py::dict cond;
            cond[f.c_str()] = value;
            return korvane::list_or_none(cls.attr("where")(cond), op.c_str());
        }), doc);
    };
    by_field("get_predictions_by_user", "user_id", "Get predictions for a specific user");
    by_field("get_predictions_by_model", "model_id", "Get predictions made by a specific model");
    by_field("get_predictions_by_symbol", "symbol_id", "Get predictions for a specific symbol");
    by_field("get_predictions_by_session", "session_id", "Get predictions for a specific session");
    // These two finders repeat the user_id and model_id queries above under other names.
    by_field("get_requests_by_user", "user_id", "Get prediction requests of a specific user");
    by_field("get_requests_by_model", "model_id", "Get prediction requests for a specific model");

    ns["start_processing"] = rec::method(m, "start_processing", "self", "self", py::cpp_function([](py::object self) {
        return set_status(self, "processing");
    }), "Mark prediction as processing");
    ns["complete_prediction"] = rec::method(m, "complete_prediction", "self, processing_time_ms=None",
                                            "self, processing_time_ms",
                                            py::cpp_function([](py::object self, py::object ms) {
        korvane::require(ms, Kind::Int, "processing_time_ms", true);
        korvane::assign(self, "status", py::str("completed"));
        if (!ms.is_none()) korvane::assign(self, "processing_time_ms", ms);
        return self.attr("save")();
    }), "Mark prediction as completed");
    ns["fail_prediction"] = rec::method(m, "fail_prediction", "self, error_message", "self, error_message",
                                        py::cpp_function([](py::object self, py::object error_message) {
        // The status and the error message are written together before one save.
        korvane::require(error_message, Kind::Str, "error_message");
        korvane::assign(self, "status", py::str("failed"));
        korvane::assign(self, "error_message", error_message);
        return self.attr("save")();
    }), "Mark prediction as failed");
    ns["update_status"] = rec::method(m, "update_status", "self, new_status", "self, new_status",
                                      py::cpp_function([](py::object self, py::object new_status) {
        korvane::require(new_status, Kind::Str, "new_status");
        korvane::assign(self, "status", new_status);
        return self.attr("save")();
    }), "Set the status (no transition rule) and save");
    ns["can_cancel"] = rec::method(m, "can_cancel", "self", "self", py::cpp_function([](py::object self) {
        // True only for "pending" or "processing". cancel below does not consult it and sets
        // "cancelled" from any status.
        return status_is(self, "pending") || status_is(self, "processing");
    }), "Whether the request may still be cancelled: only while pending or processing");
    ns["cancel"] = rec::method(m, "cancel", "self", "self", py::cpp_function([](py::object self) {
        return set_status(self, "cancelled");
    }), "Mark the request as cancelled and save");

    // Each entry gives a method name, the status it tests and a docstring. The status is copied
    // into the lambda as a string.
    for (auto [name, status, doc] : {std::tuple{"is_pending", "pending", "Check if prediction is pending"},
                                     std::tuple{"is_processing", "processing", "Check if prediction is processing"},
                                     std::tuple{"is_completed", "completed", "Check if prediction is completed"},
                                     std::tuple{"is_failed", "failed", "Check if prediction failed"}}) {
        std::string st = status;
        ns[name] = rec::method(m, name, "self", "self",
                               py::cpp_function([st](py::object self) { return status_is(self, st.c_str()); }), doc);
    }
    ns["__repr__"] = rec::method(m, "__repr__", "self", "self", py::cpp_function([](py::object self) {
        // Every field is rendered with str(), so a missing model_id shows as None.
        return "<PredictionModel(id='" + py::str(self.attr("id")).cast<std::string>() + "', status='" +
               py::str(self.attr("status")).cast<std::string>() + "', model_id='" +
               py::str(self.attr("model_id")).cast<std::string>() + "')>";
    }));
}

}  // namespace forecast
