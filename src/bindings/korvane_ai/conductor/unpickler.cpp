// Restoring pickled models without running arbitrary code: only the package's
// own classes and the numeric libraries' types (numpy, scikit-learn, xgboost,
// scipy), plus the few reconstruction helpers their pickles name, are admitted.
#include "conductor.hpp"

#include <set>

namespace korvane::conductor {
namespace {

const std::set<std::string> kLibraries = {"korvane_ai", "numpy", "sklearn", "xgboost", "scipy"};
// numpy's pickles rebuild arrays, scalars and generators through these functions.
const std::set<std::string> kNumpyFunctions = {"_reconstruct", "scalar", "_frombuffer", "__randomstate_ctor",
                                               "__generator_ctor", "__bit_generator_ctor"};
// Classes of the admitted libraries that touch files or the network when built.
const std::set<std::string> kDenied = {"memmap", "DataSource", "Repository"};
const std::set<std::string> kBuiltins = {"set",   "frozenset", "list",  "dict", "tuple", "bytearray", "bytes",
                                         "complex", "slice",   "range", "str",  "int",   "float",     "bool",
                                         "object"};

bool plain_allowed(const std::string &module, const std::string &name) {
    if (module == "builtins") return kBuiltins.count(name) > 0;
    if (module == "collections") return name == "OrderedDict" || name == "defaultdict" || name == "deque";
    if (module == "copyreg") return name == "_reconstructor";
    if (module == "_codecs") return name == "encode";
    if (module == "datetime") return name == "datetime" || name == "date" || name == "time" || name == "timedelta";
    return false;
}

py::object find_class(py::object self, py::str module, py::str name) {
    std::string mod = module, nm = name;
    py::object base = imp("pickle").attr("Unpickler");
    std::string root = mod.substr(0, mod.find('.'));
    if (plain_allowed(mod, nm)) return base.attr("find_class")(self, module, name);
    if (kLibraries.count(root) && !kDenied.count(nm)) {
        py::object found = base.attr("find_class")(self, module, name);
        if (PyType_Check(found.ptr())) return found;
        if (root == "numpy" && kNumpyFunctions.count(nm)) return found;
    }
    PyErr_SetString(imp("pickle").attr("UnpicklingError").ptr(),
                    ("Refusing to restore '" + mod + "." + nm +
                     "': only the package's model classes and numpy, scikit-learn and xgboost types are allowed")
                        .c_str());
    throw py::error_already_set();
}

py::handle g_unpickler;

}  // namespace

// pickle.loads(data) through the restricted unpickler.
py::object restricted_loads(py::object data) {
    if (!g_unpickler) {
        py::dict ns;
        ns["__doc__"] = "Unpickler that admits only model classes and numeric library types.";
        ns["find_class"] = def("find_class", "self, module, name", "self, module, name",
                               py::cpp_function(&find_class));
        ns["find_class"].attr("__qualname__") = "_RestrictedUnpickler.find_class";
        ns["__qualname__"] = "_RestrictedUnpickler";
        g_unpickler = leak(new_class(module(), "_RestrictedUnpickler", py::make_tuple(imp("pickle").attr("Unpickler")), ns));
    }
    py::object stream = imp("io").attr("BytesIO")(data);
    return py::reinterpret_borrow<py::object>(g_unpickler)(stream).attr("load")();
}

}  // namespace korvane::conductor
