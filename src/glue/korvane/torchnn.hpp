// torch.nn.Module subclasses written in C++ through torch's Python API.
// Forward passes look sub-layers up in torch's own registries, which gives
// what attribute access gives without running nn.Module.__getattr__.
#pragma once

#include "korvane/pyclass.hpp"

#include <type_traits>

namespace korvane::torchnn {

// Handles into torch kept for the process lifetime (made once, at the first use;
// modules call api() from their init).
struct TorchApi {
    py::handle torch, nn, F, Module;
    py::handle Linear, ReLU, Dropout, LayerNorm, Sequential, ModuleList, Softmax, Sigmoid;
    py::handle LSTM, GRU, Conv1d, Parameter;
    py::handle matmul, stack, tensor, float32, float_, exp, sin, cos, arange, zeros, randn, sigmoid;
    py::handle softmax, relu, cross_entropy, no_grad;
};
const TorchApi &api();

// nn.Module.__init__(self): must run before any sub-layer is assigned.
void init_module(py::handle self);

// Untrained networks: remember_fresh_weights(self) at the end of a network's
// construction records each parameter with its version counter; training
// steps and load_state_dict change parameters in place (the counter moves),
// and a restored or replaced parameter is another tensor.  weights_trained
// answers whether anything changed since; a module without the record (not
// built by the package, or restored from storage) counts as trained.
void remember_fresh_weights(py::handle self);
bool weights_trained(py::handle module);

// self.<name> for a sub-layer, parameter or buffer (falls back to getattr).
py::object child(py::handle self, py::handle name);

// class <name>(nn.Module) with its documentation text, stored on the module.
py::object module_class(py::module_ m, const char *name, const char *doc, py::dict ns);

// torch.no_grad()(fn) for a plain callable taking self first; the result
// binds like a `def` in a class body.
py::object no_grad_method(py::object fn);

// The head-width check `assert d_model % num_heads == 0` with Python's integer
// semantics (ZeroDivisionError for 0; skipped when assertions are off).
void assert_divisible(py::handle d_model, py::handle num_heads);

// Python floor division of two integers.
py::object floordiv(py::handle a, py::handle b);

// tensor[slices...] with Python slice semantics; PY_SSIZE_T_MIN means "open".
py::object slice(Py_ssize_t start, Py_ssize_t stop, Py_ssize_t step = 1);
inline constexpr Py_ssize_t open_end = PY_SSIZE_T_MIN;

}  // namespace korvane::torchnn

namespace korvane::torchnn {

template <typename T>
py::object as_obj(T &&v) {
    if constexpr (std::is_convertible_v<T &&, py::object>)
        return py::object(std::forward<T>(v));  // objects, handles' owners and attribute accessors
    else if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>)
        return py::reinterpret_borrow<py::object>(v);
    else
        return py::cast(std::forward<T>(v));
}

// obj.<name>(args...) through PyObject_VectorcallMethod: no bound-method
// object per call, which is what a Python method call costs too.
template <typename... A>
py::object call(py::handle obj, py::handle method_name, A &&...args) {
    py::object held[] = {py::reinterpret_borrow<py::object>(obj), as_obj(std::forward<A>(args))...};
    PyObject *argv[sizeof...(A) + 1];
    for (size_t i = 0; i < sizeof...(A) + 1; ++i) argv[i] = held[i].ptr();
    PyObject *r = PyObject_VectorcallMethod(method_name.ptr(), argv, sizeof...(A) + 1, nullptr);
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace korvane::torchnn
