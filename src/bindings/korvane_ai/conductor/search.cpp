// Search and analysis of stored models: only the application's model manager
// answers them; without one, neutral answers after a warning.
#include "conductor.hpp"

namespace korvane::conductor {
namespace {

// Returns the instance's model_manager, or None when that attribute is missing or falsy. Callers
// can therefore test for a manager with is_none() alone.
py::object manager_of(py::object self) {
    py::object m = attr_or(self, "model_manager", py::none());
    return truthy(m) ? m : py::object(py::none());
}

// The Python wrapper packs its six keyword filters into f, so every key looked up here is present.
// A filter left at its default arrives as None.
py::list by_criteria(py::object self, py::dict f) {
    for (const char *k : {"broker", "symbol", "timeframe", "model_type"}) require(f[k], Kind::Str, k, true);
    require(f["tags"], Kind::List, "tags", true);
    require(f["min_performance"], Kind::Float, "min_performance", true);
    py::list out;
    // Any exception raised while querying or converting, including one from a to_dict call, is
    // logged and turns into an empty list. out is assigned only after the whole loop succeeds, so
    // a partly built list is never returned.
    py::object err = catch_exception([&] {
        py::object manager = manager_of(self);
        if (manager.is_none()) {
            log_warning(logger_of(self), "Model manager not available, returning empty list");
            return;
        }
        py::list found;
        // The filters reach the manager as keyword arguments of the same names, None values
        // included. Each model the manager returns is replaced by its to_dict() map.
        for (auto item : manager.attr("get_models_by_criteria")(**f)) found.append(item.attr("to_dict")());
        out = found;
    });
    if (!err.is_none()) {
        log_error(logger_of(self), "Failed to get models by criteria: " + text(err));
        return py::list();
    }
    return out;
}

// Unlike by_criteria, failures here reach the caller. Only exceptions derived from Exception are
// logged on the way out; for example, KeyboardInterrupt passes through unlogged.
py::object analyze(py::object self, py::object model_id, py::object market_data) {
    require(model_id, Kind::Str, "model_id");
    py::object logger = logger_of(self);
    try {
        return as_python([&]() -> py::object {
            py::object manager = manager_of(self);
            if (manager.is_none()) {
                log_warning(logger, "Model manager not available, returning basic analysis");
                py::dict basic;
                basic["model_id"] = model_id;
                basic["analysis_type"] = "basic";
                basic["status"] = "model_manager_not_available";
                basic["timestamp"] = now_iso();
                return basic;
            }
            py::object analysis = manager.attr("analyze_model")(model_id, market_data);
            log_info(logger, "Model analysis completed: " + text(model_id));
            py::object d = analysis.attr("to_dict")();
            // A None result passes through unchanged. Any other non-dict result, for example a
            // list, becomes a TypeError that names its type.
            if (!d.is_none() && !PyDict_Check(d.ptr()))
                throw py::type_error("analysis to_dict() answered " + text(py::type::of(d).attr("__name__")) + ", not a map");
            return d;
        });
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_Exception)) log_error(logger, "Failed to analyze model: " + text(e.value()));
        throw;
    }
}

}  // namespace

// dataclasses.is_dataclass is also true for a dataclass class itself, so the PyType_Check keeps
// classes out of the field branch. A class instead gets a dict copy of its vars(). Instances get
// their fields in declaration order.
py::dict fields_map(py::handle obj) {
    py::object dc = imp("dataclasses");
    if (truthy(dc.attr("is_dataclass")(obj)) && !PyType_Check(obj.ptr())) {
        py::dict out;
        for (auto f : dc.attr("fields")(obj)) out[f.attr("name")] = obj.attr(f.attr("name"));
        return out;
    }
    return imp("builtins").attr("dict")(imp("builtins").attr("vars")(obj));
}

// The Python signature's keyword filters arrive in by_criteria packed into one dict, as the
// forwarding text dict(...) shows.
void add_search(py::dict ns) {
    ns["get_models_by_criteria"] =
        def("get_models_by_criteria",
            "self, broker=None, symbol=None, timeframe=None, model_type=None, tags=None, min_performance=None",
            "self, dict(broker=broker, symbol=symbol, timeframe=timeframe, model_type=model_type, tags=tags, "
            "min_performance=min_performance)",
            py::cpp_function(&by_criteria),
            "Metadata maps of the stored models matching the filters, through the model manager; [] without one.");
    ns["analyze_model"] = def("analyze_model", "self, model_id, market_data=None", "self, model_id, market_data",
                              py::cpp_function(&analyze),
                              "Analysis of a stored model through the model manager; a basic map without one.");
}

}  // namespace korvane::conductor
