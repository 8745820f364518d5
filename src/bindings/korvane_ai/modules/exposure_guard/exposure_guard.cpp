// korvane_ai.modules.exposure_guard: RiskManagementModule, a GRU that turns
// one market observation into a risk value and a position-size value, and
// `assess`, which turns those and the trading limits into a RiskAssessment.
#include "korvane/glue.hpp"
#include "korvane/relimport.hpp"
#include "korvane/torchnn.hpp"
#include "korvane/passthrough.hpp"

namespace {

namespace tn = korvane::torchnn;
using korvane::method;

// Defines RiskManagementModule: a GRU reads a sequence of feature vectors, and a two-layer head
// maps the last step to two raw outputs. assess feeds one market observation as a one-step
// sequence and turns both outputs into values in [0, 1] with a sigmoid: a risk score and a size
// factor. From these and config.trading it derives fewer allowed positions, a larger stop-loss
// value and a smaller take-profit value as risk rises. The result is built with
// data_structures.RiskAssessment, fetched once at import into g_assessment.
py::handle g_assessment;  // data_structures.RiskAssessment

void init(py::object self, py::object config, py::object feature_dim) {
    korvane::require(feature_dim, korvane::Kind::Int, "feature_dim");
    const auto &T = tn::api();
    tn::init_module(self);
    self.attr("config") = config;
    py::object hidden = config.attr("model").attr("hidden_dim");
    py::object layers = config.attr("model").attr("num_layers");
    self.attr("gru") = T.GRU(py::arg("input_size") = feature_dim, py::arg("hidden_size") = hidden,
                             py::arg("num_layers") = layers, py::arg("batch_first") = true);
    py::object half = tn::floordiv(hidden, py::int_(2));
    self.attr("head") = T.Sequential(T.Linear(hidden, half), T.ReLU(), T.Linear(half, 2));
    tn::remember_fresh_weights(self);  // random weights never vote
}

py::object forward(py::object self, py::object x) {
    const py::handle n_gru = KORVANE_NAME("gru"), n_head = KORVANE_NAME("head");
    py::object out = tn::child(self, n_gru)(x)[py::int_(0)];
    py::object all = tn::slice(tn::open_end, tn::open_end);
    // Indexing [:, -1, :] keeps only the last step's output, so the head sees one vector per
    // sequence.
    return tn::child(self, n_head)(out[py::make_tuple(all, -1, all)]);
}

bool greater(py::handle a, double b) {
    // Comparing through Python's > accepts ints, floats and numpy scalars from config, and a NaN
    // compares false.
    int r = PyObject_RichCompareBool(a.ptr(), py::float_(b).ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// value if value > floor, else floor (NaN gives floor), as Python numbers.
py::object floor_at(py::object value, double floor) { return greater(value, floor) ? value : py::float_(floor); }

py::object assess(py::object self, py::object market_features, py::object positions) {
    korvane::require(market_features, korvane::Kind::List, "market_features");
    korvane::require(positions, korvane::Kind::List, "positions");
    const auto &T = tn::api();
    py::list inner, outer;
    inner.append(market_features);
    outer.append(inner);
    // Nesting twice gives shape (1, 1, features): a batch of one sequence with one step.
    py::object x = T.tensor(outer, py::arg("dtype") = T.float32);
    py::object out = self.attr("forward")(x)[py::int_(0)];
    // Both outputs go through a sigmoid, so risk and adjustment lie in [0, 1].
    double risk = T.sigmoid(out[py::int_(0)]).attr("item")().cast<double>();
    double adjustment = T.sigmoid(out[py::int_(1)]).attr("item")().cast<double>();

    py::object trading = self.attr("config").attr("trading");
    py::object max_positions = trading.attr("max_positions");
    // With max_positions 10 and risk 0.5, this gives int(10 * 0.75) = 7, since int() truncates
    // toward zero.
    py::object limit = korvane::builtin("int")(max_positions * py::float_(1.0 - 0.5 * risk));
    // Any limit not above 1, including 0 or a negative value, becomes 1, so at least one position
    // is always allowed.
    if (!greater(limit, 1.0)) limit = py::int_(1);
    // At risk 0.5 the stop-loss grows by 25%, and the take-profit below shrinks by 12.5%.
    py::object stop_loss = py::object(self.attr("config").attr("trading").attr("stop_loss")) *
                           py::float_(1.0 + 0.5 * risk);
    py::object take_profit = py::object(self.attr("config").attr("trading").attr("take_profit")) *
                             py::float_(1.0 - 0.25 * risk);
    // Both are floored at 1e-6, so a zero, negative or NaN result becomes 1e-6.
    stop_loss = floor_at(stop_loss, 1e-6);
    take_profit = floor_at(take_profit, 1e-6);

    py::list warnings;
    // Risk above 0.7 adds the only warning this method emits.
    if (risk > 0.7) warnings.append("high_risk_market");
    // The size factor is twice the sigmoid output, clamped to [0.1, 1.5]: adjustment 0.4 gives
    // 0.8, and 0.9 gives 1.5. The negated tests send a NaN into the first branch, where it becomes
    // 1.5.
    double size = 2.0 * adjustment;
    if (!(size < 1.5))
        size = 1.5;
    else if (!(size > 0.1))
        size = 0.1;
    return g_assessment(py::arg("risk_score") = risk, py::arg("position_size_adjustment") = size,
                        py::arg("max_positions_allowed") = limit, py::arg("stop_loss_adjustment") = stop_loss,
                        py::arg("take_profit_adjustment") = take_profit, py::arg("warnings") = warnings);
}

}  // namespace

KORVANE_MODULE_PASSTHROUGH(KORVANE_MODULE_NAME, m) {
    m.doc() = "Risk assessment network.";
    tn::api();
    korvane::bind_imports_or_absolute(
        m, 2, {{"config", {"KorvaneAIConfig"}}, {"data_structures", {"Position", "RiskAssessment"}}});
    g_assessment = korvane::leak(m.attr("RiskAssessment"));

    py::dict ns;
    ns["__init__"] = method("__init__", &init, py::arg("self"), py::arg("config"), py::arg("feature_dim") = 8);
    ns["forward"] = method("forward", &forward, py::arg("self"), py::arg("x"));
    ns["assess"] = tn::no_grad_method(py::cpp_function(&assess, py::name("assess"), py::arg("self"),
                                                       py::arg("market_features"), py::arg("positions")));
    tn::module_class(m, "RiskManagementModule", "GRU-based module to assess risk and adjust position sizing.", ns);
}
