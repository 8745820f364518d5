// The operations the backtest and training session controllers share: a
// session record class (find/where/all/count/where_page, the state changers)
// behind one shape of operation, told apart by its texts.
#pragma once

#include "korvane/service.hpp"

namespace korvane::sessions {

// The texts of one operation: its log context for failures, its failure
// answer and its success message.
struct Op {
    const char *context;
    const char *failure;
    const char *message;
};

// The record class and its kind ("Backtest session"): the not-found resource,
// the start of the state refusals and of the info lines.
struct Kind {
    py::handle records;  // BacktestModel / TrainingModel
    py::handle models;   // ModelModel
    const char *resource;
};

// Argument types are the caller's to check (the operations name them differently).
// Creation: required fields, kinds, trimmed copy (name and status within their
// columns) with created_by = user_id, the catalogue model (404 MODEL_NOT_FOUND),
// then with `dated` readable dates, start_date before end_date (422), the record
// built from the copy and saved (201).
py::object create(const Kind &k, py::handle self, py::handle data, py::handle user_id, py::list required,
                  py::dict types, bool dated, const Op &op, const char *info_context);

py::object get_one(const Kind &k, py::handle self, py::handle session_id, const Op &op);

// The paged listing with the model_id, status and creator filters, paged in the database.
py::object list_page(const Kind &k, py::handle self, py::handle page, py::handle per_page, py::handle model_id,
                     py::handle status, py::handle user_id, const Op &op);

// start: refused when running (ALREADY_RUNNING) or completed (ALREADY_COMPLETED);
// complete / fail: refused unless running (NOT_RUNNING).  `change` is the
// record's state changer, called with `argument` when it is not null.
struct Change {
    bool start;
    const char *record_op;
    const char *info_suffix;  // " started"
    const char *info_context;
};
py::object change_state(const Kind &k, py::handle self, py::handle session_id, py::handle user_id,
                        py::handle argument, const Change &c, const Op &op);

// Replace one map of the session (update_config and the like) in any state.
py::object replace_map(const Kind &k, py::handle self, py::handle session_id, py::handle map, py::handle user_id,
                       const char *record_op, const char *info_suffix, const char *info_context, const Op &op);

// An unpaged list from a class finder (`argument` null: called without one).
py::object list_of(const Kind &k, py::handle self, const char *finder, py::handle argument, const Op &op);

// The ten-key progress map.
py::object progress(const Kind &k, py::handle self, py::handle session_id, const Op &op);

}  // namespace korvane::sessions
