// patch_gym_imports: a stand-in object under "gym" in sys.modules and an
// import hook that rewrites "gym" / "gym.*" to gymnasium.  The hook sees every
// import statement of the process, so it is a plain vectorcall C function.
#include "patch.hpp"

#include <vector>

namespace korvane::patch {
namespace {

bool is_gym_name(PyObject *name) {
    if (!PyUnicode_Check(name)) return false;
    Py_ssize_t n = PyUnicode_GetLength(name);
    if (n < 3) return false;
    if (PyUnicode_READ_CHAR(name, 0) != 'g' || PyUnicode_READ_CHAR(name, 1) != 'y' ||
        PyUnicode_READ_CHAR(name, 2) != 'm')
        return false;
    return n == 3 || PyUnicode_READ_CHAR(name, 3) == '.';
}

// self: (original_import, fake_gym)
PyObject *patched_import(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // A borrowed item of the self tuple, which the function object keeps alive.
    PyObject *original = PyTuple_GET_ITEM(self, 0);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // The name is positional 0 whenever any positional argument is given; otherwise it is searched
    // among the keywords, whose values follow the positionals in args, hence index nargs + i.
    Py_ssize_t slot = nargs > 0 ? 0 : -1;
    for (Py_ssize_t i = 0; slot < 0 && i < nkw; ++i)
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, i), "name") == 0) slot = nargs + i;
    if (slot < 0) {
        PyErr_SetString(PyExc_TypeError, "patched_import() missing 1 required positional argument: 'name'");
        return nullptr;
    }
    PyObject *name = args[slot];
    // Names other than gym names go to the original import with the arguments untouched.
    if (!is_gym_name(name)) return PyObject_Vectorcall(original, args, nargs, kwnames);

    // A count of 1 replaces only the first match, which is the leading "gym", so "gym.gym" becomes
    // "gymnasium.gym".
    PyObject *new_name = PyUnicode_Replace(name, py::str("gym").ptr(), py::str("gymnasium").ptr(), 1);
    if (new_name == nullptr) return nullptr;
    // The caller's argument array is copied so that only the name slot is swapped; the copy holds
    // borrowed pointers.
    std::vector<PyObject *> fwd(args, args + nargs + nkw);
    fwd[slot] = new_name;
    PyObject *result = PyObject_Vectorcall(original, fwd.data(), nargs, kwnames);
    // Released after the call, because fwd holds no references of its own.
    Py_DECREF(new_name);
    // Only bare "gym" falls back to the fake module; a failing "gym.something" passes its error
    // on.
    if (result == nullptr && PyErr_ExceptionMatches(PyExc_ImportError) &&
        PyUnicode_CompareWithASCIIString(name, "gym") == 0) {
        PyErr_Clear();
        PyObject *fake = PyTuple_GET_ITEM(self, 1);
        // The return needs a new reference, since the tuple keeps its own.
        Py_INCREF(fake);
        return fake;
    }
    return result;
}

// METH_FASTCALL | METH_KEYWORDS gives the vectorcall signature, and the cast through void
// (*)(void) stores it in the PyCFunction slot of the method table.
PyMethodDef g_hook_def = {"patched_import", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(patched_import)),
                          METH_FASTCALL | METH_KEYWORDS, nullptr};

py::object make_gym_module_class(py::object gymnasium) {
    py::dict ns;
    ns["__module__"] = "korvane_ai.utils.patch";
    ns["__qualname__"] = "patch_gym_imports.<locals>.GymModule";
    // Attribute lookups missing on the instance go to gymnasium, e.g. gym.make resolves to
    // gymnasium.make.
    ns["__getattr__"] = method("__getattr__", [gymnasium](py::object, py::str name) {
        return py::getattr(gymnasium, name);
    }, py::arg("self"), py::arg("name"));
    ns["__dir__"] = method("__dir__", [gymnasium](py::object) { return builtin("dir")(gymnasium); },
                           py::arg("self"));
    // A class property: gymnasium's __version__, or the fixed string when gymnasium lacks one.
    ns["__version__"] = property(py::cpp_function([gymnasium](py::object) {
        return py::getattr(gymnasium, "__version__", py::str("0.26.2"));
    }));
    return builtin("type")("GymModule", py::make_tuple(builtin("object")), ns);
}

}  // namespace

py::object patch_gym_imports() {
    py::object warnings = imp("warnings");
    // Sets an ignore-all warnings filter for the whole process, before gymnasium is imported.
    warnings.attr("filterwarnings")("ignore");
    try {
        py::object gymnasium = py::module_::import("gymnasium");
        py::object fake_gym = make_gym_module_class(gymnasium)();
        py::object modules = imp("sys").attr("modules");
        // The sys.modules entries are in place before the hook is installed.
        modules["gym"] = fake_gym;
        modules["gym.spaces"] = gymnasium.attr("spaces");
        // gym.envs maps to None when gymnasium has no envs attribute.
        modules["gym.envs"] = py::getattr(gymnasium, "envs", py::none());
        py::object builtins = imp("builtins");
        py::object original = builtins.attr("__import__");
        py::tuple state = py::make_tuple(original, fake_gym);
        // The state tuple becomes the function's self, which keeps the original import and the
        // fake module alive; the string becomes its __module__.
        PyObject *hook = PyCFunction_NewEx(&g_hook_def, state.ptr(), py::str("korvane_ai.utils.patch").ptr());
        if (hook == nullptr) throw py::error_already_set();
        // Stealing takes over the new reference that PyCFunction_NewEx returned.
        builtins.attr("__import__") = py::reinterpret_steal<py::object>(hook);
    } catch (py::error_already_set &e) {
        // If gymnasium cannot be imported, nothing is patched and None is still returned; other
        // errors propagate.
        if (!e.matches(PyExc_ImportError)) throw;
        warnings.attr("filterwarnings")("ignore");
    }
    return py::none();
}

}  // namespace korvane::patch
