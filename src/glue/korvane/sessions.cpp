/*
 * Implements the session resources' operations generically over a Kind, which supplies the record
 * class, the model class and the resource name used in messages. Where argument types are checked,
 * the check runs before the guard, so a wrong type raises to the caller instead of becoming an
 * internal-error answer. The rest runs inside svc::guarded: it finds the session by id, answers
 * 404 when it is absent, calls a record method, and answers with the record's to_dict. Operations
 * that change a session also log an info line naming the session, with the user id.
 */
#include "korvane/sessions.hpp"

namespace korvane::sessions {

namespace {

std::string text(py::handle v) { return py::str(v).cast<std::string>(); }
py::object records(const Kind &k) { return py::reinterpret_borrow<py::object>(k.records); }
std::string of(const Kind &k, const char *rest) { return std::string(k.resource) + rest; }

}  // namespace

py::object create(const Kind &k, py::handle self, py::handle data, py::handle user_id, py::list required,
                  py::dict types, bool dated, const Op &op, const char *info_context) {
    return svc::guarded(self, op.context, user_id, op.failure, [&]() -> py::object {
        py::dict clean;
        // Text limits are 255 characters for name and 50 for status. Field checks come before the
        // model lookup, so a malformed body never reaches the database.
        if (py::object refused = svc::check_fields(self, data, required, types, clean, {{"name", 255}, {"status", 50}}))
            return refused;
        // created_by always comes from the caller's user id, overwriting any created_by in the
        // body.
        clean["created_by"] = user_id;
        // An unknown model_id gives 404 MODEL_NOT_FOUND.
        if (!py::bool_(py::reinterpret_borrow<py::object>(k.models).attr("find")(clean["model_id"])))
            return svc::error(self, "Model not found", 404, "MODEL_NOT_FOUND");
        if (dated) {
            // Read only to be compared: the record keeps the texts it was given.
            py::object start, end;
            try {
                start = self.attr("parse_date")(clean["start_date"]);
                end = self.attr("parse_date")(clean["end_date"]);
            } catch (py::error_already_set &e) {
                // A ValueError from parse_date becomes a 422 answer carrying its message. Other
                // errors go to the guard.
                if (!e.matches(PyExc_ValueError)) throw;
                return svc::invalid(self, py::str(e.value()).cast<std::string>());
            }
            // Equal dates are refused as well.
            if (start >= end) return svc::invalid(self, "Start date must be before end date");
        }
        py::object session = records(k)(**clean);
        // A falsy save result gives the internal answer with the operation's failure text.
        if (!py::bool_(session.attr("save")())) return svc::internal(self, op.failure);
        py::object result = session.attr("to_dict")();
        svc::info(self, of(k, " ") + text(session.attr("name")) + " created", info_context, user_id);
        return svc::success(self, result, op.message, 201);
    });
}

py::object get_one(const Kind &k, py::handle self, py::handle session_id, const Op &op) {
    svc::want_str(session_id, "session_id");
    // A null user means the failure log carries no user.
    return svc::guarded(self, op.context, {}, op.failure, [&]() -> py::object {
        py::object session = records(k).attr("find")(session_id);
        if (!py::bool_(session)) return svc::not_found(self, k.resource);
        return svc::success(self, session.attr("to_dict")(), op.message);
    });
}

py::object list_page(const Kind &k, py::handle self, py::handle page, py::handle per_page, py::handle model_id,
                     py::handle status, py::handle user_id, const Op &op) {
    svc::want_int(page, "page");
    svc::want_int(per_page, "per_page");
    svc::want_str(model_id, "model_id", true);
    svc::want_str(status, "status", true);
    svc::want_str(user_id, "user_id", true);
    return svc::guarded(self, op.context, {}, op.failure, [&]() -> py::object {
        svc::Paging p = svc::paging(page, per_page);
        py::dict filters;
        if (svc::filled(model_id)) filters["model_id"] = model_id;
        if (svc::filled(status)) filters["status"] = status;
        // The user_id filter is matched against the created_by column.
        if (svc::filled(user_id)) filters["created_by"] = user_id;
        auto [total, rows] = svc::page_of(records(k), filters, p);
        return svc::paginated(self, svc::maps_of(rows), total, p.page, p.per_page, op.message);
    });
}

py::object change_state(const Kind &k, py::handle self, py::handle session_id, py::handle user_id,
                        py::handle argument, const Change &c, const Op &op) {
    svc::want_str(session_id, "session_id");
    svc::want_str(user_id, "user_id");
    return svc::guarded(self, op.context, user_id, op.failure, [&]() -> py::object {
        py::object session = records(k).attr("find")(session_id);
        if (!py::bool_(session)) return svc::not_found(self, k.resource);
        // is_running is read once, and both branches use that one value.
        bool running = py::bool_(session.attr("is_running")());
        // Starting requires a session that is neither running nor completed. Every other change
        // requires a running session, so completing an idle session gives 400 NOT_RUNNING.
        if (c.start) {
            if (running) return svc::error(self, of(k, " is already running"), 400, "ALREADY_RUNNING");
            if (py::bool_(session.attr("is_completed")()))
                return svc::error(self, of(k, " is already completed"), 400, "ALREADY_COMPLETED");
        } else if (!running) {
            return svc::error(self, of(k, " is not running"), 400, "NOT_RUNNING");
        }
        // Without an argument the record method takes none. With one, such as the fail route's
        // error message, it is passed through.
        py::object changed = argument ? session.attr(c.record_op)(argument) : session.attr(c.record_op)();
        if (!py::bool_(changed)) return svc::internal(self, op.failure);
        py::object result = session.attr("to_dict")();
        svc::info(self, of(k, " ") + text(session.attr("name")) + c.info_suffix, c.info_context, user_id);
        return svc::success(self, result, op.message);
    });
}

py::object replace_map(const Kind &k, py::handle self, py::handle session_id, py::handle map, py::handle user_id,
                       const char *record_op, const char *info_suffix, const char *info_context, const Op &op) {
    return svc::guarded(self, op.context, user_id, op.failure, [&]() -> py::object {
        py::object session = records(k).attr("find")(session_id);
        if (!py::bool_(session)) return svc::not_found(self, k.resource);
        // This path has no type or state checks: any session found gets the map, and a falsy
        // result gives the internal answer.
        if (!py::bool_(session.attr(record_op)(map))) return svc::internal(self, op.failure);
        py::object result = session.attr("to_dict")();
        svc::info(self, of(k, " ") + text(session.attr("name")) + info_suffix, info_context, user_id);
        return svc::success(self, result, op.message);
    });
}

py::object list_of(const Kind &k, py::handle self, const char *finder, py::handle argument, const Op &op) {
    return svc::guarded(self, op.context, {}, op.failure, [&]() -> py::object {
        // The finder is called with the argument only when one is given.
        py::object found = argument ? records(k).attr(finder)(argument) : records(k).attr(finder)();
        return svc::success(self, svc::maps_of(found), op.message);
    });
}

py::object progress(const Kind &k, py::handle self, py::handle session_id, const Op &op) {
    svc::want_str(session_id, "session_id");
    return svc::guarded(self, op.context, {}, op.failure, [&]() -> py::object {
        py::object session = records(k).attr("find")(session_id);
        if (!py::bool_(session)) return svc::not_found(self, k.resource);
        py::dict map;
        // The id goes through str so the answer holds text whatever type the record stores.
        map["session_id"] = py::str(session.attr("id"));
        map["name"] = session.attr("name");
        map["status"] = session.attr("status");
        map["progress_percentage"] = session.attr("get_progress_percentage")();
        map["duration_formatted"] = session.attr("get_duration_formatted")();
        // Both times pass through the controller's format_datetime.
        map["start_time"] = self.attr("format_datetime")(session.attr("start_time"));
        map["end_time"] = self.attr("format_datetime")(session.attr("end_time"));
        map["is_running"] = session.attr("is_running")();
        map["is_completed"] = session.attr("is_completed")();
        map["is_failed"] = session.attr("is_failed")();
        return svc::success(self, map, op.message);
    });
}

}  // namespace korvane::sessions
