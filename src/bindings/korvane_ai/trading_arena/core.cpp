// The core object of an environment: finding it, holding it for an operation
// and marking it in use by one thread.
#include "arena_binding.hpp"

namespace kta {

py::handle g_env_cls, g_position_cls, g_order_cls, g_logger;

namespace {

PyTypeObject *g_core_type;

// The instance dict (new reference) and, borrowed from it, its `_core`.
PyObject *core_item(py::handle self, py::object *dict_out = nullptr) {
    PyObject *d = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (d == nullptr) throw py::error_already_set();
    py::object dict = py::reinterpret_steal<py::object>(d);
    // borrowed; the instance dict keeps it
    PyObject *o = PyDict_GetItemWithError(dict.ptr(), KORVANE_NAME("_core").ptr());
    if (o == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        throw py::attribute_error("BaseEnvironment is not initialised (no _core)");
    }
    if (dict_out != nullptr) *dict_out = std::move(dict);
    return o;
}

Core &cast_core(py::handle o) {
    auto *inst = reinterpret_cast<py::detail::instance *>(o.ptr());
    if (Py_TYPE(o.ptr()) == g_core_type && inst->simple_layout && inst->simple_value_holder[0] != nullptr)
        return *static_cast<Core *>(inst->simple_value_holder[0]);  // the exact class: its value directly
    py::detail::make_caster<Core> caster;
    if (!caster.load(o, false)) throw py::type_error("BaseEnvironment._core is not the environment's state");
    return py::detail::cast_op<Core &>(caster);
}

}  // namespace

Core &core_of(py::handle self) { return cast_core(core_item(self)); }

Busy::Busy(Core &c) : c_(c) {
    PyThreadState *me = PyThreadState_Get();
    if (c.owner != nullptr && c.owner != me) throw std::runtime_error("BaseEnvironment is in use by another thread");
    c.owner = me;
    ++c.depth;
}

Use::Use(py::handle self)
    : holder_(py::reinterpret_borrow<py::object>(core_item(self, &dict_))), c_(&cast_core(holder_)), busy_(*c_) {}

void set_core_type(py::handle type) { g_core_type = reinterpret_cast<PyTypeObject *>(type.ptr()); }

py::list snapshot(py::handle list) {
    if (!PyList_Check(list.ptr())) return py::list(py::reinterpret_borrow<py::object>(list));
    PyObject *s = PyList_GetSlice(list.ptr(), 0, PY_SSIZE_T_MAX);
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(s);
}

}  // namespace kta
