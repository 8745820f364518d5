// Stored models through the application's model manager when one is
// attached, else through the model saver over the facade's storage object.
// A save that stored nothing is a failure, never a success with an invented id.
#include "conductor.hpp"

namespace korvane::conductor {
namespace {

// This order sets both the keywords passed to the store and the dict(...) call text built in
// add_persistence. A new field also needs a check in save_model and a default in the parameter
// text.
const char *const kSaveFields[] = {"model_name", "model_type", "broker", "symbol", "timeframe", "version",
                                   "config_snapshot", "performance_metrics", "tags", "notes", "training_info"};

// A falsy manager counts as absent, so the saver road is taken.
py::object manager_of(py::object self) {
    py::object m = attr_or(self, "model_manager", py::none());
    return truthy(m) ? m : py::object(py::none());
}

// A new saver over persistence_hub is built on each call; its import runs then, so an ImportError
// only shows when the saver road is taken.
py::object new_saver(py::object self) {
    py::object cls = import_from("utils.save_model", "ModelSaver");
    return cls(py::arg("persistence_hub") = self.attr("persistence_hub"));
}

// Stored in place of a model whose type has no instance, so the metadata still gets saved.
py::dict placeholder(py::object type, py::object name) {
    py::dict p;
    p["type"] = "placeholder";
    p["model_type"] = type;
    p["name"] = name;
    p["error"] = "Model was not properly initialized";
    p["created_at"] = now_iso();
    return p;
}

// f is the single dict built by the call text in add_persistence. A missing id raises ValueError
// and a non-text id raises TypeError; both are logged as errors by the outer handler and
// re-raised.
py::object save_model(py::object self, py::dict f) {
    for (const char *k : {"model_name", "model_type", "broker", "symbol", "timeframe", "version"}) require(f[k], Kind::Str, k);
    for (const char *k : {"config_snapshot", "performance_metrics", "training_info"}) require(f[k], Kind::Dict, k, true);
    require(f["tags"], Kind::List, "tags", true);
    require(f["notes"], Kind::Str, "notes", true);
    py::object logger = logger_of(self);
    try {
        return as_python([&]() -> py::object {
            py::object type = f["model_type"];
            py::object model = self.attr("models").attr("get")(type);
            if (model.is_none()) {
                log_warning(logger, "Model type '" + text(type) + "' not found or not initialized, creating placeholder");
                model = placeholder(type, f["model_name"]);
            }
            py::dict kw;
            kw["model"] = model;
            for (const char *k : kSaveFields) kw[k] = f[k];
            py::object manager = manager_of(self);
            py::object id;
            if (!manager.is_none()) {
                id = manager.attr("save_model")(**kw);
            } else {
                try {
                    id = new_saver(self).attr("save_model")(**kw);
                } catch (py::error_already_set &e) {
                    // A missing saver module is logged as a warning here and then as an error by
                    // the outer handler.
                    if (e.matches(PyExc_ImportError)) log_warning(logger, "Model saver module not available: " + text(e.value()));
                    throw;
                }
            }
            if (id.is_none()) throw py::value_error("the model store answered no model id: nothing was stored");
            if (!PyUnicode_Check(id.ptr()))
                throw py::type_error("model id must be text, got " + text(py::type::of(id).attr("__name__")));
            log_info(logger, "Model saved successfully with ID: " + text(id));
            return id;
        });
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_Exception)) log_error(logger, "Failed to save model: " + text(e.value()));
        throw;
    }
}

// Any iterable of exactly two items is accepted; (m, meta, x) raises ValueError naming 3 items.
py::tuple pair_of(py::object answer) {
    py::tuple t = py::tuple(answer);
    if (t.size() != 2) throw py::value_error("expected a (model, metadata) pair, got " + std::to_string(t.size()) + " items");
    return t;
}

// Both maps change under one lock hold, so a reader never sees the model without its enabled
// state.
void register_loaded(py::object self, py::object type, py::object model) {
    PyLockGuard guard(owned(self, "lock"));
    self.attr("models")[type] = model;
    self.attr("model_states")[type] = "enabled";
}

// The manager road reads model_type as an attribute and answers to_dict(). The saver road reads a
// mapping, with "unknown" when no type is given. When critical is false, any Exception answers
// (None, {}) after a warning.
py::tuple load_model(py::object self, py::object model_id, py::object critical_arg) {
    require(model_id, Kind::Str, "model_id");
    bool critical = truthy(critical_arg);
    py::object logger = logger_of(self);
    try {
        return as_python([&]() -> py::tuple {
            py::object manager = manager_of(self);
            if (!manager.is_none()) {
                py::tuple p = pair_of(manager.attr("load_model")(model_id));
                register_loaded(self, p[1].attr("model_type"), p[0]);
                log_info(logger, "Model loaded successfully: " + text(model_id));
                return py::make_tuple(p[0], p[1].attr("to_dict")());
            }
            py::object saver;
            py::tuple p;
            try {
                saver = new_saver(self);
                p = pair_of(saver.attr("load_model")(model_id));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_ImportError)) throw;
                std::string err = text(e.value());
                log_warning(logger, "Model saver module not available: " + err);
                if (!critical) return py::make_tuple(py::none(), py::dict());
                // This ValueError is caught again by the outer handler, which logs it as an error
                // when critical.
                throw py::value_error("Model loading not available: " + err);
            }
            // A missing model raises ValueError; when critical is false, the outer handler turns
            // it into (None, {}).
            if (p[0].is_none()) throw py::value_error("Model not found: " + text(model_id));
            py::object meta = p[1];
            py::object type = meta.attr("get")("model_type", "unknown");
            // The saver answers the stored bytes; the model comes back through its restricted roads.
            py::object model = saver.attr("restore_model")(p[0], type);
            register_loaded(self, type, model);
            log_info(logger, "Model loaded successfully: " + text(model_id));
            return py::make_tuple(model, meta);
        });
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (critical) {
            log_error(logger, "Failed to load model: " + text(e.value()));
            throw;
        }
        log_warning(logger, "Failed to load model (non-critical): " + text(e.value()));
        return py::make_tuple(py::none(), py::dict());
    }
}

}  // namespace

void add_search(py::dict ns);

void add_persistence(py::dict ns) {
    std::string params = "self, model_name, model_type, broker, symbol, timeframe, version='1.0.0', "
                         "config_snapshot=None, performance_metrics=None, tags=None, notes=None, training_info=None";
    // For example, the result is "self, dict(model_name=model_name, …,
    // training_info=training_info, )", and Python accepts the trailing comma.
    std::string call = "self, dict(";
    for (const char *k : kSaveFields) call += std::string(k) + "=" + k + ", ";
    call += ")";
    ns["save_model"] = def("save_model", params.c_str(), call.c_str(), py::cpp_function(&save_model),
                           "Store one of the facade's models (a placeholder map when its type has no instance) with\n"
                           "its metadata, through the model manager when attached, else the model saver.\n\n"
                           "Returns:\n    The stored model's id.\n\n"
                           "Raises:\n    Whatever kept the model from being stored (a missing saver included).");
    ns["load_model"] = def("load_model", "self, model_id, critical=True", "self, model_id, critical",
                           py::cpp_function(&load_model),
                           "Load a stored model, register it under its model type and enable that type.\n\n"
                           "Returns:\n    (model, metadata map); (None, {}) after a failure when critical is false.");
    // Search entries are added to the same namespace after save and load.
    add_search(ns);
}

}  // namespace korvane::conductor
