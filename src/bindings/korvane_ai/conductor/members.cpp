// Every call the ensemble road makes on a member, in one place: each member is
// asked through its own real operation and its answer becomes a map with
// "action" and "confidence".  A member without a trained model is not asked,
// and neither is a network whose weights were never trained or loaded.
#include "conductor.hpp"

#include "korvane/torchnn.hpp"

namespace korvane::conductor {
namespace {

py::object np() { return imp("numpy"); }

py::object as_array(py::handle data, const char *dtype) { return np().attr("asarray")(data, py::arg("dtype") = dtype); }

[[noreturn]] void fail(const std::string &msg) { throw py::value_error(msg); }

// Latest observation row of 1-D or 2-D market data.
py::object latest_row(py::object x) {
    long ndim = x.attr("ndim").cast<long>();
    if (ndim == 1) return x;
    if (ndim == 2 && x.attr("shape")[py::int_(0)].cast<long>() > 0) return x[py::int_(-1)];
    fail("market data must be one observation or a table of observations");
}

// The observation the agent reads: the data as it is, the data reshaped when it
// holds exactly one observation's values, or the latest rows of a table of bars
// when the agent reads one bar, or a window of bars, of the same columns.
py::object fit_observation(py::object obs, py::object shape) {
    if (shape.is_none() || py::tuple(obs.attr("shape")).equal(py::tuple(shape))) return obs;
    long need = np().attr("prod")(shape, py::arg("dtype") = "int64").cast<long>();
    if (obs.attr("size").cast<long>() == need) return obs.attr("reshape")(shape);
    py::tuple space = py::tuple(shape);
    if (obs.attr("ndim").cast<long>() == 2 && space.size() >= 1 && space.size() <= 2) {
        long rows = obs.attr("shape")[py::int_(0)].cast<long>(), cols = obs.attr("shape")[py::int_(1)].cast<long>();
        if (space[space.size() - 1].cast<long>() == cols && cols > 0 && need / cols <= rows)
            return obs[py::slice(py::int_(rows - need / cols), py::none(), py::none())].attr("reshape")(shape);
    }
    fail("observation of shape " + text(obs.attr("shape")) + " does not fit the agent's observation space " +
         text(shape));
}

// Agent wrapper: predict_action(observation) -> (env action code, confidence).
py::object ask_agent(py::object wrapper, py::object data) {
    py::object agent = py::getattr(wrapper, "model", py::none());
    if (agent.is_none()) return py::none();
    py::object shape = py::getattr(py::getattr(agent, "observation_space", py::none()), "shape", py::none());
    py::object obs = fit_observation(as_array(data, "float32"), shape);
    py::tuple pair = py::tuple(wrapper.attr("predict_action")(obs));
    long code = py::int_(pair[0]).cast<long>();
    py::dict a;
    a["action"] = action_name(code);
    a["confidence"] = py::float_(pair[1]);
    a["raw_action"] = code;
    return a;
}

// Boosted trees: class probabilities of the latest row (predict's argmax without
// its random answer on failure); classes follow the environment's action codes.
py::object ask_trees(py::object trees, py::object data) {
    if (py::getattr(trees, "model", py::none()).is_none()) return py::none();
    py::object row = latest_row(as_array(data, "float64"));
    py::object proba = np().attr("asarray")(trees.attr("predict_proba")(row.attr("reshape")(1, -1)))[py::int_(-1)];
    long idx = np().attr("argmax")(proba).cast<long>();
    // Trees trained through the facade keep the label each class index stands for.
    py::object labels = py::getattr(trees, "class_labels", py::none());
    long cls = labels.is_none() ? idx : py::int_(labels[py::int_(idx)]).cast<long>();
    py::dict a;
    a["action"] = action_name(cls);
    a["confidence"] = py::float_(proba[py::int_(idx)]);
    a["class"] = cls;
    return a;
}

// Technical-analysis network: forward on (1, sequence, channels); logits in the
// order buy, sell, hold.
py::object ask_chart(py::object net, py::object data) {
    py::object torch = imp("torch");
    long channels = net.attr("conv").attr("in_channels").cast<long>();
    py::object x = as_array(data, "float32");
    if (x.attr("ndim").cast<long>() == 1) x = channels == 1 ? x.attr("reshape")(-1, 1) : x.attr("reshape")(1, -1);
    if (x.attr("ndim").cast<long>() != 2) fail("market data must be a table of time steps");
    long width = x.attr("shape")[py::int_(1)].cast<long>();
    if (width != channels) {
        if (channels == 1 && width >= 4) x = x[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::slice(3, 4, 1))];
        else fail("the technical-analysis network reads " + std::to_string(channels) + " channels, got " + std::to_string(width));
    }
    py::object t = torch.attr("as_tensor")(np().attr("ascontiguousarray")(x)).attr("unsqueeze")(0);
    bool was_training = truthy(net.attr("training"));
    py::object no_grad = torch.attr("no_grad")();
    auto restore = [&] {
        no_grad.attr("__exit__")(py::none(), py::none(), py::none());
        net.attr("train")(was_training);
    };
    net.attr("eval")();
    no_grad.attr("__enter__")();
    py::object logits;
    try {
        logits = net(t)[py::int_(0)];
    } catch (...) {
        restore();
        throw;
    }
    restore();
    py::object probs = torch.attr("softmax")(logits, 0);
    long idx = torch.attr("argmax")(probs).attr("item")().cast<long>();
    if (probs.attr("numel")().cast<long>() != 3) fail("the technical-analysis network must answer three logits");
    static const char *names[] = {"BUY", "SELL", "HOLD"};
    py::dict a;
    a["action"] = names[idx];
    a["confidence"] = probs[py::int_(idx)].attr("item")();
    a["logits"] = logits.attr("tolist")();
    return a;
}

// Risk network: assess(latest feature row, positions); it votes "HOLD" only when
// it warns of a high-risk market, otherwise its assessment is reported alone.
py::object ask_risk(py::object self, py::object net, py::object data) {
    long width = net.attr("gru").attr("input_size").cast<long>();
    py::object portfolio = py::getattr(self, "portfolio", py::none());
    py::object row = latest_row(as_array(data, "float64"));
    long n = row.attr("size").cast<long>();
    if (n != width)
        fail("the risk network reads " + std::to_string(width) + " features per observation, got " + std::to_string(n));
    py::list positions;
    if (PyList_Check(portfolio.ptr())) positions = py::list(portfolio);
    else if (!portfolio.is_none() && PyList_Check(py::getattr(portfolio, "positions", py::none()).ptr()))
        positions = py::list(portfolio.attr("positions"));
    py::object assessment = net.attr("assess")(row.attr("tolist")(), positions);
    py::object risk = assessment.attr("risk_score");
    py::list warnings = py::list(assessment.attr("warnings"));
    py::dict a;
    if (warnings.contains("high_risk_market")) {
        a["action"] = "HOLD";
        a["confidence"] = risk;
    }
    for (const char *f : {"risk_score", "position_size_adjustment", "max_positions_allowed", "stop_loss_adjustment",
                          "take_profit_adjustment"})
        a[f] = assessment.attr(f);
    a["warnings"] = warnings;
    a["assessment"] = assessment;
    return a;
}

// One member's answer, or None when the member is not asked (empty slot, no
// trained model, a network still holding its initial random weights, or a
// name without a prediction operation).
py::object member_answer(py::object self, py::object name, py::object data) {
    std::string n = text(name);
    const char *slot = n == "sb3" || n == "xgboost" || n == "chart_signals" || n == "exposure_guard" ? n.c_str() : nullptr;
    if (slot == nullptr) return py::none();
    py::object member = py::getattr(self, slot, py::none());
    if (!truthy(member)) return py::none();
    if (n == "sb3") return ask_agent(member, data);
    if (n == "xgboost") return ask_trees(member, data);
    if (!torchnn::weights_trained(member)) return py::none();
    if (n == "chart_signals") return ask_chart(member, data);
    return ask_risk(self, member, data);
}

py::dict ask_members(py::object self, py::object enabled, py::object data) {
    py::dict predictions;
    for (auto name : enabled) {
        py::object answer;
        py::object err = catch_exception([&] { answer = self.attr("_member_answer")(name, data); });
        if (!err.is_none()) {
            log_error(logger_of(self), "Model " + text(name) + " prediction failed: " + text(err));
            py::dict e;
            e["error"] = text(err);
            predictions[name] = e;
        } else if (!answer.is_none()) {
            predictions[name] = answer;
        }
    }
    return predictions;
}

}  // namespace

void add_members(py::dict ns) {
    ns["_member_answer"] = def("_member_answer", "self, name, market_data", "self, name, market_data",
                               py::cpp_function(&member_answer),
                               "Ask one ensemble member through its own operation; None when it is not asked.");
    ns["_ask_members"] = def("_ask_members", "self, enabled_models, market_data", "self, enabled_models, market_data",
                             py::cpp_function(&ask_members),
                             "Gather the answers of the enabled members; a failing member gives {\"error\": text}.");
}

}  // namespace korvane::conductor
