// Results and feedback of a request, and the request queues.
#include "forecast.hpp"

namespace forecast {

namespace {

namespace svc = korvane::svc;

// One attach operation is described here: log context, failure text, the record method to call,
// the two required field names, log text and context, success message, and whether the request
// must be completed first.
struct Attach {
    const char *context, *failure, *record_op, *first, *second, *info, *info_context, *message;
    bool completed_only;
};

// A result needs prediction_value and confidence and is accepted only on a completed request.
const Attach kResult{"add_prediction_result", "Failed to add prediction result", "add_result", "prediction_value",
                     "confidence", "Prediction result added to request ", "prediction_result_add",
                     "Prediction result added successfully", true};
// Feedback needs actual_value and is_correct and is accepted whatever the request's state.
const Attach kFeedback{"add_prediction_feedback", "Failed to add prediction feedback", "add_feedback",
                       "actual_value", "is_correct", "Prediction feedback added to request ",
                       "prediction_feedback_add", "Prediction feedback added successfully", false};

// This is the shared body of add_prediction_result and add_prediction_feedback. arg is the
// parameter name used when map fails its dict check.
py::object attach(py::object self, py::object request_id, py::object map, py::object user_id, const char *arg,
                  const Attach &a) {
    svc::want_str(request_id, "request_id");
    svc::want_dict(map, arg);
    svc::want_str(user_id, "user_id");
    return svc::guarded(self, a.context, user_id, a.failure, [&]() -> py::object {
        py::object missing, request = find_request(self, request_id, missing);
        if (!request) return missing;
        // The completed check comes before the field checks, so a non-completed request gets 400
        // NOT_COMPLETED even with an empty map.
        if (a.completed_only && !py::bool_(request.attr("is_completed")()))
            return svc::error(self, "Prediction request is not completed", 400, "NOT_COMPLETED");
        // validate_required_fields returns the names that are absent, and any at all go to
        // handle_validation_error. For example, the result {'confidence': 0.9} lacks
        // prediction_value.
        py::object absent = self.attr("validate_required_fields")(map, svc::names({a.first, a.second}));
        if (py::len(absent) > 0) return self.attr("handle_validation_error")(absent);
        // model_version in the map is held to 50 by refuse_overlong. A non-null return is its
        // refusal and is answered as it is.
        if (py::object refused = svc::refuse_overlong(self, map, {{"model_version", 50}})) return refused;
        // record_op names the record method, add_result or add_feedback, which receives the whole
        // map. A falsy return reuses the operation's failure text as the internal error.
        if (!py::bool_(request.attr(a.record_op)(map))) return svc::internal(self, a.failure);
        py::object result = request.attr("to_dict")();
        svc::info(self, a.info + text(request_id), a.info_context, user_id);
        return svc::success(self, result, a.message);
    });
}

// Looks the request up and answers with whatever the named record method (get_results or
// get_feedback) returns when called with no arguments.
py::object read(py::object self, py::object request_id, const char *context, const char *failure,
                const char *record_op, const char *message) {
    svc::want_str(request_id, "request_id");
    return svc::guarded(self, context, {}, failure, [&]() -> py::object {
        py::object missing, request = find_request(self, request_id, missing);
        if (!request) return missing;
        return svc::success(self, request.attr(record_op)(), message);
    });
}

py::object queue(py::object self, const char *context, const char *failure, const char *finder, py::handle argument,
                 const char *message) {
    return svc::guarded(self, context, {}, failure, [&]() -> py::object {
        // An empty argument handle, as passed for the pending and completed lists, calls the
        // finder with no arguments. Otherwise the given id is its single argument.
        py::object found = argument ? requests().attr(finder)(argument) : requests().attr(finder)();
        return svc::success(self, svc::maps_of(found), message);
    });
}

}  // namespace

void add_results(py::handle name, py::dict ns) {
    auto def = [&](const char *fn, const char *params, py::object impl, const char *doc) {
        // params serves as both the signature and the forwarded call, since none of these methods
        // has defaults.
        ns[fn] = svc::define(name, fn, params, params, std::move(impl), doc);
    };
    def("add_prediction_result", "self, request_id, result_data, user_id",
        py::cpp_function([](py::object self, py::object id, py::object map, py::object user) {
            return attach(self, id, map, user, "result_data", kResult);
        }),
        "Add result to a completed prediction request");
    def("get_prediction_results", "self, request_id", py::cpp_function([](py::object self, py::object id) {
            return read(self, id, "get_prediction_results", "Failed to retrieve prediction results", "get_results",
                        "Prediction results retrieved successfully");
        }),
        "Get results for a prediction request");
    def("get_prediction_feedback", "self, request_id", py::cpp_function([](py::object self, py::object id) {
            return read(self, id, "get_prediction_feedback", "Failed to retrieve prediction feedback", "get_feedback",
                        "Prediction feedback retrieved successfully");
        }),
        "Get feedback for a prediction request");
    def("add_prediction_feedback", "self, request_id, feedback_data, user_id",
        py::cpp_function([](py::object self, py::object id, py::object map, py::object user) {
            return attach(self, id, map, user, "feedback_data", kFeedback);
        }),
        "Add feedback to a prediction request");
    def("get_pending_predictions", "self", py::cpp_function([](py::object self) {
            return queue(self, "get_pending_predictions", "Failed to retrieve pending prediction requests",
                         "get_pending_requests", {}, "Pending prediction requests retrieved successfully");
        }),
        "Get all pending prediction requests");
    def("get_completed_predictions", "self", py::cpp_function([](py::object self) {
            return queue(self, "get_completed_predictions", "Failed to retrieve completed prediction requests",
                         "get_completed_requests", {}, "Completed prediction requests retrieved successfully");
        }),
        "Get all completed prediction requests");
    def("get_predictions_by_model", "self, model_id", py::cpp_function([](py::object self, py::object model_id) {
            // The id is type-checked before guarded runs, like the other methods' arguments.
            svc::want_str(model_id, "model_id");
            return queue(self, "get_predictions_by_model", "Failed to retrieve prediction requests by model",
                         "get_requests_by_model", model_id, "Prediction requests for model retrieved successfully");
        }),
        "Get prediction requests for a specific model");
    def("get_predictions_by_user", "self, user_id", py::cpp_function([](py::object self, py::object user_id) {
            svc::want_str(user_id, "user_id");
            return queue(self, "get_predictions_by_user", "Failed to retrieve prediction requests by user",
                         "get_requests_by_user", user_id, "Prediction requests for user retrieved successfully");
        }),
        "Get prediction requests for a specific user");
}

}  // namespace forecast
