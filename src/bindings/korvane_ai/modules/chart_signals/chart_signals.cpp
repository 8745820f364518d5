// korvane_ai.modules.chart_signals: TechnicalAnalysisModule, a convolution
// over the window followed by an LSTM, answering buy/sell/hold logits.
#include "korvane/glue.hpp"
#include "korvane/relimport.hpp"
#include "korvane/torchnn.hpp"
#include "korvane/passthrough.hpp"

namespace {

namespace tn = korvane::torchnn;
using korvane::method;

// Builds and runs a small torch network that maps a window of features to three output scores.
// init reads layer sizes from config.model and stores a 1-D convolution, an LSTM, dropout and a
// three-way linear head on self. forward expects a batch-first tensor shaped (batch, time,
// channels). It swaps the time and channel axes so the convolution slides along time, then swaps
// them back for the LSTM, and classifies only the last time step.
void init(py::object self, py::object config, py::object input_channels, py::object seq_len,
          py::object feature_dim) {
    korvane::require(input_channels, korvane::Kind::Int, "input_channels");
    korvane::require(seq_len, korvane::Kind::Int, "seq_len");
    korvane::require(feature_dim, korvane::Kind::Int, "feature_dim");
    const auto &T = tn::api();
    tn::init_module(self);
    self.attr("config") = config;
    py::object filters = config.attr("model").attr("num_filters");
    py::object kernel = config.attr("model").attr("kernel_size");
    // padding="same" keeps the time length unchanged, so the LSTM sees as many steps as the input
    // had.
    self.attr("conv") = T.Conv1d(input_channels, filters, kernel, py::arg("padding") = "same");
    // The LSTM input size must equal the convolution's output channels, which is why num_filters
    // is read again.
    py::object lstm_in = config.attr("model").attr("num_filters");
    py::object hidden = config.attr("model").attr("hidden_dim");
    py::object layers = config.attr("model").attr("num_layers");
    self.attr("lstm") = T.LSTM(py::arg("input_size") = lstm_in, py::arg("hidden_size") = hidden,
                               py::arg("num_layers") = layers, py::arg("batch_first") = true);
    self.attr("dropout") = T.Dropout(config.attr("model").attr("dropout_rate"));
    // Three outputs, one score per class; forward returns them as unnormalised logits.
    self.attr("head") = T.Linear(config.attr("model").attr("hidden_dim"), 3);
    tn::remember_fresh_weights(self);  // random weights never vote
}

py::object forward(py::object self, py::object x) {
    const py::handle n_conv = KORVANE_NAME("conv"), n_lstm = KORVANE_NAME("lstm"), n_drop = KORVANE_NAME("dropout"),
                     n_head = KORVANE_NAME("head"), n_transpose = KORVANE_NAME("transpose");
    const auto &T = tn::api();
    // Conv1d expects (batch, channels, time), so swapping dims 1 and 2 turns e.g. (4, 60, 1) into
    // (4, 1, 60).
    x = tn::call(x, n_transpose, 1, 2);
    x = T.relu(tn::child(self, n_conv)(x));
    x = tn::call(x, n_transpose, 1, 2);
    // Element 0 of the LSTM result is the per-step output; the final hidden and cell states are
    // dropped.
    py::object out = tn::child(self, n_lstm)(x)[py::int_(0)];
    py::object all = tn::slice(tn::open_end, tn::open_end);
    // Indexing [:, -1, :] keeps only the last step of each sequence, e.g. (4, 60, hidden) becomes
    // (4, hidden).
    py::object last = tn::child(self, n_drop)(out[py::make_tuple(all, -1, all)]);
    return tn::child(self, n_head)(last);
}

}  // namespace

KORVANE_MODULE_PASSTHROUGH(KORVANE_MODULE_NAME, m) {
    m.doc() = "Technical-analysis signal network.";
    tn::api();
    korvane::bind_imports_or_absolute(m, 2, {{"config", {"KorvaneAIConfig"}}});
    py::dict ns;
    ns["__init__"] = method("__init__", &init, py::arg("self"), py::arg("config"), py::arg("input_channels") = 1,
                            py::arg("seq_len") = 60, py::arg("feature_dim") = 32);
    ns["forward"] = method("forward", &forward, py::arg("self"), py::arg("x"));
    tn::module_class(m, "TechnicalAnalysisModule", "CNN-LSTM for pattern-based buy/sell/hold signal classification.",
                     ns);
}
