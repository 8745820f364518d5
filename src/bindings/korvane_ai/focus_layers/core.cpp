// MultiHeadAttention, PositionwiseFeedForward and TransformerBlock.
#include <cmath>

#include "focus_layers.hpp"

namespace focus {

namespace {

using korvane::method;

// `d_k` is floor division, for example 512 and 8 give 64. `heads()` later views each projection as
// `num_heads` × `d_k`, which needs their product to equal `d_model`.
void mha_init(py::object self, py::object d_model, py::object num_heads, py::object dropout) {
    need_int(d_model, "d_model");
    need_int(num_heads, "num_heads");
    py::float_ rate = need_rate(dropout, "dropout");
    const auto &T = tn::api();
    // The torch module base must be initialised before the submodule attributes below are
    // assigned.
    tn::init_module(self);
    tn::assert_divisible(d_model, num_heads);
    self.attr("d_model") = d_model;
    self.attr("num_heads") = num_heads;
    self.attr("d_k") = tn::floordiv(d_model, num_heads);
    // Four `d_model`×`d_model` projections: query, key and value before the head split, and the
    // output after the heads are merged.
    self.attr("W_q") = T.Linear(d_model, d_model);
    self.attr("W_k") = T.Linear(d_model, d_model);
    self.attr("W_v") = T.Linear(d_model, d_model);
    self.attr("W_o") = T.Linear(d_model, d_model);
    self.attr("dropout") = T.Dropout(rate);
}

// Tensor method names used on every call.
struct Names {
    // Built once by `names()` and reused on every forward call.
    py::handle size = korvane::intern_kept("size"), view = korvane::intern_kept("view"),
               transpose = korvane::intern_kept("transpose"), contiguous = korvane::intern_kept("contiguous"),
               masked_fill = korvane::intern_kept("masked_fill");
};
const Names &names() { return KORVANE_ONCE_AS(Names, Names{}); }

// Splits the heads: (B, len, D) -> (B, H, len, d_k).  Keys and values keep
// their own length, so a context may be longer or shorter than the query.
py::object heads(py::handle proj, py::handle t, py::handle B, py::handle H, py::handle dk) {
    const Names &n = names();
    py::object p = proj(t);
    // The length is read from `t` itself rather than from the query, so key and value may have a
    // different length.
    py::object len = tn::call(t, n.size, 1);
    return tn::call(tn::call(p, n.view, B, len, H, dk), n.transpose, 1, 2);
}

py::tuple mha_forward(py::object self, py::object query, py::object key, py::object value, py::object mask) {
    const py::handle n_wq = KORVANE_NAME("W_q"), n_wk = KORVANE_NAME("W_k"), n_wv = KORVANE_NAME("W_v"),
                     n_wo = KORVANE_NAME("W_o"), n_drop = KORVANE_NAME("dropout");
    const auto &T = tn::api();
    const Names &n = names();
    // B and L come from the query, so the output has the query's length.
    py::object B = tn::call(query, n.size, 0);
    py::object L = tn::call(query, n.size, 1);
    py::object H = self.attr("num_heads");
    py::object dk = self.attr("d_k");
    py::object Q = heads(tn::child(self, n_wq), query, B, H, dk);
    py::object K = heads(tn::child(self, n_wk), key, B, H, dk);
    py::object V = heads(tn::child(self, n_wv), value, B, H, dk);
    // √d_k, for example 8 when d_k is 64.
    double scale = std::sqrt(dk.cast<double>());
    // Scores have shape (B, H, query_len, kv_len).
    py::object scores = T.matmul(Q, tn::call(K, n.transpose, -2, -1)) / py::float_(scale);
    // Positions where the mask equals 0 get -1e9, so softmax gives them almost no weight. The mask
    // must broadcast to the scores' shape.
    if (!mask.is_none()) scores = tn::call(scores, n.masked_fill, eq_zero(mask), -1e9);
    py::object attn = T.softmax(scores, -1);
    // The returned weights are the ones after dropout.
    attn = tn::child(self, n_drop)(attn);
    // `transpose` gives a non-contiguous tensor and `view` needs contiguous memory, so
    // `contiguous` comes before the merge back to (B, L, d_model).
    py::object context = tn::call(tn::call(T.matmul(attn, V), n.transpose, 1, 2), n.contiguous);
    context = tn::call(context, n.view, B, L, self.attr("d_model"));
    // The result is a pair (output, weights); callers in these layers take index 0.
    return py::make_tuple(tn::child(self, n_wo)(context), attn);
}

void ff_init(py::object self, py::object d_model, py::object d_ff, py::object dropout) {
    need_int(d_model, "d_model");
    need_int(d_ff, "d_ff");
    py::float_ rate = need_rate(dropout, "dropout");
    const auto &T = tn::api();
    tn::init_module(self);
    // The layer widens from `d_model` to `d_ff` and narrows back, so the output keeps the input's
    // shape.
    self.attr("fc1") = T.Linear(d_model, d_ff);
    self.attr("fc2") = T.Linear(d_ff, d_model);
    self.attr("dropout") = T.Dropout(rate);
    self.attr("activation") = T.ReLU();
}

// The order is fc1, ReLU, dropout, fc2; no dropout follows fc2.
py::object ff_forward(py::object self, py::object x) {
    const py::handle n_fc1 = KORVANE_NAME("fc1"), n_fc2 = KORVANE_NAME("fc2"), n_drop = KORVANE_NAME("dropout"),
                     n_act = KORVANE_NAME("activation");
    x = tn::child(self, n_fc1)(x);
    x = tn::child(self, n_act)(x);
    x = tn::child(self, n_drop)(x);
    return tn::child(self, n_fc2)(x);
}

void block_init(py::object self, py::object d_model, py::object num_heads, py::object d_ff, py::object dropout) {
    need_int(d_model, "d_model");
    need_int(num_heads, "num_heads");
    need_int(d_ff, "d_ff");
    py::float_ rate = need_rate(dropout, "dropout");
    const auto &T = tn::api();
    tn::init_module(self);
    // The class is looked up on the extension module when the block is built, so a class replaced
    // there is the one used.
    self.attr("attention") = module().attr("MultiHeadAttention")(d_model, num_heads, rate);
    self.attr("norm1") = T.LayerNorm(d_model);
    self.attr("dropout1") = T.Dropout(rate);
    self.attr("ff") = module().attr("PositionwiseFeedForward")(d_model, d_ff, rate);
    self.attr("norm2") = T.LayerNorm(d_model);
    self.attr("dropout2") = T.Dropout(rate);
}

// Post-norm residuals: x = norm1(x + dropout1(attn(x))), then norm2(x + dropout2(ff(x))).
// Self-attention passes x as query, key and value, and index 0 drops the weights.
py::object block_forward(py::object self, py::object x, py::object mask) {
    const py::handle n_att = KORVANE_NAME("attention"), n_n1 = KORVANE_NAME("norm1"), n_d1 = KORVANE_NAME("dropout1"),
                     n_ff = KORVANE_NAME("ff"), n_n2 = KORVANE_NAME("norm2"), n_d2 = KORVANE_NAME("dropout2");
    py::object attn_out = tn::child(self, n_att)(x, x, x, mask)[py::int_(0)];
    x = tn::child(self, n_n1)(x + tn::child(self, n_d1)(attn_out));
    py::object ff_out = tn::child(self, n_ff)(x);
    return tn::child(self, n_n2)(x + tn::child(self, n_d2)(ff_out));
}

}  // namespace

void init_core(py::module_ m) {
    py::dict mha;
    mha["__init__"] = method("__init__", &mha_init, py::arg("self"), py::arg("d_model"), py::arg("num_heads"),
                             py::arg("dropout") = 0.1,
                             "d_model: model width; num_heads: number of heads dividing d_model; "
                             "dropout: rate applied to the attention weights.");
    mha["forward"] = method("forward", &mha_forward, py::arg("self"), py::arg("query"), py::arg("key"),
                            py::arg("value"), py::arg("mask") = py::none(),
                            "query: (batch_size, seq_len, d_model); key, value: (batch_size, kv_len, d_model); "
                            "mask: optional, positions equal to 0 are blocked. "
                            "Returns: Output tensor and attention weights.");
    tn::module_class(m, "MultiHeadAttention", "Multi-head attention mechanism", mha);

    py::dict ff;
    ff["__init__"] = method("__init__", &ff_init, py::arg("self"), py::arg("d_model"), py::arg("d_ff"),
                            py::arg("dropout") = 0.1,
                            "d_model: model width; d_ff: inner width; dropout: rate after the activation.");
    ff["forward"] = method("forward", &ff_forward, py::arg("self"), py::arg("x"),
                           "x: (batch_size, seq_len, d_model). Returns: tensor of the same shape.");
    tn::module_class(m, "PositionwiseFeedForward", "Position-wise feed-forward network", ff);

    py::dict blk;
    blk["__init__"] = method("__init__", &block_init, py::arg("self"), py::arg("d_model"), py::arg("num_heads"),
                             py::arg("d_ff"), py::arg("dropout") = 0.1,
                             "d_model: model width; num_heads: attention heads; d_ff: feed-forward width; "
                             "dropout: one rate for the attention, the feed-forward and both residual branches.");
    blk["forward"] = method("forward", &block_forward, py::arg("self"), py::arg("x"), py::arg("mask") = py::none(),
                            "x: (batch_size, seq_len, d_model); mask: optional attention mask. "
                            "Returns: tensor of x's shape.");
    tn::module_class(m, "TransformerBlock", "Transformer encoder block", blk);
}

}  // namespace focus
