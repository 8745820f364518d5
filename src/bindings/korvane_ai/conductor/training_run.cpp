// One training run: the members' tasks on the pool, then the calibrator on
// their answers, the weights from validation and the run's record.  One run at
// a time: a second train while one runs is refused.
#include "conductor.hpp"

#include "korvane/threads.hpp"

#include <cxxabi.h>

#include <functional>

namespace korvane::conductor {
namespace {

// The run's line for a task that ended: what its result says happened.
void log_outcome(py::object self, py::object name, py::object result) {
    py::object status = py::none(), why = py::none();
    if (PyDict_Check(result.ptr())) {
        py::dict r = py::reinterpret_borrow<py::dict>(result);
        status = r.attr("get")("status");
        why = r.attr("get")(status.equal(py::str("failed")) ? "error" : "reason");
    }
    std::string line = text(name) + " training ";
    std::string tail = why.is_none() ? std::string() : ": " + text(why);
    if (status.equal(py::str("failed"))) log_error(logger_of(self), line + "failed" + tail);
    else if (status.equal(py::str("skipped"))) log_info(logger_of(self), line + "skipped" + tail);
    else log_info(logger_of(self), line + "completed");
}

// Submits one task per name and collects the results as the tasks end;
// `ended` hears of each task once its result is in.
void run_tasks(py::object self, const std::vector<py::object> &names, py::object data, py::object epochs,
               py::object validation, py::dict kwargs, py::dict results,
               const std::function<void(const std::string &)> &ended = {}) {
    if (names.empty()) return;
    py::object submit = owned(self, "executor").attr("submit");
    py::object fn = self.attr("_train_single_model");
    // The members with native thread pools that train side by side share the
    // process's CPUs instead of each starting a team per CPU.
    unsigned native = 0;
    for (const auto &name : names) {
        std::string n = text(name);
        bool agent = n == "sb3" && truthy(self.attr("sb3")) && !py::getattr(self.attr("sb3"), "model", py::none()).is_none();
        native += agent || (n == "xgboost" && truthy(self.attr("xgboost")));
    }
    threads::MembersAtOnce at_once(native);
    py::dict owner;
    for (const auto &name : names) owner[submit(fn, name, data, epochs, validation, **kwargs)] = name;
    py::object done = imp("concurrent.futures").attr("as_completed")(owner);
    for (auto fut : done) {
        py::object name = owner[fut];
        py::object result;
        py::object err = catch_exception([&] { result = fut.attr("result")(); });
        if (err.is_none()) {
            results[name] = result;
            log_outcome(self, name, result);
        } else {
            log_error(logger_of(self), text(name) + " training failed: " + text(err));
            py::dict e;
            e["error"] = text(err);
            results[name] = e;
            set_locked(self, "model_states", name, py::str("disabled"));
        }
        if (ended) ended(text(name));
    }
}

// Holds the facade's training guard for one run; a run already holding it is refused.
class RunGuard {
public:
    explicit RunGuard(py::object self) : lock_(owned(self, "_training_lock")) {
        if (!truthy(lock_.attr("acquire")(py::arg("blocking") = false)))
            throw std::runtime_error("Training already in progress: wait for the running train() to finish");
    }
    ~RunGuard() {
        py::gil_scoped_acquire gil;
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);  // an exception on its way out stays set
        PyObject *r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        Py_XDECREF(r);
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }
    RunGuard(const RunGuard &) = delete;
    RunGuard &operator=(const RunGuard &) = delete;

private:
    py::object lock_;
};

py::dict run_training(py::object self, py::object data, py::object epochs, py::object validation, py::dict kwargs) {
    py::dict results;
    // The process's native threads as this run finds them: the configuration's
    // num_threads, this process's CPUs (a forked or pinned one has its own).
    threads::resettle(self.attr("config"));
    log_info(logger_of(self), "Starting training for " + text(epochs) + " epochs");
    run_begins(self);
    try {
        py::list enabled = self.attr("get_enabled_models")();
        if (enabled.empty()) {
            log_warning(logger_of(self), "No models enabled for training");
        } else {
            // The calibrator measures the members, so it runs once they are trained.
            bool calibrate = truthy(self.attr("ensemble_calibrator"));
            std::vector<py::object> first, last;
            for (auto n : enabled) {
                auto &into = calibrate && text(n) == "ensemble" ? last : first;
                into.push_back(py::reinterpret_borrow<py::object>(n));
            }
            // Measured without validation data, the calibrator fits a copy of
            // the trees on held-out rows: that starts as soon as the trees are
            // trained, beside an agent still learning.
            auto ended = [&](const std::string &name) {
                if (name == "xgboost" && calibrate && !last.empty() && validation.is_none())
                    start_held_out(self, data, epochs, kwargs);
            };
            try {
                run_tasks(self, first, data, epochs, validation, kwargs, results, ended);
                run_tasks(self, last, data, epochs, validation, kwargs, results);
            } catch (abi::__forced_unwind &) {
                throw;  // a thread ended at exit: no clean-up here
            } catch (...) {
                end_held_out(self);
                throw;
            }
            end_held_out(self);
            if (!validation.is_none()) self.attr("_update_weights_from_performance")(validation);
            py::dict record;
            record["timestamp"] = now_iso();
            record["epochs"] = epochs;
            record["models_trained"] = py::list(results.attr("keys")());
            record["results"] = results;
            record["ensemble_weights"] = self.attr("model_weights").attr("copy")();
            self.attr("training_history").attr("append")(record);
            log_info(logger_of(self), "Training completed");
        }
    } catch (abi::__forced_unwind &) {
        throw;  // a thread ended at exit: no clean-up here
    } catch (...) {
        run_ends(self);
        throw;
    }
    run_ends(self);
    return results;
}

py::dict train(py::object self, py::object data, py::object epochs, py::object validation, py::dict kwargs) {
    require(epochs, Kind::Int, "epochs");
    RunGuard guard(self);
    return run_training(self, data, epochs, validation, kwargs);
}

// The loaded model takes its member's slot, so the run trains it further:
// an agent from its weights, the trees from their booster.
void adopt(py::object self, py::object model, py::object type) {
    std::string t = text(type);
    if (t == "sb3" && has_attr(model, "predict_action") && has_attr(model, "train")) {
        // A stored agent comes back without an environment: it learns in the current agent's.
        py::object before = py::getattr(attr_or(self, "sb3", py::none()), "model", py::none());
        py::object agent = py::getattr(model, "model", py::none());
        if (!before.is_none() && !agent.is_none() && agent.attr("get_env")().is_none() &&
            !before.attr("get_env")().is_none())
            agent.attr("set_env")(before.attr("get_env")());
        self.attr("sb3") = model;
    } else if (t == "sb3" && has_attr(model, "policy") && truthy(self.attr("sb3"))) {
        self.attr("sb3").attr("model") = model;
    } else if (t == "xgboost" && has_attr(model, "predict_proba") && has_attr(model, "train")) {
        self.attr("xgboost") = model;
    }
}

py::object fine_tune(py::object self, py::object path, py::object data, py::object epochs, py::object lr,
                     py::dict kwargs) {
    require(path, Kind::Str, "base_model_path");
    require(epochs, Kind::Int, "epochs");
    py::object rate = py::float_(require_number(lr, "learning_rate"));
    py::object logger = logger_of(self);
    // The base model takes its member's place only while no other run trains the members.
    RunGuard guard(self);
    try {
        return as_python([&]() -> py::object {
            log_info(logger, "Starting fine-tuning for " + text(epochs) + " epochs with learning rate " + text(rate));
            py::tuple loaded = self.attr("load_model")(path, py::arg("critical") = false);
            py::object model = loaded[0];
            if (!truthy(model)) {
                log_warning(logger, "Could not load base model from " + text(path) + ", proceeding without it");
            } else {
                adopt(self, model, py::dict(loaded[1]).attr("get")("model_type", "unknown"));
            }
            py::dict kw = kwargs.attr("copy")();
            kw["learning_rate"] = rate;
            py::object trees = self.attr("xgboost");
            if (truthy(trees) && !kw.contains("xgb_model")) {
                py::object clf = py::getattr(trees, "model", py::none());
                if (!clf.is_none()) kw["xgb_model"] = clf.attr("get_booster")();
            }
            // train(data, epochs=epochs, **kw) under the guard this call holds.
            py::object validation = kw.contains("validation_data") ? py::object(kw["validation_data"]) : py::none();
            if (kw.contains("validation_data")) PyDict_DelItemString(kw.ptr(), "validation_data");
            py::object result = run_training(self, data, epochs, validation, kw);
            log_info(logger, "Fine-tuning completed");
            return result;
        });
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_Exception)) log_error(logger, "Fine-tuning failed: " + text(e.value()));
        throw;
    }
}

}  // namespace

void add_training(py::dict ns) {
    add_training_tasks(ns);
    ns["train"] = def("train", "self, data, epochs=100, validation_data=None, **kwargs",
                      "self, data, epochs, validation_data, kwargs", py::cpp_function(&train),
                      "Train every enabled model in parallel on the facade's pool.\n\n"
                      "Args:\n    data: training data: market bars (labels from the next bar's return), a table with a\n"
                      "        'label' column, or features followed by a label column.\n"
                      "    epochs: training epochs (the agent learns for epochs x 1000 steps).\n"
                      "    validation_data: scored after training; the weights then follow the scores.\n"
                      "    **kwargs: handed to every member's training (learning_rate reaches each that has one).\n\n"
                      "Returns:\n    Map of model name to its result (status completed, failed or skipped) or {\"error\": text}.\n\n"
                      "Raises:\n    RuntimeError: while another train() runs on this facade.");
    ns["fine_tune"] = def("fine_tune", "self, base_model_path, data, epochs=10, learning_rate=0.0001, **kwargs",
                          "self, base_model_path, data, epochs, learning_rate, kwargs", py::cpp_function(&fine_tune),
                          "Load a stored model into its member's place and train it further with a learning rate.\n\n"
                          "Returns:\n    The run result of train().");
}

}  // namespace korvane::conductor
