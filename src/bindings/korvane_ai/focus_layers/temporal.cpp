// TemporalAttention and AdaptiveAttention.
#include "focus_layers.hpp"

namespace focus {

namespace {

using korvane::method;

void temporal_init(py::object self, py::object input_dim, py::object hidden_dim, py::object num_heads) {
    need_int(input_dim, "input_dim");
    need_int(hidden_dim, "hidden_dim");
    need_int(num_heads, "num_heads");
    const auto &T = tn::api();
    tn::init_module(self);
    self.attr("input_projection") = T.Linear(input_dim, hidden_dim);
    // `hidden_dim` must be divisible by `num_heads`. No dropout is given, so the
    // `MultiHeadAttention` default of 0.1 applies.
    self.attr("attention") = module().attr("MultiHeadAttention")(hidden_dim, num_heads);
    self.attr("output_projection") = T.Linear(hidden_dim, input_dim);
    // A learned encoding of 1000 steps, randomly initialised. This caps `seq_len` at 1000.
    self.attr("temporal_encoding") = T.Parameter(T.randn(1, 1000, hidden_dim));
}

py::object temporal_forward(py::object self, py::object x) {
    const py::handle n_in = KORVANE_NAME("input_projection"), n_att = KORVANE_NAME("attention"),
                     n_out = KORVANE_NAME("output_projection"), n_enc = KORVANE_NAME("temporal_encoding");
    // The shape must unpack into (batch, steps, width), as a 3-name unpacking would.
    py::tuple shape = py::tuple(x.attr("shape"));
    // The messages mirror Python's own unpacking errors for fewer or more than 3 dimensions.
    if (shape.size() != 3) {
        if (shape.size() < 3)
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %zd)", shape.size());
        else
            PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 3)");
        throw py::error_already_set();
    }
    // Slices the first `seq_len` steps of the encoding; for example, 30 steps use rows 0–29.
    PyObject *rows = PySlice_New(nullptr, shape[1].ptr(), nullptr);
    if (rows == nullptr) throw py::error_already_set();
    py::object all = tn::slice(tn::open_end, tn::open_end);
    py::object key = py::make_tuple(all, py::reinterpret_steal<py::object>(rows), all);
    // The input is projected first, so the encoding is added at `hidden_dim` width.
    x = tn::child(self, n_in)(x);
    x = x + tn::child(self, n_enc)[key];
    // Unmasked self-attention; only the output is kept.
    py::object attended = tn::child(self, n_att)(x, x, x)[py::int_(0)];
    return tn::child(self, n_out)(attended);
}

void adaptive_init(py::object self, py::object input_dim, py::object num_heads) {
    need_int(input_dim, "input_dim");
    need_int(num_heads, "num_heads");
    const auto &T = tn::api();
    tn::init_module(self);
    // Stored only. The heads used are always 2, 4 and 8, so `input_dim` must be a multiple of 8.
    self.attr("num_heads") = num_heads;
    py::object mha = module().attr("MultiHeadAttention");
    py::list attns;
    for (int h : {2, 4, 8}) attns.append(mha(input_dim, h));
    self.attr("attention_modules") = T.ModuleList(attns);
    // n is the number of attention modules, 3, so the gate gives one softmax weight per module,
    // summing to 1 for each sample.
    py::object n = py::int_(py::len(tn::child(self, KORVANE_NAME("attention_modules"))));
    self.attr("gate") = T.Sequential(T.Linear(input_dim, 64), T.ReLU(), T.Linear(64, n),
                                     T.Softmax(py::arg("dim") = -1));
}

py::object adaptive_forward(py::object self, py::object x) {
    const py::handle n_gate = KORVANE_NAME("gate"), n_mods = KORVANE_NAME("attention_modules"),
                     n_mean = KORVANE_NAME("mean"), n_unsqueeze = KORVANE_NAME("unsqueeze"),
                     n_sum = KORVANE_NAME("sum");
    const auto &T = tn::api();
    // The mean over steps turns (B, L, D) into (B, D), and the gate gives (B, 3).
    py::object gate_input = tn::call(x, n_mean, 1);
    py::object gate_weights = tn::child(self, n_gate)(gate_input);
    py::list outputs;
    for (py::handle mod : tn::child(self, n_mods)) outputs.append(mod(x, x, x)[py::int_(0)]);
    // Each output is (B, L, D); stacked they are (B, 3, L, D).
    py::object stacked = T.stack(outputs, 1);
    // (B, 3) → (B, 3, 1, 1), which broadcasts over steps and features. Summing over dimension 1
    // gives (B, L, D).
    gate_weights = tn::call(tn::call(gate_weights, n_unsqueeze, -1), n_unsqueeze, -1);
    return tn::call(stacked * gate_weights, n_sum, 1);
}

}  // namespace

void init_temporal(py::module_ m) {
    py::dict tmp;
    tmp["__init__"] = method("__init__", &temporal_init, py::arg("self"), py::arg("input_dim"),
                             py::arg("hidden_dim"), py::arg("num_heads") = 4,
                             "input_dim: feature width; hidden_dim: attention width; num_heads: heads dividing "
                             "hidden_dim. Sequences of up to 1000 steps.");
    tmp["forward"] = method("forward", &temporal_forward, py::arg("self"), py::arg("x"),
                            "x: (batch_size, seq_len, input_dim), seq_len at most 1000. "
                            "Returns: (batch_size, seq_len, input_dim).");
    tn::module_class(m, "TemporalAttention", "Temporal attention for time series data", tmp);

    py::dict ada;
    ada["__init__"] = method("__init__", &adaptive_init, py::arg("self"), py::arg("input_dim"),
                             py::arg("num_heads") = 8,
                             "input_dim: feature width, a multiple of 8; num_heads: kept for reference, the "
                             "layer always mixes 2, 4 and 8 heads.");
    ada["forward"] = method("forward", &adaptive_forward, py::arg("self"), py::arg("x"),
                            "x: (batch_size, seq_len, input_dim). Returns: gate-weighted mix of the three "
                            "attentions, (batch_size, seq_len, input_dim).");
    tn::module_class(m, "AdaptiveAttention", "Adaptive attention that adjusts based on input characteristics", ada);
}

}  // namespace focus
