#include "korvane/pyclass.hpp"

#include "korvane/pydef.hpp"
#include "korvane/pysig.hpp"

namespace korvane {

py::object imp(const char *module) {
    // sys.modules first: a full import call costs ~1 us even for a loaded module.
    PyObject *name = PyUnicode_FromString(module);
    if (name == nullptr) throw py::error_already_set();
    PyObject *found = PyImport_GetModule(name);
    Py_DECREF(name);
    // sys.modules[name] = None marks a blocked module: let the import raise.
    if (found == Py_None) {
        Py_DECREF(found);
    } else if (found != nullptr) {
        // (PyImport_GetModule waits for a module that another thread is still loading)
        return py::reinterpret_steal<py::object>(found);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    // The interpreter's import, parents first.  It waits for a module another
    // thread is still loading; and importlib takes a submodule's lock before it
    // imports the parent, so starting from the submodule while another thread
    // loads the parent (which imports that submodule) can end in _DeadlockError.
    std::string path = module;
    py::object out;
    for (size_t dot = path.find('.');; dot = path.find('.', dot + 1)) {
        out = py::module_::import(path.substr(0, dot).c_str());
        if (dot == std::string::npos) break;
    }
    return out;
}

py::object builtin(const char *name) { return imp("builtins").attr(name); }

py::object instance_method(py::object fn) {
    PyObject *m = PyInstanceMethod_New(fn.ptr());
    if (m == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(m);
}

std::string internal_name(const char *name) {
    std::string n = name;
    if (n == "__init__" || n == "__setstate__") {
        n = "_cpp" + n;
    }
    return n;
}

static py::object make_signature(const Param *begin, const Param *end, py::object ret) {
    py::object inspect = imp("inspect");
    py::object P = inspect.attr("Parameter");
    py::object empty = P.attr("empty");
    py::list ps;
    for (const Param *p = begin; p != end; ++p) {
        ps.append(P(p->name, P.attr(p->kind), py::arg("default") = p->default_ ? p->default_ : empty,
                    py::arg("annotation") = p->annotation ? p->annotation : empty));
    }
    return inspect.attr("Signature")(ps, py::arg("return_annotation") = ret ? ret : empty);
}

py::object signature(std::initializer_list<Param> params, py::object ret) {
    return make_signature(params.begin(), params.end(), std::move(ret));
}

py::object signature(const std::vector<Param> &params, py::object ret) {
    return make_signature(params.data(), params.data() + params.size(), std::move(ret));
}

py::object with_attrs(py::object fn, const char *name, py::object sig, const char *doc) {
    py::object p = imp("functools").attr("partial")(fn);
    p.attr("__name__") = name;
    p.attr("__qualname__") = name;
    if (sig) p.attr("__signature__") = sig;
    if (doc != nullptr) p.attr("__doc__") = doc;
    return p;
}

py::object as_function(py::object impl, const char *name, py::object sig, const char *doc, py::object module_name) {
    py::dict g;
    g["_impl"] = impl;
    py::object f = exec_def("def _fwd(*args, **kwargs):\n    return _impl(*args, **kwargs)\n", "_fwd", g,
                            std::move(module_name));
    f.attr("__name__") = name;
    f.attr("__qualname__") = name;
    if (doc != nullptr) f.attr("__doc__") = doc;
    if (sig) f.attr("__signature__") = sig;
    return f;
}

py::object method_with_sig(py::object cpp_fn, const char *name, py::object sig, const char *doc) {
    return instance_method(with_attrs(std::move(cpp_fn), name, std::move(sig), doc));
}

py::object abstract_method(const char *name, const char *doc) {
    std::string n = name;
    py::object fn = py::cpp_function(
        [n](py::args, py::kwargs) -> py::object {
            throw py::type_error(n + " is abstract");
        },
        py::name(name));
    py::object w = with_attrs(fn, name, {}, doc ? doc : "Abstract; implement in a subclass.");
    w.attr("__isabstractmethod__") = true;
    return instance_method(w);
}

py::object classmethod(py::object fn) { return builtin("classmethod")(fn); }
py::object staticmethod(py::object fn) { return builtin("staticmethod")(fn); }
py::object property(py::object getter, py::object setter) {
    if (setter) return builtin("property")(getter, setter);
    return builtin("property")(getter);
}

py::object new_class(py::module_ m, const char *name, py::tuple bases, py::dict ns, py::dict class_kwargs) {
    ns["__module__"] = m.attr("__name__");
    if (!ns.contains("__qualname__")) ns["__qualname__"] = name;
    // pybind11 methods get parameter lists that inspect and help() read
    sign_functions(ns, m.attr("__name__"), py::str(ns["__qualname__"]));
    // item by item: a metaclass namespace may override __setitem__ only
    py::object fill = py::cpp_function([ns](py::object body) {
        for (auto kv : ns) body[kv.first] = kv.second;
    });
    py::object cls = imp("types").attr("new_class")(name, bases, class_kwargs, fill);
    m.attr(name) = cls;
    return cls;
}

py::object super_attr(py::handle cls, py::handle self, const char *name) {
    return builtin("super")(cls, self).attr(name);
}

}  // namespace korvane
