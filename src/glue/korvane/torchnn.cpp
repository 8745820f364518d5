/*
 * Holds torch's Python objects for nn.Module subclasses built in C++, plus small helpers with
 * Python semantics. api() loads the handles on first use, and init_module must run before
 * sub-layers are assigned. remember_fresh_weights at the end of construction and weights_trained
 * later compare parameter ids and versions. child reads sub-layers straight from the module's
 * registries.
 */
#include "korvane/torchnn.hpp"

namespace korvane::torchnn {

namespace {

TorchApi load() {
    TorchApi a{};
    py::object torch = imp("torch");
    py::object nn = imp("torch.nn");
    py::object F = imp("torch.nn.functional");
    auto keep = [](py::object o) { return leak(std::move(o)); };
    a.torch = keep(torch);
    a.nn = keep(nn);
    a.F = keep(F);
    a.Module = keep(nn.attr("Module"));
    a.Linear = keep(nn.attr("Linear"));
    a.ReLU = keep(nn.attr("ReLU"));
    a.Dropout = keep(nn.attr("Dropout"));
    a.LayerNorm = keep(nn.attr("LayerNorm"));
    a.Sequential = keep(nn.attr("Sequential"));
    a.ModuleList = keep(nn.attr("ModuleList"));
    a.Softmax = keep(nn.attr("Softmax"));
    a.Sigmoid = keep(nn.attr("Sigmoid"));
    a.LSTM = keep(nn.attr("LSTM"));
    a.GRU = keep(nn.attr("GRU"));
    a.Conv1d = keep(nn.attr("Conv1d"));
    a.Parameter = keep(nn.attr("Parameter"));
    a.matmul = keep(torch.attr("matmul"));
    a.stack = keep(torch.attr("stack"));
    a.tensor = keep(torch.attr("tensor"));
    a.float32 = keep(torch.attr("float32"));
    a.float_ = keep(torch.attr("float"));
    a.exp = keep(torch.attr("exp"));
    a.sin = keep(torch.attr("sin"));
    a.cos = keep(torch.attr("cos"));
    a.arange = keep(torch.attr("arange"));
    a.zeros = keep(torch.attr("zeros"));
    a.randn = keep(torch.attr("randn"));
    a.sigmoid = keep(torch.attr("sigmoid"));
    a.softmax = keep(F.attr("softmax"));
    a.relu = keep(F.attr("relu"));
    a.cross_entropy = keep(F.attr("cross_entropy"));
    a.no_grad = keep(torch.attr("no_grad"));
    return a;
}

}  // namespace

const TorchApi &api() {
    return KORVANE_ONCE_AS(TorchApi, load());
}

void init_module(py::handle self) { api().Module.attr("__init__")(self); }

namespace {

const char *const kFresh = "_fresh_weights";

py::tuple weight_versions(py::handle module) {
    py::list out;
    // Pairs come in parameters() order, so a module whose parameters were added, removed or
    // reordered also compares as changed.
    for (auto p : module.attr("parameters")()) out.append(py::make_tuple(builtin("id")(p), p.attr("_version")));
    return py::tuple(out);
}

}  // namespace

void remember_fresh_weights(py::handle self) {
    py::dict d = self.attr("__dict__");
    d[kFresh] = weight_versions(self);
}

bool weights_trained(py::handle module) {
    py::object d = py::getattr(module, "__dict__", py::none());
    if (!PyDict_Check(d.ptr()) || !py::reinterpret_borrow<py::dict>(d).contains(kFresh)) return true;
    py::object fresh = py::reinterpret_borrow<py::dict>(d)[kFresh];
    // Tuples compare pair by pair: fresh ((id1, 0),) against ((id1, 1),) after one in-place update
    // differs, so the result is true.
    return !fresh.equal(weight_versions(module));
}

py::object child(py::handle self, py::handle attr) {
    const py::handle registries[] = {KORVANE_NAME("_modules"), KORVANE_NAME("_parameters"), KORVANE_NAME("_buffers")};
    for (py::handle reg : registries) {
        // Registries are tried in the order _modules, _parameters, _buffers. A missing registry
        // ends the search and falls back to getattr, while one that is not a dict is skipped.
        PyObject *d = PyObject_GetAttr(self.ptr(), reg.ptr());
        if (d == nullptr) {
            PyErr_Clear();
            break;
        }
        // Owns the new reference from PyObject_GetAttr, so d is released on every path out of the
        // loop body.
        py::object dict = py::reinterpret_steal<py::object>(d);
        if (!PyDict_Check(d)) continue;
        PyObject *v = PyDict_GetItemWithError(d, attr.ptr());
        // A None entry, such as a parameter registered as None, is passed over so a later registry
        // or getattr decides.
        if (v != nullptr && v != Py_None) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(
        [&] {
            PyObject *r = PyObject_GetAttr(self.ptr(), attr.ptr());
            if (r == nullptr) throw py::error_already_set();
            return r;
        }());
}

py::object module_class(py::module_ m, const char *cls_name, const char *doc, py::dict ns) {
    ns["__doc__"] = doc;
    return new_class(m, cls_name, py::make_tuple(api().Module), ns);
}

py::object no_grad_method(py::object fn) { return api().no_grad()(fn); }

void assert_divisible(py::handle d_model, py::handle num_heads) {
    PyObject *rem = PyNumber_Remainder(d_model.ptr(), num_heads.ptr());
    if (rem == nullptr) throw py::error_already_set();
    py::object r = py::reinterpret_steal<py::object>(rem);
    // The remainder is computed before this test, so a zero num_heads raises ZeroDivisionError
    // even under -O; only the comparison with 0 is skipped.
    bool optimized = imp("sys").attr("flags").attr("optimize").cast<long>() > 0;
    if (optimized) return;
    int eq = PyObject_RichCompareBool(rem, py::int_(0).ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    if (!eq) {
        // A bare AssertionError with no message, as a failing assert without text raises.
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
}

py::object floordiv(py::handle a, py::handle b) {
    // Python's floor rule: -7 // 2 gives -4, not the -3 of C++ integer division.
    PyObject *r = PyNumber_FloorDivide(a.ptr(), b.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object slice(Py_ssize_t start, Py_ssize_t stop, Py_ssize_t step) {
    auto bound = [](Py_ssize_t v) -> py::object {
        // open_end becomes None, so slice(open_end, 3) gives slice(None, 3, 1); the default step
        // is 1, not None.
        if (v == open_end) return py::none();
        return py::int_(v);
    };
    PyObject *s = PySlice_New(bound(start).ptr(), bound(stop).ptr(), bound(step).ptr());
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

}  // namespace korvane::torchnn
