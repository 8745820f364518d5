// korvane_ai.modules.adaptive_gauge: AdaptiveIndicatorModule, an autoencoder
// whose code serves as a set of compact adaptive indicators.
#include "korvane/glue.hpp"
#include "korvane/relimport.hpp"
#include "korvane/torchnn.hpp"
#include "korvane/passthrough.hpp"

namespace {

namespace tn = korvane::torchnn;
using korvane::method;

// Requires an int input_dim; the encoder maps input_dim → hidden_dim → encoding_dim through a
// ReLU, and the decoder mirrors it back to input_dim.
void init(py::object self, py::object config, py::object input_dim) {
    korvane::require(input_dim, korvane::Kind::Int, "input_dim");
    const auto &T = tn::api();
    // The module is initialised before any attribute is assigned on it, including config and the
    // two Sequential children.
    tn::init_module(self);
    self.attr("config") = config;
    py::object E = config.attr("model").attr("encoding_dim");
    py::object H = config.attr("model").attr("hidden_dim");
    self.attr("encoder") = T.Sequential(T.Linear(input_dim, H), T.ReLU(), T.Linear(H, E));
    self.attr("decoder") = T.Sequential(T.Linear(E, H), T.ReLU(), T.Linear(H, input_dim));
}

// Returns (code, reconstruction); with the default input_dim of 32 the reconstruction is 32 wide
// and the code is encoding_dim wide.
py::tuple forward(py::object self, py::object x) {
    const py::handle n_enc = KORVANE_NAME("encoder"), n_dec = KORVANE_NAME("decoder");
    py::object code = tn::child(self, n_enc)(x);
    return py::make_tuple(code, tn::child(self, n_dec)(code));
}

}  // namespace

KORVANE_MODULE_PASSTHROUGH(KORVANE_MODULE_NAME, m) {
    m.doc() = "Adaptive indicator autoencoder.";
    tn::api();
    korvane::bind_imports_or_absolute(m, 2, {{"config", {"KorvaneAIConfig"}}});
    py::dict ns;
    // input_dim defaults to 32; config has no default and must carry model.encoding_dim and
    // model.hidden_dim.
    ns["__init__"] = method("__init__", &init, py::arg("self"), py::arg("config"), py::arg("input_dim") = 32);
    ns["forward"] = method("forward", &forward, py::arg("self"), py::arg("x"));
    tn::module_class(m, "AdaptiveIndicatorModule", "Autoencoder to generate compact adaptive indicators.", ns);
}
