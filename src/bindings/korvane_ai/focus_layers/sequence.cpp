// PositionalEncoding, SelfAttentionPooling and CrossAttention.
#include <cmath>

#include "focus_layers.hpp"

namespace focus {

namespace {

using korvane::method;

void pe_init(py::object self, py::object d_model, py::object max_len) {
    need_int(d_model, "d_model");
    need_int(max_len, "max_len");
    const auto &T = tn::api();
    tn::init_module(self);
    // The table is (max_len, d_model): sine in the even columns, cosine in the odd ones.
    py::object pe = T.zeros(max_len, d_model);
    py::object position = T.arange(0, max_len, py::arg("dtype") = T.float_).attr("unsqueeze")(1);
    // The scale is a double (as Python computes it); the vector stays float32.
    double scale = -std::log(10000.0) / d_model.cast<double>();
    py::object div_term = T.exp(T.arange(0, d_model, 2).attr("float")() * py::float_(scale));
    py::object angle = position * div_term;
    py::object all = tn::slice(tn::open_end, tn::open_end);
    // For an odd `d_model`, say 5, `angle` has 3 columns but only 2 odd columns exist, so the
    // cosine write cannot fit. This is why `d_model` must be even.
    pe[py::make_tuple(all, tn::slice(0, tn::open_end, 2))] = T.sin(angle);
    pe[py::make_tuple(all, tn::slice(1, tn::open_end, 2))] = T.cos(angle);
    // (max_len, d_model) → (max_len, 1, d_model), which broadcasts over the batch axis of
    // sequence-first input.
    pe = pe.attr("unsqueeze")(0).attr("transpose")(0, 1);
    // As a buffer, the table follows the module through device moves and is saved in `state_dict`,
    // but it is not a trained parameter.
    self.attr("register_buffer")("pe", pe);
}

py::object pe_forward(py::object self, py::object x) {
    const py::handle n_pe = KORVANE_NAME("pe"), n_size = KORVANE_NAME("size");
    // Dimension 0 is the sequence axis. A `seq_len` above `max_len` still yields only `max_len`
    // rows, and the addition then does not broadcast.
    py::object seq_len = tn::call(x, n_size, 0);
    PyObject *stop = seq_len.ptr();
    PyObject *rows = PySlice_New(nullptr, stop, nullptr);
    if (rows == nullptr) throw py::error_already_set();
    py::object key = py::make_tuple(py::reinterpret_steal<py::object>(rows), tn::slice(tn::open_end, tn::open_end));
    return x + tn::child(self, n_pe)[key];
}

void pool_init(py::object self, py::object input_dim) {
    need_int(input_dim, "input_dim");
    tn::init_module(self);
    // One score per step, mapping `input_dim` to 1.
    self.attr("attention_weights") = tn::api().Linear(input_dim, 1);
}

py::object pool_forward(py::object self, py::object x, py::object mask) {
    const py::handle n_w = KORVANE_NAME("attention_weights"), n_squeeze = KORVANE_NAME("squeeze"),
                     n_fill = KORVANE_NAME("masked_fill"), n_unsqueeze = KORVANE_NAME("unsqueeze"),
                     n_sum = KORVANE_NAME("sum");
    // (B, L, 1) → squeeze → (B, L).
    py::object scores = tn::call(tn::child(self, n_w)(x), n_squeeze, -1);
    if (!mask.is_none()) scores = tn::call(scores, n_fill, eq_zero(mask), -1e9);
    py::object weights = tn::api().softmax(scores, -1);
    // Weights (B, L, 1) scale every feature of their step. Summing over dimension 1 gives (B,
    // input_dim).
    py::object weighted = x * tn::call(weights, n_unsqueeze, -1);
    return tn::call(weighted, n_sum, 1);
}

void cross_init(py::object self, py::object d_model, py::object num_heads, py::object dropout) {
    need_int(d_model, "d_model");
    need_int(num_heads, "num_heads");
    py::float_ rate = need_rate(dropout, "dropout");
    tn::init_module(self);
    // Taken from the module at build time, as in `TransformerBlock`.
    self.attr("multihead_attn") = module().attr("MultiHeadAttention")(d_model, num_heads, rate);
}

py::object cross_forward(py::object self, py::object query, py::object context, py::object mask) {
    const py::handle n_attn = KORVANE_NAME("multihead_attn");
    // The query attends over the context, which serves as both keys and values; its length may
    // differ from the query's.
    py::object out = tn::child(self, n_attn)(query, context, context, mask);
    // The result is declared as a pair: a replaced inner layer must still answer one.
    if (!out.is_none() && !PyTuple_Check(out.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected tuple, got %.200s", Py_TYPE(out.ptr())->tp_name);
        throw py::error_already_set();
    }
    return out;
}

}  // namespace

void init_sequence(py::module_ m) {
    py::dict pe;
    pe["__init__"] = method("__init__", &pe_init, py::arg("self"), py::arg("d_model"), py::arg("max_len") = 5000,
                            "d_model: model width (even); max_len: number of positions in the table.");
    pe["forward"] = method("forward", &pe_forward, py::arg("self"), py::arg("x"),
                           "x: (seq_len, batch_size, d_model), sequence first. Returns: x plus the first "
                           "seq_len rows of the sinusoid table.");
    tn::module_class(m, "PositionalEncoding", "Positional encoding for transformer models", pe);

    py::dict pool;
    pool["__init__"] = method("__init__", &pool_init, py::arg("self"), py::arg("input_dim"),
                              "input_dim: feature width of each step.");
    pool["forward"] = method("forward", &pool_forward, py::arg("self"), py::arg("x"), py::arg("mask") = py::none(),
                             "x: (batch_size, seq_len, input_dim); mask: optional (batch_size, seq_len), steps "
                             "equal to 0 are left out. Returns: (batch_size, input_dim).");
    tn::module_class(m, "SelfAttentionPooling", "Self-attention pooling for sequence aggregation", pool);

    py::dict cross;
    cross["__init__"] = method("__init__", &cross_init, py::arg("self"), py::arg("d_model"), py::arg("num_heads"),
                               py::arg("dropout") = 0.1,
                               "d_model: model width; num_heads: attention heads; dropout: attention dropout rate.");
    cross["forward"] = method("forward", &cross_forward, py::arg("self"), py::arg("query"), py::arg("context"),
                              py::arg("mask") = py::none(),
                              "query: (batch_size, query_len, d_model); context: (batch_size, context_len, "
                              "d_model), keys and values; mask: optional attention mask. "
                              "Returns: output (batch_size, query_len, d_model) and attention weights.");
    tn::module_class(m, "CrossAttention", "Cross-attention mechanism for attending between different sequences",
                     cross);
}

}  // namespace focus
