// Defining ordinary Python classes (on Python bases: Exception, enum.Enum,
// abc.ABC, torch.nn.Module, gymnasium.Env ...) from C++.  Nothing here
// registers a C++ type with pybind11, so any number of modules can use it.
#pragma once

#include <pybind11/pybind11.h>

#include "korvane/once.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace py = pybind11;

namespace korvane {

// Keep an object alive until process exit without a static py::object
// (whose destructor would run after interpreter finalisation).
inline py::handle leak(py::object o) { return o.release(); }

// Cached import: sys.modules lookup, the handle lives as long as the module.
py::object imp(const char *module);
py::object builtin(const char *name);

// A callable that binds like a `def` in a class body.
py::object instance_method(py::object fn);

// cpp_function names __init__/__setstate__ are claimed by pybind11 for its own
// constructors and reject a non-pybind11 self; those get an internal name.
std::string internal_name(const char *name);

template <typename F, typename... Extra>
py::object method(const char *name, F &&f, const Extra &...extra) {
    std::string n = internal_name(name);
    return instance_method(py::cpp_function(std::forward<F>(f), py::name(n.c_str()), extra...));
}

// inspect.Signature from C++ (pybind11 builtins have none; FastAPI, gymnasium
// checkers and inspect need one).
struct Param {
    std::string name;
    const char *kind = "POSITIONAL_OR_KEYWORD";
    py::object default_;    // null => no default
    py::object annotation;  // null => no annotation
};
inline Param pos(std::string n, py::object ann = {}, py::object def = {}) {
    return Param{std::move(n), "POSITIONAL_OR_KEYWORD", std::move(def), std::move(ann)};
}
inline Param kwonly(std::string n, py::object ann = {}, py::object def = {}) {
    return Param{std::move(n), "KEYWORD_ONLY", std::move(def), std::move(ann)};
}
inline Param varargs(std::string n) { return Param{std::move(n), "VAR_POSITIONAL", {}, {}}; }
inline Param varkw(std::string n) { return Param{std::move(n), "VAR_KEYWORD", {}, {}}; }

py::object signature(std::initializer_list<Param> params, py::object return_annotation = {});
py::object signature(const std::vector<Param> &params, py::object return_annotation = {});

// functools.partial(fn) carrying __name__/__signature__/__doc__ (not a descriptor).
py::object with_attrs(py::object fn, const char *name, py::object sig = {}, const char *doc = nullptr);

// A real Python function forwarding *args/**kwargs to `impl`; use where a
// caller needs a true function object (__defaults__, FastAPI, pickling by name).
py::object as_function(py::object impl, const char *name, py::object sig = {}, const char *doc = nullptr,
                       py::object module_name = {});

// Method with a real signature (inspect-able), e.g. for gymnasium's reset.
py::object method_with_sig(py::object cpp_fn, const char *name, py::object sig, const char *doc = nullptr);

// Abstract method for an abc.ABC namespace; calling it raises NotImplementedError.
py::object abstract_method(const char *name, const char *doc = nullptr);

py::object classmethod(py::object fn);
py::object staticmethod(py::object fn);
py::object property(py::object getter, py::object setter = {});

// Create a class exactly as a `class` statement does (metaclass, __mro_entries__,
// __init_subclass__), with __module__/__qualname__ set so pickle finds it, and
// store it on the module.
py::object new_class(py::module_ m, const char *name, py::tuple bases, py::dict ns,
                     py::dict class_kwargs = py::dict());

// super(cls, self).name: cls is the defining class, never type(self).
py::object super_attr(py::handle cls, py::handle self, const char *name);

}  // namespace korvane
