// korvane_ai.router.replay_endpoints: BacktestRouter, the /backtest routes over
// BacktestController.  Writes on one session are its creator's or an
// administrator's.
#include "korvane/glue.hpp"
#include "korvane/relimport.hpp"
#include "korvane/routes.hpp"

namespace {

namespace web = korvane::web;
using web::Arg;
using web::Guard;
using web::In;

void request_models(py::module_ m) {
    py::object str = korvane::builtin("str"), map = web::str_any_map(), opt_map = web::optional(map);
    py::dict name_len;
    name_len["min_length"] = 1;
    name_len["max_length"] = 255;
    web::request_model(m, "BacktestSessionCreateRequest",
                       {{"model_id", str, web::required("ID of the model to backtest")},
                        {"name", str, web::required("Backtest session name", name_len)},
                        {"start_date", str, web::required("Start date for backtest (YYYY-MM-DD)")},
                        {"end_date", str, web::required("End date for backtest (YYYY-MM-DD)")},
                        {"status", str, web::with_default(py::str("pending"), "Initial backtest status")},
                        {"config", opt_map, web::with_factory("dict", "Backtest configuration")},
                        {"strategy_config", opt_map, web::with_factory("dict", "Trading strategy configuration")}});
    web::request_model(m, "BacktestConfigUpdateRequest",
                       {{"config", map, web::required("Backtest configuration to update")}});
    web::request_model(m, "StrategyConfigUpdateRequest",
                       {{"strategy_config", map, web::required("Strategy configuration to update")}});
}

std::vector<web::Route> routes(py::module_ m, py::handle base) {
    auto body = [&](const char *name, const char *cls, In in = In::Body, const char *field = nullptr) {
        return Arg{name, in, m.attr(cls), web::body_param(), field};
    };
    auto id = [] { return web::path_arg("session_id", "Backtest session ID"); };
    auto user = [&] { return web::user_arg(base); };
    Arg error_message{"error_message", In::Embedded, korvane::builtin("str"), web::body_param("Error message", true)};
    // Trades and portfolio snapshots page 50 rows at a time.
    auto paged = [] {
        return std::vector<Arg>{web::path_arg("session_id", "Backtest session ID"),
                                web::int_arg("page", 1, 0, "Page number"),
                                web::int_arg("per_page", 50, 100, "Items per page")};
    };
    return {
        {"POST", "/backtest", "create_backtest_session", "Create a new backtest session",
         "Create a new backtest session for an ML model", "Create a new backtest session",
         {body("backtest_data", "BacktestSessionCreateRequest"), user()}},
        {"GET", "/backtest", "get_backtest_sessions", "Get list of backtest sessions",
         "Retrieve a list of backtest sessions with optional filtering and pagination",
         "Get list of backtest sessions with filtering and pagination",
         {web::int_arg("page", 1, 0, "Page number"), web::int_arg("per_page", 20, 100, "Items per page"),
          web::filter_arg("model_id", "Filter by model ID"), web::filter_arg("status", "Filter by status"),
          web::filter_arg("user_id", "Filter by user ID")}},
        {"GET", "/backtest/active", "get_active_backtest_sessions", "Get active backtest sessions",
         "Retrieve all active backtest sessions", "Get all active backtest sessions", {}},
        {"GET", "/backtest/completed", "get_completed_backtest_sessions", "Get completed backtest sessions",
         "Retrieve all completed backtest sessions", "Get all completed backtest sessions", {}},
        {"GET", "/backtest/model/{model_id}", "get_backtest_sessions_by_model", "Get backtest sessions by model",
         "Retrieve backtest sessions for a specific model", "Get backtest sessions for a specific model",
         {web::path_arg("model_id", "Model ID to filter by")}},
        {"GET", "/backtest/{session_id}", "get_backtest_session", "Get backtest session by ID",
         "Retrieve a specific backtest session by its ID", "Get backtest session by ID", {id()}},
        {"POST", "/backtest/{session_id}/start", "start_backtest", "Start backtest session", "Start a backtest session",
         "Start a backtest session", {id(), user()}, Guard::Owner},
        {"POST", "/backtest/{session_id}/complete", "complete_backtest", "Complete backtest session",
         "Mark a backtest session as completed", "Mark backtest session as completed", {id(), user()}, Guard::Owner},
        {"POST", "/backtest/{session_id}/fail", "fail_backtest", "Fail backtest session",
         "Mark a backtest session as failed", "Mark backtest session as failed", {id(), error_message, user()},
         Guard::Owner},
        {"PATCH", "/backtest/{session_id}/config", "update_backtest_config", "Update backtest configuration",
         "Update the configuration of a backtest session", "Update backtest configuration",
         {id(), body("config_data", "BacktestConfigUpdateRequest", In::BodyField, "config"), user()}, Guard::Owner},
        {"PATCH", "/backtest/{session_id}/strategy", "update_strategy_config", "Update strategy configuration",
         "Update the strategy configuration of a backtest session", "Update strategy configuration",
         {id(), body("strategy_data", "StrategyConfigUpdateRequest", In::BodyField, "strategy_config"), user()},
         Guard::Owner},
        {"GET", "/backtest/{session_id}/progress", "get_backtest_progress", "Get backtest progress",
         "Retrieve progress information for a backtest session", "Get backtest progress information", {id()}},
        {"GET", "/backtest/{session_id}/performance", "get_backtest_performance", "Get backtest performance",
         "Retrieve performance metrics for a completed backtest session", "Get backtest performance metrics", {id()}},
        {"GET", "/backtest/{session_id}/trades", "get_backtest_trades", "Get backtest trades",
         "Retrieve trades from a backtest session with pagination", "Get backtest trades with pagination",
         paged()},
        {"GET", "/backtest/{session_id}/portfolio", "get_backtest_portfolio_snapshots",
         "Get backtest portfolio snapshots", "Retrieve portfolio snapshots from a backtest session with pagination",
         "Get backtest portfolio snapshots with pagination", paged()},
    };
}

}  // namespace

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "BacktestRouter: the backtest session routes under /backtest.";
    korvane::bind_imports(m, 0, {{"typing", {"Dict", "Any", "Optional"}},
                                 {"fastapi", {"APIRouter", "Depends", "Query", "Path", "Body"}},
                                 {"pydantic", {"BaseModel", "Field"}}});
    py::object controller = korvane::import_names(m, 2, "controller.replay_service", {"BacktestController"})[0];
    py::object base = korvane::import_names(m, 1, "endpoint_core", {"BaseRouter"})[0];
    m.attr("BacktestController") = controller;
    m.attr("BaseRouter") = base;
    request_models(m);
    web::resource_router(m, {"BacktestRouter", "Router for backtest session management endpoints", base, controller,
                             {"korvane_ai.model.replay_records", "BacktestModel", "created_by"}, routes(m, base)});
}
