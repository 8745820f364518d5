// Database settings, prediction identifiers and the prediction row.
#include "conductor.hpp"

#include "korvane/pgconnect.hpp"

namespace korvane::conductor {

// Read from the environment on every call. Only "true" in any letter case switches database use
// on, so "1" or "yes" leave it off.
bool db_enabled() {
    py::object v = env_get("KORVANE_AI_ENABLE_DB", py::str("false"));
    return v.attr("lower")().equal(py::str("true"));
}

// Always taken from the environment, never from the facade's config. The port is passed as text.
py::dict db_connect_kwargs() {
    py::dict kw;
    kw["host"] = env_get("POSTGRES_HOST", py::str("localhost"));
    kw["port"] = env_get("POSTGRES_PORT", py::str("5432"));
    kw["database"] = env_get("POSTGRES_DB", py::str("korvane_ai"));
    kw["user"] = env_get("POSTGRES_USER", py::str("korvane_user"));
    kw["password"] = env_get("POSTGRES_PASSWORD", py::str("mosaic_lanterns"));
    return pg::guarded(kw);
}

// Every code other than 1 and 2 maps to HOLD, including 3 and any unknown value such as -1.
const char *action_name(long code) {
    // The trading environment's codes: 0 hold, 1 buy, 2 sell, 3 close (no new direction).
    switch (code) {
        case 1: return "BUY";
        case 2: return "SELL";
        default: return "HOLD";
    }
}

namespace {

// The self argument is ignored; each call answers a fresh random identifier.
py::object generate_id(py::object) { return py::str(imp("uuid").attr("uuid4")()); }

// Answers the row's prediction_id when a row was written, None otherwise (database
// use off, or any failure), so that an unstored prediction is never reported as stored.
py::object save_prediction(py::object self, py::object model_id, py::object symbol, py::object prediction_type,
                           py::object prediction_value, py::object confidence, py::object input_data,
                           py::object prediction_id) {
    // These checks run outside the guard below, so bad arguments raise to the caller instead of
    // turning into a None answer.
    require(model_id, Kind::Str, "model_id");
    require(symbol, Kind::Str, "symbol");
    require(prediction_type, Kind::Str, "prediction_type");
    // The numbers are converted to double before the insert, so integer values are stored as
    // floats.
    double value = require_number(prediction_value, "prediction_value");
    double conf = require_number(confidence, "confidence");
    require(input_data, Kind::Dict, "input_data");
    require(prediction_id, Kind::Str, "prediction_id", true);

    py::object stored = py::none();
    py::object conn = py::none();
    py::object err = catch_exception([&] {
        // The imports come before the switch check, so if either import fails the error is logged
        // and None is answered even with database use off.
        py::object json = imp("json");
        py::object psycopg2 = imp("psycopg2");
        if (!db_enabled()) return;
        conn = psycopg2.attr("connect")(**db_connect_kwargs());
        py::object cur = conn.attr("cursor")();
        // A missing prediction_id gets a new identifier only when a row is about to be written.
        py::object row_id = prediction_id.is_none() ? self.attr("_generate_prediction_id")() : prediction_id;
        // Values are bound through %s placeholders rather than pasted into the text. input_data is
        // stored as JSON text, and created_at comes from the server's NOW().
        cur.attr("execute")(
            "INSERT INTO models.predictions\n"
            "(prediction_id, model_id, symbol, prediction_type, prediction_value, confidence, input_data, created_at)\n"
            "VALUES (%s, %s, %s, %s, %s, %s, %s, NOW())",
            py::make_tuple(row_id, model_id, symbol, prediction_type, value, conf, json.attr("dumps")(input_data)));
        conn.attr("commit")();
        cur.attr("close")();
        conn.attr("close")();
        // stored is set only after commit and close have both returned, so a failure at any
        // earlier step leaves None.
        stored = row_id;
    });
    if (!err.is_none()) {
        // The connection is closed on failure, and a failure of that close is swallowed so the
        // original error is the one logged.
        if (!conn.is_none()) catch_exception([&] { conn.attr("close")(); });
        // First line only: the server's DETAIL lines quote row values ("Key (...)=(...)").
        std::string why = text(err);
        log_error(logger_of(self), "Failed to save prediction to database: " + why.substr(0, why.find('\n')));
        return py::none();
    }
    return stored;
}

}  // namespace

void add_db(py::dict ns) {
    // Identifiers are UUID4 text, e.g. 36 characters with hyphens, and are not checked against
    // existing rows.
    ns["_generate_prediction_id"] = def("_generate_prediction_id", "self", "self", py::cpp_function(&generate_id),
                                        "Answer a new prediction identifier: the text of a random UUID4.");
    ns["_save_prediction_to_db"] = def(
        "_save_prediction_to_db",
        "self, model_id, symbol, prediction_type, prediction_value, confidence, input_data, prediction_id=None",
        "self, model_id, symbol, prediction_type, prediction_value, confidence, input_data, prediction_id",
        py::cpp_function(&save_prediction),
        "Write one row of models.predictions while database use is switched on.\n\n"
        "Args:\n    model_id, symbol, prediction_type: texts.\n    prediction_value, confidence: numbers.\n"
        "    input_data: string-keyed map, stored as JSON text.\n"
        "    prediction_id: identifier of the row; a new one when None.\n\n"
        "Returns:\n    The stored row's prediction_id, or None when no row was written.");
}

}  // namespace korvane::conductor
