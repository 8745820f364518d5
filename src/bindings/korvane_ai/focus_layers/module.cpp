// korvane_ai.focus_layers: the attention building blocks of the networks.
#include "focus_layers.hpp"

namespace focus {

namespace {
py::handle g_module;
}

py::handle module() { return g_module; }
void set_module(py::module_ m) { g_module = korvane::leak(m); }

py::object eq_zero(py::handle t) {
    PyObject *r = PyObject_RichCompare(t.ptr(), KORVANE_ONCE(py::int_(0)).ptr(), Py_EQ);
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace focus

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Attention layers: multi-head attention, transformer block, positional encoding, pooling, "
              "cross, temporal and adaptive attention.";
    // Same load order as the layers need: math, torch, torch.nn, torch.nn.functional.
    korvane::imp("math");
    focus::tn::api();
    focus::set_module(m);
    focus::init_core(m);
    focus::init_sequence(m);
    focus::init_temporal(m);
}
