// korvane_ai.modules.strategy_auditor: PolicyValidator, two stateless checks
// run between a policy and an environment.  Callers may run them every step,
// so the methods are plain method descriptors with vectorcall binding.
#include "korvane/glue.hpp"

namespace {

// Binds (a, b) from positional and keyword arguments as a Python `def m(self, a, b)` would.
bool bind_two(const char *fname, const char *const names[2], PyObject *const *args, Py_ssize_t nargs,
              PyObject *kwnames, PyObject *out[2]) {
    // nargs does not count self, so the message adds one to match Python's own wording. For
    // example, three positional values give "takes 3 positional arguments but 4 were given".
    if (nargs > 2) {
        PyErr_Format(PyExc_TypeError, "%s() takes 3 positional arguments but %zd were given", fname, nargs + 1);
        return false;
    }
    // Positional values fill the slots in order. Slots they do not reach stay null, so the keyword
    // pass can tell a duplicate from a missing argument.
    out[0] = nargs > 0 ? args[0] : nullptr;
    out[1] = nargs > 1 ? args[1] : nullptr;
    // Under vectorcall, keyword values follow the positional ones in args, in the order of
    // kwnames, so keyword i is args[nargs + i].
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, i);
        int slot = -1;
        for (int j = 0; j < 2; ++j)
            if (PyUnicode_CompareWithASCIIString(key, names[j]) == 0) slot = j;
        if (slot < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
            return false;
        }
        // A slot is already filled either by a positional value or by an earlier keyword of the
        // same name.
        if (out[slot] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, names[slot]);
            return false;
        }
        out[slot] = args[nargs + i];
    }
    // Only the first missing parameter is reported, in parameter order, as Python does for a
    // single missing argument.
    for (int j = 0; j < 2; ++j)
        if (out[j] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'", fname, names[j]);
            return false;
        }
    return true;
}

// The glue's exact-type check, as a C return value.
bool exact_int(PyObject *obj, const char *arg) {
    // The check is exact, so bool and other int subclasses are refused. The glue raises by
    // throwing; the catch puts that error back as the current Python error, so callers can simply
    // return nullptr.
    if (PyLong_CheckExact(obj)) return true;
    try {
        korvane::raise_arg_type(arg, "int", obj);
    } catch (py::error_already_set &e) {
        e.restore();
    }
    return false;
}

// Set in module init before the class gets its methods, so it is ready before either method can
// run.
PyObject *g_shape_name = nullptr;  // interned "shape"

PyObject *shape_error(PyObject *obs, PyObject *expected) {
    // If this second read fails, its error is left set in place of the ValueError. The function
    // returns nullptr in every case.
    PyObject *shape = PyObject_GetAttr(obs, g_shape_name);  // read again for the message
    if (shape == nullptr) return nullptr;
    PyErr_Format(PyExc_ValueError, "Unexpected observation shape %S, expected last dim %S", shape, expected);
    Py_DECREF(shape);
    return nullptr;
}

PyObject *validate_observation(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const char *const names[2] = {"obs", "expected_dim"};
    PyObject *a[2];
    if (!bind_two("validate_observation", names, args, nargs, kwnames, a) || !exact_int(a[1], "expected_dim"))
        return nullptr;
    PyObject *shape = PyObject_GetAttr(a[0], g_shape_name);
    if (shape == nullptr) {
        // Only a missing attribute becomes "Observation has no shape". Any other error raised
        // while reading shape passes through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "Observation has no shape");
        return nullptr;
    }
    Py_ssize_t n = PyObject_Size(shape);
    if (n < 0) {
        Py_DECREF(shape);
        return nullptr;
    }
    // a zero-dimensional observation has no last dimension: it cannot match
    int differs = 1;
    if (n > 0) {
        // A tuple shape takes the fast path with a borrowed item turned into a new reference. Any
        // other sequence goes through PySequence_GetItem. Both branches then release `last` the
        // same way.
        PyObject *last = PyTuple_CheckExact(shape) ? Py_NewRef(PyTuple_GET_ITEM(shape, n - 1))
                                                   : PySequence_GetItem(shape, n - 1);
        if (last == nullptr) {
            Py_DECREF(shape);
            return nullptr;
        }
        // The comparison uses Python's != semantics. For example, a last dimension of 4 with
        // expected_dim 4 gives 0, and an error gives -1.
        differs = PyObject_RichCompareBool(last, a[1], Py_NE);
        Py_DECREF(last);
    }
    Py_DECREF(shape);
    // differs can be -1 from the comparison, so the error is checked before differs is used as a
    // truth value.
    if (differs < 0) return nullptr;
    if (differs) return shape_error(a[0], a[1]);
    Py_RETURN_NONE;
}

PyObject *validate_action(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const char *const names[2] = {"action", "action_space_n"};
    PyObject *a[2];
    if (!bind_two("validate_action", names, args, nargs, kwnames, a) || !exact_int(a[0], "action") ||
        !exact_int(a[1], "action_space_n"))
        return nullptr;
    py::int_ zero(0);
    // The upper bound is compared only when the action is not negative. For example, action 3 with
    // action_space_n 3 gives below 0 and inside 0, so it is refused. Any action fails when
    // action_space_n is 0.
    int below = PyObject_RichCompareBool(a[0], zero.ptr(), Py_LT);
    int inside = below == 0 ? PyObject_RichCompareBool(a[0], a[1], Py_LT) : 0;
    if (below < 0 || inside < 0) return nullptr;
    if (inside == 1) Py_RETURN_NONE;
    PyErr_Format(PyExc_ValueError, "Action %S out of bounds for Discrete(%S)", a[0], a[1]);
    return nullptr;
}

// The function pointers pass through void(*)(void) to reach the PyCFunction type. Each docstring's
// "$self, /" line before "--" is the text signature that inspect shows. The table is walked by a
// range loop in module init and never handed to Python as a list, so it has no sentinel entry.
PyMethodDef g_methods[] = {
    {"validate_observation", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(validate_observation)),
     METH_FASTCALL | METH_KEYWORDS, "validate_observation($self, /, obs, expected_dim)\n--\n\nRaise ValueError unless the last dimension of obs.shape is expected_dim."},
    {"validate_action", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(validate_action)),
     METH_FASTCALL | METH_KEYWORDS, "validate_action($self, /, action, action_space_n)\n--\n\nRaise ValueError unless 0 <= action < action_space_n."},
};

}  // namespace

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Policy validator: observation and discrete-action checks.";
    m.attr("Any") = korvane::imp("typing").attr("Any");
    py::dict ns;
    ns["__doc__"] = "Validate policy and environment compatibility.";
    // The interned name is created before the methods are attached, because both validators read
    // it on every call.
    g_shape_name = PyUnicode_InternFromString("shape");
    py::object cls = korvane::new_class(m, "PolicyValidator", py::tuple(), ns);
    for (PyMethodDef &def : g_methods) {
        // The method descriptor is owned by the class type. Called through an instance, it passes
        // that instance as the first argument, which both functions ignore.
        PyObject *d = PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), &def);
        if (d == nullptr) throw py::error_already_set();
        py::setattr(cls, def.ml_name, py::reinterpret_steal<py::object>(d));
    }
}
