// XGBoostModule's methods.  Predictions never invent classes: without a
// trained classifier, or when the classifier fails, predict raises so callers
// can tell "no answer" from a vote.
#include "booster.hpp"

#include "korvane/pydef.hpp"
#include "korvane/threads.hpp"

namespace korvane::booster {
namespace {

const char *const kLoggerName = "korvane_ai.modules.booster_head";

// These helpers read module attributes at call time, so the values set at import, including a
// missing xgboost, are the ones used.
py::object np() { return booster_module().attr("np"); }
py::object xgb() { return booster_module().attr("xgb"); }
std::string unavailable_text() { return "xgboost not available: " + str_of(booster_module().attr("xgb_error")); }

void init(py::object self, py::object config, py::object top_k) {
    require(top_k, Kind::Int, "top_k", true);
    if (!py::bool_(config)) config = booster_module().attr("KorvaneAIConfig")();
    // A falsy top_k, meaning None or 0, falls back to the configured xgb_top_k_features.
    if (!py::bool_(top_k)) top_k = config.attr("model").attr("xgb_top_k_features");
    self.attr("config") = config;
    self.attr("top_k") = top_k;
    self.attr("logger") = booster_module().attr("get_logger")(kLoggerName);
    // Both stay None until fit runs; predict relies on model being None to detect an untrained
    // member.
    self.attr("model") = py::none();
    self.attr("selected_indices") = py::none();
}

// Since xgboost 2 the GPU is chosen through `device`; 3.x refuses tree_method
// "gpu_hist" outright.
bool device_keyword(py::handle lib) {
    // Only the leading digits of __version__ count: "2.0.3" gives 2 and "1.7.6" gives 1, while a
    // missing attribute reads as "0" and gives 0.
    std::string v = str_of(py::getattr(lib, "__version__", py::str("0")));
    int major = 0;
    for (char ch : v) {
        if (ch < '0' || ch > '9') break;
        major = major * 10 + (ch - '0');
    }
    return major >= 2;
}

// learning_rate overrides the configured one; xgb_model (a booster) continues
// its training instead of starting afresh.
py::object fit(py::object self, py::object X, py::object y, py::object learning_rate, py::object xgb_model) {
    py::object lib = xgb();
    // Without xgboost, fit only warns and returns, leaving any earlier model in place.
    if (lib.is_none()) {
        log_warning(self.attr("logger"), unavailable_text());
        return py::none();
    }
    py::object model_cfg = self.attr("config").attr("model");
    py::dict kw;
    kw["n_estimators"] = model_cfg.attr("xgb_n_estimators");
    kw["max_depth"] = model_cfg.attr("xgb_max_depth");
    kw["learning_rate"] = learning_rate.is_none() ? model_cfg.attr("xgb_learning_rate")
                                                  : py::object(py::float_(require_number(learning_rate, "learning_rate")));
    bool gpu = py::bool_(self.attr("_has_gpu")());
    // A GPU with xgboost 2 or later uses hist on the cuda device, a GPU with an older xgboost uses
    // gpu_hist, and no GPU uses plain hist.
    if (gpu && device_keyword(lib)) {
        kw["tree_method"] = "hist";
        kw["device"] = "cuda";
    } else {
        kw["tree_method"] = gpu ? "gpu_hist" : "hist";
    }
    // The configured thread count, else this member's share of the process's
    // CPUs (none when the user's OMP_NUM_THREADS is to be read by xgboost).
    py::object jobs = py::getattr(model_cfg, "xgb_n_jobs", py::none());
    if (jobs.is_none()) jobs = threads::member_threads(self.attr("config"));
    // If neither the configuration nor the thread share gives a value, n_jobs is left out
    // entirely.
    if (!jobs.is_none()) kw["n_jobs"] = jobs;
    py::object clf = lib.attr("XGBClassifier")(**kw);
    // The classifier is stored before fitting, so if fit raises, model holds an unfitted
    // classifier.
    self.attr("model") = clf;
    if (xgb_model.is_none()) clf.attr("fit")(X, y);
    else clf.attr("fit")(X, y, py::arg("xgb_model") = xgb_model);
    // argsort sorts ascending, so the slice [-top_k:] keeps the most important columns. For
    // example, importances [0.1, 0.5, 0.3, 0.2] give order [0, 3, 2, 1], and top_k 2 keeps [2, 1].
    // A top_k of 0 keeps every index.
    py::object order = np().attr("argsort")(clf.attr("feature_importances_"));
    // the last top_k indices, least important first (Python slice semantics)
    py::object start = py::reinterpret_steal<py::object>(PyNumber_Negative(self.attr("top_k").ptr()));
    if (!start) throw py::error_already_set();
    self.attr("selected_indices") = order[py::slice(start, py::none(), py::none())].attr("tolist")();
    return py::none();
}

py::object predict_proba(py::object self, py::object X) {
    py::object model = self.attr("model");
    // Without a model, every row gets 0.5 for both classes as float32.
    if (model.is_none())
        return np().attr("full")(py::make_tuple(py::len(X), 2), 0.5, py::arg("dtype") = np().attr("float32"));
    // trained on every column of X in the given order, so X goes in unchanged
    return model.attr("predict_proba")(X);
}

py::dict failed(const std::string &error) {
    py::dict out;
    out["error"] = error;
    out["status"] = "failed";
    return out;
}

// epochs is checked and echoed in the result but never reaches the classifier; learning_rate and
// xgb_model are taken from kwargs and go through self.fit.
py::dict train(py::object self, py::object X, py::object y, py::object epochs, py::dict kwargs) {
    require(epochs, Kind::Int, "epochs");
    py::object logger = self.attr("logger");
    if (xgb().is_none()) {
        std::string msg = unavailable_text();
        log_error(logger, "XGBoost training failed: " + msg);
        return failed(msg);
    }
    try {
        py::object lr = kwargs.attr("get")("learning_rate"), base = kwargs.attr("get")("xgb_model");
        self.attr("fit")(X, y, lr, base);
        py::object model = self.attr("model");
        py::list importance;
        if (!model.is_none())
            for (auto v : model.attr("feature_importances_")) importance.append(py::float_(py::reinterpret_borrow<py::object>(v)));
        py::object sel = self.attr("selected_indices");
        py::dict out;
        out["status"] = "completed";
        out["feature_importance"] = importance;
        // Reports 0 when selected_indices is None or empty.
        out["selected_features"] = py::bool_(sel) ? py::len(sel) : 0;
        out["epochs"] = epochs;
        return out;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string msg = error_text(e);
        log_error(logger, "XGBoost training failed: " + msg);
        return failed(msg);
    }
}

py::object predict(py::object self, py::object X) {
    // predict raises before predict_proba can return its 0.5 fallback. The class is the argmax
    // column, which is 0 when the probabilities tie.
    if (self.attr("model").is_none())
        throw std::runtime_error("XGBoost model is not trained: call train or fit before predict");
    try {
        py::object proba = self.attr("predict_proba")(X);
        return np().attr("argmax")(proba, py::arg("axis") = 1);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_error(self.attr("logger"), "XGBoost prediction failed: " + error_text(e));
        throw;
    }
}

py::bool_ has_gpu(py::object) {
    try {
        // Returns False when torch cannot be imported or the check raises an ordinary exception.
        return py::bool_(py::module_::import("torch").attr("cuda").attr("is_available")());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::bool_(false);
    }
}

// The logger is rebuilt on restore, so a pickle names only the package's and
// the numeric libraries' types (restricted unpicklers admit it).
py::dict get_state(py::object self) {
    py::dict state = self.attr("__dict__").attr("copy")();
    if (state.contains("logger")) PyDict_DelItemString(state.ptr(), "logger");
    return state;
}

py::object set_state(py::object self, py::dict state) {
    py::dict d = self.attr("__dict__");
    for (auto kv : state) d[kv.first] = kv.second;
    // The logger is rebuilt only when the restored state lacks one.
    if (!d.contains("logger")) d["logger"] = booster_module().attr("get_logger")(kLoggerName);
    return py::none();
}

}  // namespace

void fill_methods(py::dict &ns, py::object mod) {
    auto def = [&](const char *name, const char *params, const char *call, py::object impl) {
        ns[name] = python_def(name, params, call, std::move(impl), py::dict(), nullptr, mod);
    };
    def("__init__", "self, config=None, top_k=None", "self, config, top_k", py::cpp_function(&init));
    def("fit", "self, X, y, learning_rate=None, xgb_model=None", "self, X, y, learning_rate, xgb_model",
        py::cpp_function(&fit));
    def("predict_proba", "self, X", "self, X", py::cpp_function(&predict_proba));
    def("train", "self, X, y, epochs=100, **kwargs", "self, X, y, epochs, kwargs", py::cpp_function(&train));
    def("predict", "self, X", "self, X", py::cpp_function(&predict));
    def("_has_gpu", "self", "self", py::cpp_function(&has_gpu));
    def("__getstate__", "self", "self", py::cpp_function(&get_state));
    def("__setstate__", "self, state", "self, state", py::cpp_function(&set_state));
}

}  // namespace korvane::booster
