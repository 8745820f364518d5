// korvane_ai.modules.regime_adapter: MetaLearningModule, an LSTM regime
// classifier with a supervised training step and a first-order inner update.
#include "korvane/glue.hpp"
#include "korvane/relimport.hpp"
#include "korvane/torchnn.hpp"
#include "korvane/passthrough.hpp"

namespace {

namespace tn = korvane::torchnn;
using korvane::method;

// Defines MetaLearningModule as a torch module: an LSTM over the input sequence, dropout on its
// last time step, and a linear head giving three logits. predict_regime turns the logits into a
// MarketRegime member plus a confidence. train_step runs one optimiser step on cross-entropy, and
// inner_loop_update applies a plain gradient step without an optimiser. g_regime holds
// MarketRegime, bound when the module loads, and must be set before predict_regime runs.
py::handle g_regime;  // data_structures.MarketRegime

void init(py::object self, py::object config) {
    const auto &T = tn::api();
    tn::init_module(self);
    self.attr("config") = config;
    py::object model = config.attr("model");
    py::object state_dim = model.attr("state_dim");
    py::object hidden = config.attr("model").attr("hidden_dim");
    py::object layers = config.attr("model").attr("num_layers");
    // With batch_first set, x is shaped (batch, sequence, state_dim).
    self.attr("lstm") = T.LSTM(state_dim, hidden, py::arg("num_layers") = layers, py::arg("batch_first") = true);
    self.attr("dropout") = T.Dropout(config.attr("model").attr("dropout_rate"));
    // The three outputs are matched by index to BULLISH, BEARISH and NEUTRAL in predict_regime.
    self.attr("head") = T.Linear(config.attr("model").attr("hidden_dim"), 3);
}

py::object forward(py::object self, py::object x) {
    const py::handle n_lstm = KORVANE_NAME("lstm"), n_drop = KORVANE_NAME("dropout"), n_head = KORVANE_NAME("head");
    py::object out = tn::child(self, n_lstm)(x)[py::int_(0)];
    py::object all = tn::slice(tn::open_end, tn::open_end);
    // Index 0 of the LSTM result is the per-step output, and [:, -1, :] keeps the last step of
    // each sequence.
    py::object last = out[py::make_tuple(all, -1, all)];
    return tn::child(self, n_head)(tn::child(self, n_drop)(last));
}

py::tuple predict_regime(py::object self, py::object x) {
    py::object logits = self.attr("forward")(x);
    py::object probs = tn::api().softmax(logits, py::arg("dim") = -1);
    py::tuple best = probs.attr("max")(py::arg("dim") = -1);
    py::object conf = best[0];
    // item() needs a one-element tensor, so this expects a batch of one sample.
    py::object idx = best[1].attr("item")();
    const char *member = "NEUTRAL";
    // Index 0 maps to BULLISH, 1 to BEARISH, and any other index to NEUTRAL.
    if (idx.equal(py::int_(0)))
        member = "BULLISH";
    else if (idx.equal(py::int_(1)))
        member = "BEARISH";
    return py::make_tuple(g_regime.attr(member), conf.attr("item")());
}

// One plain gradient-descent step on the module's own parameters, in place,
// outside autograd; gradients are zeroed after use.
py::object inner_loop_update(py::object self, py::object loss, py::object lr) {
    // lr is checked before backward runs, so a non-number leaves the gradients untouched.
    py::float_ step(korvane::require_number(lr, "lr"));
    loss.attr("backward")();
    for (py::handle p : self.attr("parameters")()) {
        py::object grad = p.attr("grad");
        if (grad.is_none()) continue;
        // The update writes through .data: a weight of 0.5 with gradient 0.2 and lr 0.1 becomes
        // 0.48.
        p.attr("data").attr("sub_")(grad * step);
        grad.attr("zero_")();
    }
    return py::none();
}

double train_step(py::object self, py::object batch_x, py::object batch_y, py::object optimizer) {
    // train() switches dropout on. Gradients are cleared before the forward pass, so the step uses
    // only this batch's loss.
    self.attr("train")();
    optimizer.attr("zero_grad")();
    py::object logits = self.attr("forward")(batch_x);
    py::object loss = tn::api().cross_entropy(logits, batch_y);
    loss.attr("backward")();
    optimizer.attr("step")();
    return loss.attr("item")().cast<double>();
}

}  // namespace

KORVANE_MODULE_PASSTHROUGH(KORVANE_MODULE_NAME, m) {
    m.doc() = "Market-regime network with a supervised training step and an inner-loop update.";
    tn::api();
    // Package modules only: this network has no top-level fallback.
    korvane::bind_imports(m, 2, {{"config", {"KorvaneAIConfig"}}, {"data_structures", {"MarketRegime"}}});
    // MarketRegime is leaked so the handle stays valid for every later predict_regime call.
    g_regime = korvane::leak(m.attr("MarketRegime"));

    py::dict ns;
    ns["__init__"] = method("__init__", &init, py::arg("self"), py::arg("config"));
    ns["forward"] = method("forward", &forward, py::arg("self"), py::arg("x"));
    ns["predict_regime"] = tn::no_grad_method(
        py::cpp_function(&predict_regime, py::name("predict_regime"), py::arg("self"), py::arg("x")));
    ns["inner_loop_update"] =
        method("inner_loop_update", &inner_loop_update, py::arg("self"), py::arg("loss"), py::arg("lr"));
    ns["train_step"] = method("train_step", &train_step, py::arg("self"), py::arg("batch_x"), py::arg("batch_y"),
                              py::arg("optimizer"));
    tn::module_class(m, "MetaLearningModule", "LSTM-based market regime detector (MAML-inspired skeleton).", ns);
}
