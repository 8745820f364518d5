// Creating, reading, listing, updating and deleting catalogue entries.
#include "catalog.hpp"

#include "korvane/numbers.hpp"
#include "korvane/records.hpp"

namespace catalog {

namespace {

namespace svc = korvane::svc;

// The fields a client sends, with their types, in the order of the complaints.
py::dict field_types() {
    // A fresh dict is built on each call, so a caller may change the one it gets back.
    py::object str = korvane::builtin("str"), list = korvane::builtin("list"), dict = korvane::builtin("dict");
    py::dict t;
    for (const char *f : {"name", "version", "type", "framework", "framework_version", "status", "description"})
        t[f] = str;
    t["tags"] = list;
    // The structured fields must arrive as Python dicts, and tags as a list.
    for (const char *f : {"config", "metrics", "feature_importance"}) t[f] = dict;
    return t;
}

// Fields an update may set to null.
bool clearable(py::handle field) {
    // The field is compared by its text form against the five nullable columns.
    std::string f = text(field);
    for (const char *c : {"description", "framework_version", "tags", "config", "feature_importance"})
        if (f == c) return true;
    return false;
}

// The sizes of the catalogue's text columns.
const svc::Limits kLimits{{"name", 255},     {"version", 50},           {"type", 100},
                          {"framework", 100}, {"framework_version", 50}, {"status", 50}};

// 409 when another entry than `own` (null: any) holds this name and version.
py::object name_taken(py::handle self, py::handle name, py::handle version, py::handle own) {
    // A falsy answer means no entry holds this name and version pair.
    py::object found = models().attr("find_by_name_version")(name, version);
    if (!py::bool_(found)) return py::object();
    // Matching ids, compared as text, mean the pair belongs to the entry being updated, so it is
    // no conflict.
    if (!own.is_none() && text(found.attr("id")) == text(own.attr("id"))) return py::object();
    return svc::error(self, "Model with this name and version already exists", 409, "MODEL_EXISTS");
}

// A failed save is a conflict only when the database refused the row for its name and
// version (another creation or rename won a race).  Any other failure, a connection lost
// before the answer among them, may have stored the row: looking the name up again would
// find the caller's own entry.
py::object refused_as_taken(py::handle self, py::handle model) {
    // Only this constraint becomes a 409. Every other save failure is left to the caller's 500.
    if (!korvane::refused_as_duplicate(model, "models_name_version_key")) return py::object();
    return svc::error(self, "Model with this name and version already exists", 409, "MODEL_EXISTS");
}

py::object create_model(py::object self, py::object model_data, py::object user_id) {
    svc::want_dict(model_data, "model_data");
    svc::want_str(user_id, "user_id");
    return svc::guarded(self, "model_creation", user_id, "Failed to create model", [&]() -> py::object {
        py::dict clean;
        // Name, version, type and framework are required. The other typed fields are optional.
        py::object refused = svc::check_fields(self, model_data, svc::names({"name", "version", "type", "framework"}),
                                               field_types(), clean, kLimits);
        if (refused) return refused;
        // The status is checked after the type checks, so a non-text status has already been
        // refused there.
        if (py::object bad = status_refused(self, clean)) return bad;
        // This is written after the checks, so created_by always holds the caller's user_id,
        // whatever the map sent.
        clean["created_by"] = user_id;
        if (py::object c = name_taken(self, clean["name"], clean["version"], py::none())) return c;
        // Every key of clean becomes a keyword argument of ModelModel, including created_by.
        py::object model = models()(**clean);
        if (!py::bool_(model.attr("save")())) {
            // This catches a creation that raced past the name_taken check and lost at the
            // database.
            if (py::object c = refused_as_taken(self, model)) return c;
            return svc::internal(self, "Failed to create model");
        }
        py::object data = model.attr("to_dict")();
        svc::info(self, label(model) + " created", "model_creation", user_id);
        return svc::success(self, data, "Model created successfully", 201);
    });
}

py::object get_model(py::object self, py::object model_id) {
    svc::want_str(model_id, "model_id");
    return svc::guarded(self, "get_model", {}, "Failed to retrieve model", [&]() -> py::object {
        py::object model = models().attr("find")(model_id);
        if (!py::bool_(model)) return svc::not_found(self, "Model");
        return svc::success(self, model.attr("to_dict")(), "Model retrieved successfully");
    });
}

py::object get_models(py::object self, py::object page, py::object per_page, py::object model_type,
                      py::object framework, py::object status, py::object search) {
    svc::want_int(page, "page");
    svc::want_int(per_page, "per_page");
    svc::want_str(model_type, "model_type", true);
    svc::want_str(framework, "framework", true);
    svc::want_str(status, "status", true);
    svc::want_str(search, "search", true);
    return svc::guarded(self, "get_models", {}, "Failed to retrieve models", [&]() -> py::object {
        svc::Paging p = svc::paging(page, per_page);
        const char *message = "Models retrieved successfully";
        // With a search, the type, framework and status arguments are not used at all.
        if (svc::filled(search)) {
            // A search answers at most 1000 entries and ignores the filters; its page is cut from them.
            py::list found = models().attr("search_models")(search, py::arg("limit") = 1000);
            py::int_ total(py::len(found));
            py::list rows;
            // Example: with 45 found, offset 40 and per_page 20, start is 40 and end is min(60,
            // 45) = 45, giving 5 rows. An offset of 45 or more gives an empty page whose total is
            // still 45.
            if (py::bool_(p.offset < total)) {
                py::ssize_t start = korvane::to_int<py::ssize_t>(p.offset);  // below the <= 1000 results here
                py::ssize_t end = std::min<py::ssize_t>(start + p.per_page, py::len(found));
                for (py::ssize_t i = start; i < end; ++i) rows.append(found[i]);
            }
            return svc::paginated(self, svc::maps_of(rows), total, p.page, p.per_page, message);
        }
        py::dict filters;
        // Only filled filters are added, so an empty filter map lists every entry.
        if (svc::filled(model_type)) filters["type"] = model_type;
        if (svc::filled(framework)) filters["framework"] = framework;
        if (svc::filled(status)) filters["status"] = status;
        // page_of answers the full count and the rows of the page, and both go into the paginated
        // answer.
        auto [total, rows] = svc::page_of(models(), filters, p);
        return svc::paginated(self, svc::maps_of(rows), total, p.page, p.per_page, message);
    });
}

py::object update_model(py::object self, py::object model_id, py::object update_data, py::object user_id) {
    svc::want_str(model_id, "model_id");
    svc::want_dict(update_data, "update_data");
    svc::want_str(user_id, "user_id");
    return svc::guarded(self, "update_model", user_id, "Failed to update model", [&]() -> py::object {
        py::object model = models().attr("find")(model_id);
        // The lookup comes first, so an unknown id answers 404 before the update map is checked.
        if (!py::bool_(model)) return svc::not_found(self, "Model");
        py::dict types = field_types();
        py::object wrong = self.attr("validate_field_types")(update_data, types);
        // A type failure is answered with an empty list of missing fields, since an update
        // requires no field.
        if (py::len(wrong) > 0) return self.attr("handle_validation_error")(py::list(), wrong);
        py::dict clean = self.attr("sanitize_input")(update_data);
        if (py::object refused = svc::refuse_overlong(self, clean, kLimits)) return refused;
        if (py::object bad = status_refused(self, clean)) return bad;
        // A field counts as given only when present and not None, so None never renames.
        auto given = [&](const char *f) { return clean.contains(f) && !clean[f].is_none(); };
        bool renames = given("name") || given("version");
        // Missing parts fall back to the stored values. For example, entry "foo" v1 given only
        // version "2" is checked as ("foo", "2").
        py::object name = given("name") ? py::object(clean["name"]) : py::object(model.attr("name"));
        py::object version = given("version") ? py::object(clean["version"]) : py::object(model.attr("version"));
        if (renames) {
            // Passing the entry itself lets an unchanged pair, or its own pair, pass without a
            // conflict.
            if (py::object c = name_taken(self, name, version, model)) return c;
        }
        // Only the catalogue's request fields.  None clears a field the table lets be empty and
        // leaves the others (name, version, type, framework, status, metrics) as they are.
        for (auto kv : clean) {
            if (!types.contains(kv.first)) continue;
            if (kv.second.is_none() && !clearable(kv.first)) continue;
            py::setattr(model, kv.first, kv.second);
        }
        if (!py::bool_(model.attr("save")())) {
            // This covers a rename that lost a race after the name_taken check.
            if (py::object c = refused_as_taken(self, model)) return c;
            return svc::internal(self, "Failed to update model");
        }
        py::object data = model.attr("to_dict")();
        svc::info(self, label(model) + " updated", "model_update", user_id);
        return svc::success(self, data, "Model updated successfully");
    });
}

py::object delete_model(py::object self, py::object model_id, py::object user_id) {
    svc::want_str(model_id, "model_id");
    svc::want_str(user_id, "user_id");
    return svc::guarded(self, "delete_model", user_id, "Failed to delete model", [&]() -> py::object {
        py::object model = models().attr("find")(model_id);
        if (!py::bool_(model)) return svc::not_found(self, "Model");
        // Training sessions are checked before backtest sessions, so when both exist the answer
        // names training.
        if (py::bool_(model.attr("get_training_sessions")()))
            return svc::error(self, "Cannot delete model that has training sessions", 400, "MODEL_IN_USE");
        if (py::bool_(model.attr("get_backtest_sessions")()))
            return svc::error(self, "Cannot delete model that has backtest sessions", 400, "MODEL_IN_USE");
        // The entry is refused while any session refers to it. Otherwise the record's delete
        // decides the result.
        if (!py::bool_(model.attr("delete")())) return svc::internal(self, "Failed to delete model");
        svc::info(self, label(model) + " deleted", "model_deletion", user_id);
        return svc::success(self, py::none(), "Model deleted successfully");
    });
}

}  // namespace

void add_records(py::handle name, py::dict ns) {
    // Here the signature and the call list are separate, because get_models gives defaults in its
    // signature.
    auto def = [&](const char *fn, const char *params, const char *call, py::object impl, const char *doc) {
        ns[fn] = svc::define(name, fn, params, call, std::move(impl), doc);
    };
    def("create_model", "self, model_data, user_id", "self, model_data, user_id", py::cpp_function(&create_model),
        "Create a new model");
    def("get_model", "self, model_id", "self, model_id", py::cpp_function(&get_model), "Get model by ID");
    // The defaults live in the Python signature, while the call list passes the names on to
    // get_models.
    def("get_models", "self, page=1, per_page=20, model_type=None, framework=None, status=None, search=None",
        "self, page, per_page, model_type, framework, status, search", py::cpp_function(&get_models),
        "Get list of models with pagination and filtering");
    def("update_model", "self, model_id, update_data, user_id", "self, model_id, update_data, user_id",
        py::cpp_function(&update_model), "Update model information");
    def("delete_model", "self, model_id, user_id", "self, model_id, user_id", py::cpp_function(&delete_model),
        "Delete model");
}

}  // namespace catalog
