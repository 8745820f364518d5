// Class finders, the text search and a model's sessions and predictions.
#include "catalog.hpp"

namespace catalog {

namespace {

using korvane::Kind;
using korvane::require;

// Builds a one-column equality condition for cls.where and passes the result through list_or_none,
// labelled with the caller's method name.
py::object where1(py::object cls, const char *column, py::object value, const char *op) {
    py::dict cond;
    cond[column] = value;
    return korvane::list_or_none(cls.attr("where")(cond), op);
}

py::object find_by_name_version(py::object cls, py::object name, py::object version) {
    require(name, Kind::Str, "name");
    require(version, Kind::Str, "version");
    py::dict cond;
    cond["name"] = name;
    cond["version"] = version;
    py::object found = korvane::list_or_none(cls.attr("where")(cond), "find_by_name_version");
    // Both None and zero rows give None. With several matches, only the first row in where's order
    // is returned.
    return found.is_none() || py::len(found) == 0 ? py::none() : py::object(found[py::int_(0)]);
}

// Plain text for ILIKE: the pattern characters and the escape character itself.
std::string like_escaped(const std::string &q) {
    // Each of backslash, % and _ gets a backslash in front, so "50%_a" becomes "50\%\_a" and
    // matches literally under ILIKE's default backslash escape.
    std::string out;
    for (char c : q) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

py::list search_models(py::object cls, py::object query, py::object limit) {
    require(query, Kind::Str, "query");
    require(limit, Kind::Int, "limit");
    // Only the table name is spliced into the SQL text. The search term and the limit travel as
    // the four %s parameters.
    std::string sql = "\n        SELECT * FROM " + py::str(cls.attr("table_name")).cast<std::string>() +
                      "\n        WHERE name ILIKE %s \n           OR description ILIKE %s \n"
                      "           OR tags::text ILIKE %s\n        ORDER BY created_at DESC\n        LIMIT %s\n        ";
    // The escaped text is wrapped in %…% so it matches anywhere. For example, "lstm" becomes
    // "%lstm%" and matches "My LSTM v2" case-insensitively. The same term fills all three ILIKE
    // slots.
    py::str term("%" + like_escaped(query.cast<std::string>()) + "%");
    py::object rows = cls.attr("raw_query")(sql, py::make_tuple(term, term, term, limit));
    py::list out;
    // Each row is turned into a dict and built through from_row. A None row raises TypeError
    // instead of being skipped.
    for (auto row : rows) {
        if (row.is_none()) throw py::type_error("search_models: a row is None");
        out.append(cls.attr("from_row")(py::dict(py::reinterpret_borrow<py::object>(row))));
    }
    return out;
}

// A related record class, imported when asked for: `from .<module> import <name>`.
py::object sessions(py::object self, const char *module, const char *name, const char *op) {
    // The import runs at call time, one package level up from g_mod, so g_mod must already be set
    // by the module init.
    py::object related =
        korvane::import_names(py::reinterpret_borrow<py::module_>(g_mod), 1, module, {name})[0];
    // The related rows are matched on model_id against this record's id in text form.
    return where1(related, "model_id", korvane::id_text(self.attr("id")), op);
}

}  // namespace

void init_finders(py::dict ns) {
    // Each finder is built by def and then wrapped as a classmethod before it goes into the
    // namespace.
    auto cm = [&](const char *fn, const char *params, const char *call, py::object impl, const char *doc) {
        ns[fn] = korvane::classmethod(def(fn, params, call, std::move(impl), doc));
    };
    cm("find_by_name_version", "cls, name, version", "cls, name, version", py::cpp_function(&find_by_name_version),
       "Find model by name and version");
    // "Active" here means status "production" only; "staging" models are not returned.
    cm("get_active_models", "cls", "cls",
       py::cpp_function([](py::object cls) { return where1(cls, "status", py::str("production"), "get_active_models"); }),
       "Get all active models");
    cm("get_models_by_type", "cls, model_type", "cls, model_type", py::cpp_function([](py::object cls, py::object t) {
           require(t, Kind::Str, "model_type");
           return where1(cls, "type", t, "get_models_by_type");
       }),
       "Get models by type");
    cm("get_models_by_framework", "cls, framework", "cls, framework",
       py::cpp_function([](py::object cls, py::object f) {
           require(f, Kind::Str, "framework");
           return where1(cls, "framework", f, "get_models_by_framework");
       }),
       "Get models by framework");
    cm("get_models_by_status", "cls, status", "cls, status", py::cpp_function([](py::object cls, py::object s) {
           require(s, Kind::Str, "status");
           return where1(cls, "status", s, "get_models_by_status");
       }),
       "Get models by status");
    cm("search_models", "cls, query, limit=10", "cls, query, limit", py::cpp_function(&search_models),
       "Search models by name, description, or tags (the query is plain text)");
    // The three session lookups are plain instance methods, unlike the classmethods above.
    ns["get_training_sessions"] = def("get_training_sessions", "self", "self", py::cpp_function([](py::object self) {
        return sessions(self, "fitting_records", "TrainingModel", "get_training_sessions");
    }), "Get training sessions for this model");
    ns["get_backtest_sessions"] = def("get_backtest_sessions", "self", "self", py::cpp_function([](py::object self) {
        return sessions(self, "replay_records", "BacktestModel", "get_backtest_sessions");
    }), "Get backtest sessions for this model");
    ns["get_predictions"] = def("get_predictions", "self", "self", py::cpp_function([](py::object self) {
        return sessions(self, "forecast_records", "PredictionModel", "get_predictions");
    }), "Get predictions made by this model");
}

}  // namespace catalog
