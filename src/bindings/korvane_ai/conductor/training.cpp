// Training of the enabled members on the facade's pool.  A result says what
// happened: "completed" is a trained member, "failed" a member whose training
// failed (it is disabled), "skipped" a member with nothing to train on this
// run (it stays enabled).  The calibrator is trained after the other members,
// on their answers (calibrate.cpp).
#include "conductor.hpp"

#include "korvane/runtime.hpp"

namespace korvane::conductor {
namespace {

py::dict status(const char *s, py::object epochs) {
    py::dict r;
    r["status"] = s;
    r["epochs"] = epochs;
    return r;
}

void set_state(py::object self, py::handle name, const char *state) { set_member_state(self, name, state); }

// The learning rate reaches the agent's optimiser through its schedule.
void agent_learning_rate(py::object agent, py::object lr) {
    double v = require_number(lr, "learning_rate");
    agent.attr("learning_rate") = v;
    agent.attr("lr_schedule") = imp("stable_baselines3.common.utils").attr("get_schedule_fn")(v);
}

py::dict agent_branch(py::object self, py::object epochs, py::dict kwargs, bool &ok) {
    py::object wrapper = self.attr("sb3");
    py::object timesteps = epochs * py::int_(1000);
    py::object agent = py::getattr(wrapper, "model", py::none());
    if (agent.is_none()) {
        wrapper.attr("train")(timesteps);  // logs that it skips
        py::dict r = status("skipped", epochs);
        r["timesteps"] = timesteps;
        r["reason"] = "no agent created";
        return r;
    }
    py::dict r;
    py::object err = catch_exception([&] {
        if (kwargs.contains("learning_rate")) agent_learning_rate(agent, kwargs["learning_rate"]);
        wrapper.attr("train")(timesteps);
    });
    if (!err.is_none()) {
        // An assertion of the agent library may carry no text: name its kind then.
        std::string why = text(err).empty() ? text(py::type::of(err).attr("__name__")) : text(err);
        log_warning(logger_of(self), "SB3 training failed: " + why);
        r = status("failed", epochs);
        r["timesteps"] = timesteps;
        r["error"] = why;
        ok = false;
        return r;
    }
    r = status("completed", epochs);
    r["timesteps"] = timesteps;
    return r;
}

py::object trees_branch(py::object self, py::object data, py::object epochs, py::dict kwargs, bool &ok) {
    py::object trees = self.attr("xgboost");
    py::tuple prepared = self.attr("_prepare_xgboost_data")(data);
    py::object r = trees.attr("train")(prepared[0], prepared[1], py::arg("epochs") = epochs, **kwargs);
    if (PyDict_Check(r.ptr()) && py::reinterpret_borrow<py::dict>(r).attr("get")("status").equal(py::str("failed"))) {
        ok = false;
        return r;
    }
    trees.attr("class_labels") = prepared[2].attr("tolist")();
    return r;
}

bool is_skipped(py::handle result) {
    return PyDict_Check(result.ptr()) &&
           py::reinterpret_borrow<py::dict>(result).attr("get")("status").equal(py::str("skipped"));
}

py::object train_one(py::object self, py::object name, py::object data, py::object epochs, py::object validation,
                     py::dict kwargs) {
    require(name, Kind::Str, "model_name");
    require(epochs, Kind::Int, "epochs");
    std::string n = text(name);
    try {
        set_state(self, name, "training");
        py::object result;
        bool ok = true;
        if (n == "sb3" && truthy(self.attr("sb3"))) {
            result = agent_branch(self, epochs, kwargs, ok);
        } else if (n == "xgboost" && truthy(self.attr("xgboost"))) {
            result = trees_branch(self, data, epochs, kwargs, ok);
        } else if (n == "ensemble" && truthy(self.attr("ensemble_calibrator"))) {
            result = calibrate_members(self, data, validation, epochs, kwargs);
            if (!PyDict_Check(result.ptr()) && !(result.is_none() && validation.is_none()))
                throw py::type_error("the calibrator answered " + text(py::type::of(result).attr("__name__")) +
                                     ", not a map");
        } else {
            set_state(self, name, "enabled");
            py::dict r = status("skipped", epochs);
            r["reason"] = "no training step for this model";
            return r;
        }
        if (!ok) {
            set_state(self, name, "disabled");
            return result;
        }
        // Nothing to train on this run: the member stays in for the next one.
        if (is_skipped(result)) {
            set_state(self, name, "enabled");
            return result;
        }
        if (!validation.is_none()) {
            py::dict metrics = self.attr("_validate_model")(name, validation);
            for (auto kv : metrics) result[kv.first] = kv.second;
        }
        set_state(self, name, "enabled");
        return result;
    } catch (py::error_already_set &e) {
        set_state(self, name, "disabled");
        throw;
    } catch (...) {
        set_state(self, name, "disabled");
        throw;
    }
}

}  // namespace

void add_training_tasks(py::dict ns) {
    ns["_train_single_model"] = def(
        "_train_single_model", "self, model_name, data, epochs, validation_data, **kwargs",
        "self, model_name, data, epochs, validation_data, kwargs", py::cpp_function(&train_one),
        "Train one member on a worker: the agent for epochs x 1000 steps, the trees on the data's features and\n"
        "labels, the calibrator on the trained members' answers; validate it when validation data is given.");
}

}  // namespace korvane::conductor
