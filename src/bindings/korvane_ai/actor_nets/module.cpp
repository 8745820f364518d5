// AttentionPolicyNetwork: input projection, one transformer block over the
// state as a sequence of length one, and separate policy and value heads.
#include "actor_nets.hpp"

namespace actor_nets {

namespace {

py::handle g_module;

// Builds a two-layer head: a square width-by-width Linear, ReLU and Dropout at the config's
// dropout_rate, then a Linear from width to out. Both heads share this shape and differ only in
// out: action_dim for the policy, 1 for the value.
py::object head(py::object config, py::object width, py::object out) {
    const auto &T = tn::api();
    py::object lin0 = T.Linear(width, width);
    py::object relu = T.ReLU();
    py::object drop = T.Dropout(config.attr("model").attr("dropout_rate"));
    return T.Sequential(lin0, relu, drop, T.Linear(width, out));
}

// Both dimensions must be Python ints. The config must carry a model object with hidden_dim,
// num_heads, ff_dim and dropout_rate, such as the fallback ModelConfig defaults of 128, 8, 512 and
// 0.1. tn::init_module is called before the first attribute is assigned.
void init(py::object self, py::object state_dim, py::object action_dim, py::object config) {
    korvane::require(state_dim, korvane::Kind::Int, "state_dim");
    korvane::require(action_dim, korvane::Kind::Int, "action_dim");
    const auto &T = tn::api();
    tn::init_module(self);
    self.attr("config") = config;
    py::object D = config.attr("model").attr("hidden_dim");
    self.attr("input_proj") = T.Linear(state_dim, D);
    py::object heads = config.attr("model").attr("num_heads");
    py::object d_ff = config.attr("model").attr("ff_dim");
    py::object rate = config.attr("model").attr("dropout_rate");
    // TransformerBlock is looked up on the module at construction time, so it is whichever class
    // import_deps bound. The keywords d_model, num_heads, d_ff and dropout must match its
    // signature. The fallback accepts any keywords and does nothing with them.
    self.attr("transformer") = g_module.attr("TransformerBlock")(
        py::arg("d_model") = D, py::arg("num_heads") = heads, py::arg("d_ff") = d_ff, py::arg("dropout") = rate);
    self.attr("policy_head") = head(config, D, action_dim);
    self.attr("value_head") = head(config, D, py::int_(1));
}

// With x of shape (batch, state_dim) and D=128, input_proj gives (batch, 128). unsqueeze(1) makes
// (batch, 1, 128), a sequence of length one. The transformer's output is squeezed back to (batch,
// 128). The result is (policy logits (batch, action_dim), value (batch, 1)).
py::tuple forward(py::object self, py::object x) {
    const py::handle n_in = KORVANE_NAME("input_proj"), n_tr = KORVANE_NAME("transformer"),
                     n_pol = KORVANE_NAME("policy_head"), n_val = KORVANE_NAME("value_head"),
                     n_unsqueeze = KORVANE_NAME("unsqueeze"), n_squeeze = KORVANE_NAME("squeeze");
    py::object h = tn::call(tn::child(self, n_in)(x), n_unsqueeze, 1);
    h = tn::call(tn::child(self, n_tr)(h), n_squeeze, 1);
    return py::make_tuple(tn::child(self, n_pol)(h), tn::child(self, n_val)(h));
}

}  // namespace

}  // namespace actor_nets

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    using namespace actor_nets;
    m.doc() = "Attention policy network for actor-critic agents.";
    tn::api();
    import_deps(m);
    // g_module is set after import_deps, so init's lookup sees the TransformerBlock bound there.
    g_module = korvane::leak(m);
    py::dict ns;
    ns["__init__"] = korvane::method("__init__", &init, py::arg("self"), py::arg("state_dim"), py::arg("action_dim"),
                                     py::arg("config"));
    ns["forward"] = korvane::method("forward", &forward, py::arg("self"), py::arg("x"));
    tn::module_class(m, "AttentionPolicyNetwork", "Self-attention based policy and value network for RL algorithms.",
                     ns);
}
