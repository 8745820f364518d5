// Configuration updates, session lists, progress, performance, trades and portfolio snapshots.
#include "replay.hpp"

namespace replay {

namespace {

namespace svc = korvane::svc;
namespace ses = korvane::sessions;

// Turns kind.records into an owning object on each call, so kind must already be filled by module
// setup.
py::object records() { return py::reinterpret_borrow<py::object>(kind.records); }

// `arg` names the dict parameter in its type error, so "config" and "strategy_config" each report
// their own name. The work is done by ses::replace_map.
py::object update_map(py::object self, py::object id, py::object map, py::object user, const char *arg,
                      const char *record_op, const char *suffix, const char *info_context, const ses::Op &op) {
    svc::want_str(id, "session_id");
    svc::want_dict(map, arg);
    svc::want_str(user, "user_id");
    return ses::replace_map(kind, self, id, map, user, record_op, suffix, info_context, op);
}

// Three outcomes: not found, not yet completed (400 with NOT_COMPLETED), or the session's
// performance metrics.
py::object performance(py::object self, py::object id) {
    svc::want_str(id, "session_id");
    return svc::guarded(self, "get_backtest_performance", {}, "Failed to retrieve backtest performance metrics",
                        [&]() -> py::object {
        py::object session = records().attr("find")(id);
        // Any falsy find result counts as absent and is reported under kind.resource.
        if (!py::bool_(session)) return svc::not_found(self, kind.resource);
        if (!py::bool_(session.attr("is_completed")()))
            return svc::error(self, "Backtest session is not completed", 400, "NOT_COMPLETED");
        return svc::success(self, session.attr("get_performance_metrics")(),
                            "Backtest performance metrics retrieved successfully");
    });
}

// Trades and snapshots: one session's rows, the page cut as asked (the values are not corrected).
py::object rows_page(py::object self, py::object id, py::object page, py::object per_page, const char *rows_op,
                     const ses::Op &op) {
    svc::want_str(id, "session_id");
    // page and per_page must be ints before the guarded body runs; their values are not limited
    // here.
    svc::want_int(page, "page");
    svc::want_int(per_page, "per_page");
    return svc::guarded(self, op.context, {}, op.failure, [&]() -> py::object {
        py::object session = records().attr("find")(id);
        if (!py::bool_(session)) return svc::not_found(self, kind.resource);
        // rows_op names the session method to call, get_trades or get_portfolio_snapshots.
        py::object rows = session.attr(rows_op)();
        // None becomes an empty list, and any other result is copied into a list so it can be
        // counted and sliced.
        py::list all = rows.is_none() ? py::list() : py::list(rows);
        py::int_ zero(0);
        // For example, page 3 with 50 per page starts at row 100, and page 0 gives -50, which is
        // clamped to 0.
        py::object start = (page - py::int_(1)) * per_page;
        if (py::bool_(start < zero)) start = zero;  // never a window before the first row
        py::object end = start + per_page;
        // A negative per_page would put the end before the start. Page 1 with -5 gives start 0 and
        // end -5, raised to 0, so the page is empty.
        if (py::bool_(end < start)) end = start;
        // A window past the last row is simply empty, while total still counts every row.
        py::list window = all[py::slice(start, end, py::none())];
        // page and per_page go on uncorrected, and paginated_response derives total_pages from
        // them, so a per_page of 0 raises there.
        return self.attr("paginated_response")(py::arg("data") = window, py::arg("total") = py::len(all),
                                               py::arg("page") = page, py::arg("per_page") = per_page,
                                               py::arg("message") = op.message);
    });
}

}  // namespace

void add_results(py::handle name, py::dict ns) {
    auto def = [&](const char *fn, const char *params, py::object impl, const char *doc) {
        ns[fn] = svc::define(name, fn, params, params, std::move(impl), doc);
    };
    def("update_backtest_config", "self, session_id, config, user_id",
        py::cpp_function([](py::object self, py::object id, py::object map, py::object user) {
            return update_map(self, id, map, user, "config", "update_config", " config updated",
                              "backtest_config_update",
                              {"update_backtest_config", "Failed to update backtest configuration",
                               "Backtest configuration updated successfully"});
        }),
        "Update backtest configuration");
    def("update_strategy_config", "self, session_id, strategy_config, user_id",
        py::cpp_function([](py::object self, py::object id, py::object map, py::object user) {
            return update_map(self, id, map, user, "strategy_config", "update_strategy_config",
                              " strategy config updated", "strategy_config_update",
                              {"update_strategy_config", "Failed to update strategy configuration",
                               "Strategy configuration updated successfully"});
        }),
        "Update strategy configuration");
    // Both session lists pass an empty object as the argument; only the by-model list passes
    // model_id.
    def("get_active_backtest_sessions", "self", py::cpp_function([](py::object self) {
            return ses::list_of(kind, self, "get_active_sessions", {},
                                {"get_active_backtest_sessions", "Failed to retrieve active backtest sessions",
                                 "Active backtest sessions retrieved successfully"});
        }),
        "Get all active backtest sessions");
    def("get_completed_backtest_sessions", "self", py::cpp_function([](py::object self) {
            return ses::list_of(kind, self, "get_completed_sessions", {},
                                {"get_completed_backtest_sessions", "Failed to retrieve completed backtest sessions",
                                 "Completed backtest sessions retrieved successfully"});
        }),
        "Get all completed backtest sessions");
    def("get_backtest_sessions_by_model", "self, model_id", py::cpp_function([](py::object self, py::object model_id) {
            svc::want_str(model_id, "model_id");
            return ses::list_of(kind, self, "get_sessions_by_model", model_id,
                                {"get_backtest_sessions_by_model", "Failed to retrieve backtest sessions by model",
                                 "Backtest sessions for model retrieved successfully"});
        }),
        "Get backtest sessions for a specific model");
    def("get_backtest_progress", "self, session_id", py::cpp_function([](py::object self, py::object id) {
            return ses::progress(kind, self, id, {"get_backtest_progress", "Failed to retrieve backtest progress",
                                                  "Backtest progress retrieved successfully"});
        }),
        "Get backtest progress information");
    def("get_backtest_performance", "self, session_id", py::cpp_function(&performance),
        "Get backtest performance metrics");
    // Trades and snapshots default to 50 per page, where the session list defaults to 20.
    ns["get_backtest_trades"] = svc::define(
        name, "get_backtest_trades", "self, session_id, page=1, per_page=50", "self, session_id, page, per_page",
        py::cpp_function([](py::object self, py::object id, py::object page, py::object per_page) {
            return rows_page(self, id, page, per_page, "get_trades",
                             {"get_backtest_trades", "Failed to retrieve backtest trades",
                              "Backtest trades retrieved successfully"});
        }),
        "Get backtest trades with pagination");
    ns["get_backtest_portfolio_snapshots"] = svc::define(
        name, "get_backtest_portfolio_snapshots", "self, session_id, page=1, per_page=50",
        "self, session_id, page, per_page",
        py::cpp_function([](py::object self, py::object id, py::object page, py::object per_page) {
            return rows_page(self, id, page, per_page, "get_portfolio_snapshots",
                             {"get_backtest_portfolio_snapshots", "Failed to retrieve backtest portfolio snapshots",
                              "Backtest portfolio snapshots retrieved successfully"});
        }),
        "Get backtest portfolio snapshots with pagination");
}

}  // namespace replay
