// IntegratedAnalysis: post-run diagnostics over a monitoring report's steps.
#include <pybind11/numpy.h>

#include "common/numeric.hpp"
#include "korvane/glue.hpp"
#include "korvane/pydef.hpp"

#include <vector>

namespace {

// Computes summary statistics over the trading steps of a run report, exposed to Python as the
// IntegratedAnalysis class. The constructor stores the report and its "trading_steps" list, which
// is empty when the report is None or empty. Every other method re-reads self.steps, so
// reassigning that attribute changes later results. Steps are read through .get, so they must be
// dict-like; a missing reward counts as 0.0 and a missing action as -1. The methods group rewards
// by action, summarise their distribution, rank steps by reward, count buy and sell outcomes by
// sign, and average any numeric key.
py::handle np() { return KORVANE_ONCE(korvane::imp("numpy")); }

double as_float(py::handle v) {  // float(v), with float()'s errors
    py::object f = py::reinterpret_steal<py::object>(PyNumber_Float(v.ptr()));
    if (!f) throw py::error_already_set();
    return PyFloat_AS_DOUBLE(f.ptr());
}

// Python's int(), so a float code such as 2.0 groups with 2, and a non-numeric string raises.
py::object as_int(py::handle v) { return korvane::builtin("int")(v); }

py::object steps_of(py::handle self) { return self.attr("steps"); }

py::object reward_of(py::handle step) { return step.attr("get")("reward", 0.0); }

void init_impl(py::object self, py::object report) {
    korvane::require(report, korvane::Kind::Dict, "report", true);
    // A None or empty report becomes a fresh dict, so the .get below always has a receiver.
    py::object r = py::bool_(report) ? report : py::dict();
    self.attr("report") = r;
    self.attr("steps") = r.attr("get")("trading_steps", py::list());
}

py::dict per_action_stats(py::object self) {
    // Groups keep the first-seen order of action codes, which becomes the key order of the result.
    // For example, actions 1, 0, 1 with rewards 2, 4, 6 give {"1": 4.0, "0": 4.0}.
    py::dict slot;  // action code -> index into groups
    std::vector<py::object> codes;
    std::vector<std::vector<double>> groups;
    for (py::handle step : steps_of(self)) {
        py::object code = as_int(step.attr("get")("action", -1));
        double reward = as_float(reward_of(step));
        if (!slot.contains(code)) {
            slot[code] = py::int_(groups.size());
            codes.push_back(code);
            groups.emplace_back();
        }
        groups[slot[code].cast<size_t>()].push_back(reward);
    }
    py::dict out;
    for (size_t i = 0; i < groups.size(); ++i) {
        py::array_t<double> a(static_cast<py::ssize_t>(groups[i].size()), groups[i].data());
        // Keys are the action codes as strings, and each value is numpy's mean of that action's
        // rewards.
        out[py::str(codes[i])] = py::float_(np().attr("mean")(a).cast<double>());
    }
    return out;
}

py::dict reward_distribution(py::object self) {
    std::vector<double> rewards;
    for (py::handle step : steps_of(self)) rewards.push_back(as_float(reward_of(step)));
    py::dict out;
    if (rewards.empty()) {
        // With no steps every statistic is 0.0, since numpy's mean of an empty array is NaN and
        // its min and max raise.
        for (const char *k : {"mean", "std", "min", "max"}) out[k] = 0.0;
        return out;
    }
    // The rewards are reduced in float32, so results carry single-precision rounding; a reward of
    // 0.1 reads back as about 0.10000000149.
    py::object a = np().attr("asarray")(py::array_t<double>(static_cast<py::ssize_t>(rewards.size()), rewards.data()),
                                        np().attr("float32"));
    for (const char *k : {"mean", "std", "min", "max"}) out[k] = py::float_(np().attr(k)(a).cast<double>());
    return out;
}

py::list top(py::object self, py::object n, bool descending) {
    korvane::require(n, korvane::Kind::Int, "n");
    py::object key = py::cpp_function([](py::handle step) { return reward_of(step); });
    // Python's sorted is stable, so steps with equal rewards keep their report order. n is a slice
    // stop, so 0 gives an empty list and a negative n drops that many steps from the end.
    py::list sorted = korvane::builtin("sorted")(steps_of(self), py::arg("key") = key, py::arg("reverse") = descending);
    return sorted[py::slice(py::none(), n, py::none())];
}

py::dict pseudo_confusion(py::object self) {
    long long buy_pos = 0, buy_neg = 0, sell_pos = 0, sell_neg = 0;
    py::int_ buy(0), sell(1);
    for (py::handle step : steps_of(self)) {
        py::object code = as_int(step.attr("get")("action", -1));
        // A reward of exactly 0.0 counts as positive.
        const bool positive = as_float(reward_of(step)) >= 0.0;  // NaN counts as negative
        // Only codes 0 and 1 are counted, as buy and sell; every other code, including the
        // missing-action -1, is ignored.
        if (code.equal(buy)) {
            ++(positive ? buy_pos : buy_neg);
        } else if (code.equal(sell)) {
            ++(positive ? sell_pos : sell_neg);
        }
    }
    py::dict out;
    out["buy_pos"] = buy_pos;
    out["buy_neg"] = buy_neg;
    out["sell_pos"] = sell_pos;
    out["sell_neg"] = sell_neg;
    return out;
}

double step_mean(py::object self, py::object key) {
    korvane::require(key, korvane::Kind::Str, "key");
    std::vector<double> values;
    for (py::handle step : steps_of(self)) {
        // The result is 1 when the step has the key and -1 on error. Steps without the key are
        // skipped rather than counted as 0.0, so {"x": 2}, {"y": 5}, {"x": 4} gives 3.0.
        if (PySequence_Contains(step.ptr(), key.ptr()) == 1) {
            values.push_back(as_float(step.attr("get")(key, 0.0)));
        } else if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
    }
    if (values.empty()) return 0.0;
    // Divides by the number of steps that had the key, not by the number of all steps.
    return korvane::core::compensated_sum(values) / static_cast<double>(values.size());
}

}  // namespace

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Post-run diagnostics over a monitoring run report.";
    m.attr("np") = np();
    py::object mod = m.attr("__name__");
    // params and call differ only for top_losses and top_gains, where the call text adds the False
    // or True descending flag to the shared top.
    auto def = [&](const char *name, const char *params, const char *call, py::object impl, const char *doc = nullptr) {
        return korvane::python_def(name, params, call, std::move(impl), py::dict(), doc, mod);
    };
    py::dict ns;
    ns["__doc__"] =
        "Provide post-run diagnostics from Monitoring export.\n- Per-action average reward\n- Reward distribution\n"
        "- Top-N losses/gains\n- Simple confusion-like matrix for buy/sell vs realized PnL sign";
    ns["__init__"] = def("__init__", "self, report", "self, report", py::cpp_function(&init_impl));
    ns["per_action_stats"] = def("per_action_stats", "self", "self", py::cpp_function(&per_action_stats));
    ns["reward_distribution"] = def("reward_distribution", "self", "self", py::cpp_function(&reward_distribution));
    ns["top_losses"] = def("top_losses", "self, n=10", "self, n, False", py::cpp_function(&top));
    ns["top_gains"] = def("top_gains", "self, n=10", "self, n, True", py::cpp_function(&top));
    ns["pseudo_confusion"] = def("pseudo_confusion", "self", "self", py::cpp_function(&pseudo_confusion),
                                 "Approximate: buy positive vs negative next-step reward; sell likewise.");
    ns["step_mean"] = def("step_mean", "self, key", "self, key", py::cpp_function(&step_mean));
    py::object cls = korvane::new_class(m, "IntegratedAnalysis", py::make_tuple(), ns);
    // Setting __qualname__ makes each function present itself as a method of IntegratedAnalysis,
    // for example in reprs and tracebacks.
    for (const char *n : {"__init__", "per_action_stats", "reward_distribution", "top_losses", "top_gains",
                          "pseudo_confusion", "step_mean"})
        cls.attr(n).attr("__qualname__") = std::string("IntegratedAnalysis.") + n;
}
