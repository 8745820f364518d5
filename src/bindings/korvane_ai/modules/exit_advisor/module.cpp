// CloseOrderDecisionMaker: a transformer over the open positions of one
// decision that answers one close probability per position.
#include "exit_advisor.hpp"

#include "korvane/relimport.hpp"
#include "korvane/passthrough.hpp"

namespace exit_advisor {

namespace {

// Defines CloseOrderDecisionMaker, a torch module that projects each position's feature row to
// hidden_dim and mixes the rows of one sample with a TransformerBlock. A small sigmoid head then
// maps every row to one probability. At import the module stores its own handle,
// CloseOrderDecision and a logger in g_deps, which decision.cpp reads through deps(), so
// make_decision relies on that setup having run. make_decision is attached to the same class as a
// no-grad method.
Deps g_deps;

void init(py::object self, py::object config, py::object position_feature_dim) {
    korvane::require(position_feature_dim, korvane::Kind::Int, "position_feature_dim");
    const auto &T = tn::api();
    tn::init_module(self);
    self.attr("config") = config;
    py::object hidden = config.attr("model").attr("hidden_dim");
    self.attr("input_proj") = T.Linear(position_feature_dim, hidden);
    py::object heads = config.attr("model").attr("transformer_heads");
    // The feed-forward width is four times the model width, so hidden_dim 128 gives 512.
    py::object d_ff = py::object(config.attr("model").attr("hidden_dim")) * py::int_(4);
    py::object rate = config.attr("model").attr("attention_dropout");
    self.attr("transformer") = deps().module.attr("TransformerBlock")(
        py::arg("d_model") = hidden, py::arg("num_heads") = heads, py::arg("d_ff") = d_ff, py::arg("dropout") = rate);
    // Floor division keeps the head's inner width an integer: hidden_dim 128 gives 64, and so does
    // 129.
    py::object half = tn::floordiv(hidden, py::int_(2));
    py::object lin0 = T.Linear(hidden, half);
    py::object relu = T.ReLU();
    py::object drop = T.Dropout(config.attr("model").attr("attention_dropout"));
    // The final sigmoid keeps each output in [0, 1], which make_decision compares with 0.5.
    self.attr("head") = T.Sequential(lin0, relu, drop, T.Linear(half, 1), T.Sigmoid());
}

py::object forward(py::object self, py::object position_features) {
    const py::handle n_in = KORVANE_NAME("input_proj"), n_tr = KORVANE_NAME("transformer"),
                     n_head = KORVANE_NAME("head"), n_squeeze = KORVANE_NAME("squeeze");
    py::object h = tn::child(self, n_in)(position_features);
    h = tn::child(self, n_tr)(h);
    // Squeezing the last axis removes the head's trailing size-1 dimension, leaving one
    // probability per position.
    return tn::call(tn::child(self, n_head)(h), n_squeeze, -1);
}

}  // namespace

const Deps &deps() { return g_deps; }

}  // namespace exit_advisor

KORVANE_MODULE_PASSTHROUGH(KORVANE_MODULE_NAME, m) {
    using namespace exit_advisor;
    m.doc() = "Close-order decision network.";
    tn::api();
    korvane::bind_imports_or_absolute(m, 2,
                                      {{"focus_layers", {"TransformerBlock"}},
                                       {"config", {"KorvaneAIConfig"}},
                                       {"data_structures", {"CloseOrderDecision", "Position"}}});
    // Keeping the module handle lets init reach TransformerBlock, which the import step above
    // placed in the module's namespace.
    g_deps.module = korvane::leak(m);
    g_deps.CloseOrderDecision = korvane::leak(m.attr("CloseOrderDecision"));
    g_deps.logger = korvane::leak(korvane::std_logger(py::str(m.attr("__name__")).cast<std::string>()));

    py::dict ns;
    ns["__init__"] = korvane::method("__init__", &init, py::arg("self"), py::arg("config"),
                                     py::arg("position_feature_dim") = 8);
    ns["forward"] = korvane::method("forward", &forward, py::arg("self"), py::arg("position_features"));
    py::object decide = py::cpp_function(&make_decision, py::name("make_decision"), py::arg("self"),
                                         py::arg("positions"), py::arg("hook_dispatcher") = py::none(),
                                         py::arg("prediction_id") = py::none());
    ns["make_decision"] = tn::no_grad_method(decide);
    tn::module_class(m, "CloseOrderDecisionMaker", "Transformer-based module to decide which positions to close.",
                     ns);
}
