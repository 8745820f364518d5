// Filing, reading, listing, status changes, expiry and cancellation of prediction requests.
#include "forecast.hpp"

namespace forecast {

namespace svc = korvane::svc;

// Any falsy result of find counts as missing, whether None or an empty record. In that case
// `missing` carries the not-found answer and the returned object is null, so every caller tests
// `!request` and returns `missing`.
py::object find_request(py::handle self, py::handle request_id, py::object &missing) {
    py::object found = requests().attr("find")(request_id);
    if (py::bool_(found)) return found;
    missing = svc::not_found(self, "Prediction request");
    return py::object();
}

namespace {

// The type checks on data and user_id run before guarded. The body then checks the fields,
// confirms the model exists and is production ready, builds and saves the record, logs the
// creation and answers 201.
py::object create(py::object self, py::object data, py::object user_id) {
    svc::want_dict(data, "prediction_data");
    svc::want_str(user_id, "user_id");
    return svc::guarded(self, "prediction_request_creation", user_id, "Failed to create prediction request",
                        [&]() -> py::object {
        py::object str = korvane::builtin("str"), dict = korvane::builtin("dict");
        py::dict types;
        // The three ids must be str, input_data and config must be dicts, and priority must be
        // str. Only the first four names go to check_fields as a name list, so config and priority
        // get just a type.
        for (const char *f : {"model_id", "symbol_id", "timeframe_id"}) types[f] = str;
        types["input_data"] = dict;
        types["config"] = dict;
        types["priority"] = str;
        py::dict clean;
        // A non-null return from check_fields is its refusal and is answered as it is. Otherwise
        // clean holds the fields that become the constructor's keyword arguments.
        py::object refused = svc::check_fields(
            self, data, svc::names({"model_id", "symbol_id", "timeframe_id", "input_data"}), types, clean);
        if (refused) return refused;
        clean["user_id"] = user_id;  // the acting user owns the request, whatever the body says
        // The model is looked up by the id taken from clean. A falsy result gives 404
        // MODEL_NOT_FOUND before readiness is ever asked.
        py::object model = py::reinterpret_borrow<py::object>(model_cls).attr("find")(clean["model_id"]);
        if (!py::bool_(model)) return svc::error(self, "Model not found", 404, "MODEL_NOT_FOUND");
        if (!py::bool_(model.attr("is_production_ready")()))
            return svc::error(self, "Model is not production ready", 400, "MODEL_NOT_READY");
        // Every key in clean becomes a keyword argument of PredictionModel, user_id included.
        py::object request = requests()(**clean);
        // A falsy save gives the internal-error answer, and nothing is converted or logged.
        if (!py::bool_(request.attr("save")())) return svc::internal(self, "Failed to create prediction request");
        py::object result = request.attr("to_dict")();
        svc::info(self, "Prediction request created for model " + text(model.attr("name")),
                  "prediction_request_creation", user_id);
        return svc::success(self, result, "Prediction request created successfully", 201);
    });
}

py::object get_one(py::object self, py::object request_id) {
    svc::want_str(request_id, "request_id");
    // guarded gets no user id ({}) here, unlike the methods that change a request.
    return svc::guarded(self, "get_prediction_request", {}, "Failed to retrieve prediction request",
                        [&]() -> py::object {
        py::object missing, request = find_request(self, request_id, missing);
        if (!request) return missing;
        return svc::success(self, request.attr("to_dict")(), "Prediction request retrieved successfully");
    });
}

// page and per_page must be ints. The trailing true marks the three filters, which default to None
// in the signature, as optional.
py::object list_page(py::object self, py::object page, py::object per_page, py::object model_id, py::object status,
                     py::object user_id) {
    svc::want_int(page, "page");
    svc::want_int(per_page, "per_page");
    svc::want_str(model_id, "model_id", true);
    svc::want_str(status, "status", true);
    svc::want_str(user_id, "user_id", true);
    return svc::guarded(self, "get_prediction_requests", {}, "Failed to retrieve prediction requests",
                        [&]() -> py::object {
        // The same Paging drives the query and the page numbers reported back in the answer.
        svc::Paging p = svc::paging(page, per_page);
        py::dict filters;
        // Only filled filters are added, so a None or empty filter adds no condition. For example,
        // model_id='m1' with status=None gives {'model_id': 'm1'}.
        if (svc::filled(model_id)) filters["model_id"] = model_id;
        if (svc::filled(status)) filters["status"] = status;
        if (svc::filled(user_id)) filters["user_id"] = user_id;
        // page_of returns the total count and the rows of the requested page, and the rows pass
        // through maps_of before the answer.
        auto [total, rows] = svc::page_of(requests(), filters, p);
        return svc::paginated(self, svc::maps_of(rows), total, p.page, p.per_page,
                              "Prediction requests retrieved successfully");
    });
}

py::object update_status(py::object self, py::object request_id, py::object new_status, py::object user_id) {
    svc::want_str(request_id, "request_id");
    svc::want_str(new_status, "new_status");
    svc::want_str(user_id, "user_id");
    return svc::guarded(self, "update_prediction_status", user_id, "Failed to update prediction status",
                        [&]() -> py::object {
        // The request is looked up before the status is checked, so an unknown id gives 404 even
        // when the status is also bad.
        py::object missing, request = find_request(self, request_id, missing);
        if (!request) return missing;
        bool valid = false;
        // The value must equal one of five Python strings exactly. 'Pending' or 'done' leaves
        // valid false and gets the invalid answer.
        for (const char *s : {"pending", "processing", "completed", "failed", "cancelled"})
            valid = valid || new_status.equal(py::str(s));
        if (!valid)
            return svc::invalid(self,
                                "Invalid status. Must be one of: pending, processing, completed, failed, cancelled");
        // The record's own update_status makes the change, and a falsy return is reported as an
        // internal error.
        if (!py::bool_(request.attr("update_status")(new_status)))
            return svc::internal(self, "Failed to update prediction status");
        py::object result = request.attr("to_dict")();
        svc::info(self, "Prediction request status updated to " + text(new_status), "prediction_status_update",
                  user_id);
        return svc::success(self, result, "Prediction status updated successfully");
    });
}

py::object check_expiration(py::object self, py::object request_id) {
    svc::want_str(request_id, "request_id");
    return svc::guarded(self, "check_prediction_expiration", {}, "Failed to check prediction expiration",
                        [&]() -> py::object {
        py::object missing, request = find_request(self, request_id, missing);
        if (!request) return missing;
        // The answer holds the id as str, the expiry flag, the age and the hours left from the
        // record's methods, and created_at formatted by the controller's format_datetime.
        py::dict map;
        map["request_id"] = py::str(request.attr("id"));
        map["is_expired"] = request.attr("is_expired")();
        map["age_hours"] = request.attr("get_age_hours")();
        map["expires_in_hours"] = request.attr("get_expires_in_hours")();
        map["created_at"] = self.attr("format_datetime")(request.attr("created_at"));
        return svc::success(self, map, "Prediction expiration status retrieved successfully");
    });
}

py::object cancel(py::object self, py::object request_id, py::object user_id) {
    svc::want_str(request_id, "request_id");
    svc::want_str(user_id, "user_id");
    return svc::guarded(self, "cancel_prediction_request", user_id, "Failed to cancel prediction request",
                        [&]() -> py::object {
        py::object missing, request = find_request(self, request_id, missing);
        if (!request) return missing;
        // can_cancel is asked first, so a request in a non-cancellable state gets 400
        // CANNOT_CANCEL. Only a falsy cancel() after that counts as an internal error.
        if (!py::bool_(request.attr("can_cancel")()))
            return svc::error(self, "Prediction request cannot be cancelled", 400, "CANNOT_CANCEL");
        if (!py::bool_(request.attr("cancel")())) return svc::internal(self, "Failed to cancel prediction request");
        py::object result = request.attr("to_dict")();
        svc::info(self, "Prediction request " + text(request_id) + " cancelled", "prediction_cancel", user_id);
        return svc::success(self, result, "Prediction request cancelled successfully");
    });
}

}  // namespace

void add_requests(py::handle name, py::dict ns) {
    // Each def stores in ns a Python function built by svc::define from a signature text, the
    // argument list it forwards, the C++ implementation and a docstring. params and call differ
    // only where defaults appear.
    auto def = [&](const char *fn, const char *params, const char *call, py::object impl, const char *doc) {
        ns[fn] = svc::define(name, fn, params, call, std::move(impl), doc);
    };
    def("create_prediction_request", "self, prediction_data, user_id", "self, prediction_data, user_id",
        py::cpp_function(&create), "Create a new prediction request");
    def("get_prediction_request", "self, request_id", "self, request_id", py::cpp_function(&get_one),
        "Get prediction request by ID");
    // The defaults page=1 and per_page=20 live only in the signature text, while the call forwards
    // plain names.
    def("get_prediction_requests", "self, page=1, per_page=20, model_id=None, status=None, user_id=None",
        "self, page, per_page, model_id, status, user_id", py::cpp_function(&list_page),
        "Get list of prediction requests with filtering and pagination");
    def("update_prediction_status", "self, request_id, new_status, user_id", "self, request_id, new_status, user_id",
        py::cpp_function(&update_status), "Update prediction request status");
}

// The expiry check and cancel methods are registered here rather than in add_requests, and
// module.cpp calls this after add_results.
void add_expiry(py::handle name, py::dict ns) {
    ns["check_prediction_expiration"] = svc::define(name, "check_prediction_expiration", "self, request_id",
                                                    "self, request_id", py::cpp_function(&check_expiration),
                                                    "Check if prediction request has expired");
    ns["cancel_prediction_request"] = svc::define(name, "cancel_prediction_request", "self, request_id, user_id",
                                                  "self, request_id, user_id", py::cpp_function(&cancel),
                                                  "Cancel a prediction request");
}

}  // namespace forecast
