// Status and metrics changes, the list queries and an entry's statistics.
#include "catalog.hpp"

namespace catalog {

namespace svc = korvane::svc;

bool known_status(py::handle status) {
    // A non-string value is never a known status.
    if (!PyUnicode_Check(status.ptr())) return false;
    // The match is exact and case-sensitive, so "Production" is refused.
    for (const char *s : {"development", "staging", "production", "deprecated"})
        if (PyUnicode_CompareWithASCIIString(status.ptr(), s) == 0) return true;
    return false;
}

py::object invalid_status(py::handle self) {
    return svc::invalid(self, "Invalid status. Must be one of: development, staging, production, deprecated");
}

py::object status_refused(py::handle self, py::handle data) {
    // PyDict_GetItemString answers null when the key is absent and returns a borrowed reference,
    // so nothing is released here.
    PyObject *status = PyDict_GetItemString(data.ptr(), "status");  // borrowed
    // An absent or None status passes. Any other value outside the four, 5 for example, is
    // refused.
    if (status == nullptr || status == Py_None || known_status(status)) return py::object();
    return invalid_status(self);
}

namespace {

py::object update_model_status(py::object self, py::object model_id, py::object new_status, py::object user_id) {
    svc::want_str(model_id, "model_id");
    svc::want_str(new_status, "new_status");
    svc::want_str(user_id, "user_id");
    return svc::guarded(self, "update_model_status", user_id, "Failed to update model status", [&]() -> py::object {
        py::object model = models().attr("find")(model_id);
        // The lookup comes before the status check, so an unknown id answers 404 even with a bad
        // status.
        if (!py::bool_(model)) return svc::not_found(self, "Model");
        if (!known_status(new_status)) return invalid_status(self);
        // update_status does the write. A falsy answer means it failed and becomes a 500.
        if (!py::bool_(model.attr("update_status")(new_status)))
            return svc::internal(self, "Failed to update model status");
        py::object data = model.attr("to_dict")();
        svc::info(self, "Model " + text(model.attr("name")) + " status updated to " + text(new_status),
                  "model_status_update", user_id);
        return svc::success(self, data, "Model status updated successfully");
    });
}

py::object update_model_metrics(py::object self, py::object model_id, py::object metrics, py::object user_id) {
    svc::want_str(model_id, "model_id");
    svc::want_dict(metrics, "metrics");
    svc::want_str(user_id, "user_id");
    return svc::guarded(self, "update_model_metrics", user_id, "Failed to update model metrics", [&]() -> py::object {
        py::object model = models().attr("find")(model_id);
        if (!py::bool_(model)) return svc::not_found(self, "Model");
        // The metrics map goes to update_metrics whole. No field of it is checked here.
        if (!py::bool_(model.attr("update_metrics")(metrics)))
            return svc::internal(self, "Failed to update model metrics");
        py::object data = model.attr("to_dict")();
        svc::info(self, "Model " + text(model.attr("name")) + " metrics updated", "model_metrics_update", user_id);
        return svc::success(self, data, "Model metrics updated successfully");
    });
}

// The four list queries: one record operation, its records as maps.
template <typename F>
py::object listing(py::object self, const char *context, const char *failure, F &&query, const std::string &message) {
    // The query is called only inside the guarded callback, so it runs with the context and
    // failure text given here.
    return svc::guarded(self, context, {}, failure, [&]() -> py::object {
        return svc::success(self, svc::maps_of(query()), message);
    });
}

py::object get_model_stats(py::object self, py::object model_id) {
    svc::want_str(model_id, "model_id");
    // Only the lookup can answer 404. Every figure after it comes from the found entry.
    return svc::guarded(self, "get_model_stats", {}, "Failed to retrieve model statistics", [&]() -> py::object {
        py::object model = models().attr("find")(model_id);
        if (!py::bool_(model)) return svc::not_found(self, "Model");
        py::dict stats;
        // The id is given as text for the answer.
        stats["model_id"] = py::str(model.attr("id"));
        for (const char *f : {"name", "version", "type", "framework", "status"}) stats[f] = model.attr(f);
        stats["created_at"] = self.attr("format_datetime")(model.attr("created_at"));
        stats["updated_at"] = self.attr("format_datetime")(model.attr("updated_at"));
        stats["model_size_mb"] = model.attr("get_model_size_mb")();
        stats["is_production_ready"] = model.attr("is_production_ready")();
        // Each count is the length of a full list fetched from the entry. The training and
        // backtest lists are fetched for these counts.
        stats["training_sessions_count"] = py::len(model.attr("get_training_sessions")());
        stats["backtest_sessions_count"] = py::len(model.attr("get_backtest_sessions")());
        stats["predictions_count"] = py::len(model.attr("get_predictions")());
        return svc::success(self, stats, "Model statistics retrieved successfully");
    });
}

}  // namespace

void add_queries(py::handle name, py::dict ns) {
    auto def = [&](const char *fn, const char *params, const char *call, py::object impl, const char *doc) {
        ns[fn] = svc::define(name, fn, params, call, std::move(impl), doc);
    };
    def("update_model_status", "self, model_id, new_status, user_id", "self, model_id, new_status, user_id",
        py::cpp_function(&update_model_status), "Update model status");
    def("update_model_metrics", "self, model_id, metrics, user_id", "self, model_id, metrics, user_id",
        py::cpp_function(&update_model_metrics), "Update model metrics");
    // The lambda's only job is to bind a query to listing with its message.
    def("get_active_models", "self", "self", py::cpp_function([](py::object self) {
            return listing(self, "get_active_models", "Failed to retrieve active models",
                           [] { return models().attr("get_active_models")(); }, "Active models retrieved successfully");
        }),
        "Get all active (production) models");
    def("get_models_by_type", "self, model_type", "self, model_type",
        py::cpp_function([](py::object self, py::object model_type) {
            // The type is checked before listing, and the message is built from it in advance.
            svc::want_str(model_type, "model_type");
            return listing(self, "get_models_by_type", "Failed to retrieve models by type",
                           [&] { return models().attr("get_models_by_type")(model_type); },
                           "Models of type '" + text(model_type) + "' retrieved successfully");
        }),
        "Get models by type");
    def("get_models_by_framework", "self, framework", "self, framework",
        py::cpp_function([](py::object self, py::object framework) {
            svc::want_str(framework, "framework");
            return listing(self, "get_models_by_framework", "Failed to retrieve models by framework",
                           [&] { return models().attr("get_models_by_framework")(framework); },
                           "Models using framework '" + text(framework) + "' retrieved successfully");
        }),
        "Get models by framework");
    // Here the limit defaults to 10, while get_models passes 1000 to the same record search.
    def("search_models", "self, query, limit=10", "self, query, limit",
        py::cpp_function([](py::object self, py::object query, py::object limit) {
            svc::want_str(query, "query");
            // The limit is checked as an int and passed to search_models unchanged.
            svc::want_int(limit, "limit");
            return listing(self, "search_models", "Failed to search models",
                           [&] { return models().attr("search_models")(query, limit); },
                           "Search results for '" + text(query) + "' retrieved successfully");
        }),
        "Search models by name, description, or tags");
    def("get_model_stats", "self, model_id", "self, model_id", py::cpp_function(&get_model_stats),
        "Get model statistics");
}

}  // namespace catalog
