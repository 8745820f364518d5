// Parameter lists for functions written with pybind11, so that
// inspect.signature, help() and stub checkers read them as they read
// functions written in Python.
//
// A pybind11 function has no signature that inspect can read, and help()
// names its internal record type.  signed_function puts it behind a thin
// callable that carries __signature__ (built from its py::arg annotations:
// names, defaults, positional-only and keyword-only marks, *args, **kwargs),
// __name__, __qualname__, __module__ and __doc__, binds like a method and
// forwards each call unchanged (vectorcall, no Python frame): the calls cost
// and raise what they did.
#pragma once

#include "korvane/pyclass.hpp"

#include <string>

namespace korvane {

// `fn` behind a signed callable.  `first` names an unannotated first
// parameter ("self", "cls", or nullptr for none); other unannotated ones
// become arg<i>.  Anything that is not a pybind11 function (or is an overload
// chain) comes back unchanged.
py::object signed_function(py::handle fn, const std::string &name, py::object module_name,
                           const std::string &qualname, const char *first = nullptr);

// Puts the pybind11 functions of a class namespace (methods, class and static
// methods, and the functions that decorators such as torch.no_grad wrap)
// behind signed callables.  new_class and make_dataclass run it on every
// namespace they are given.
void sign_functions(py::dict ns, py::object module_name, const std::string &class_qualname);

// The same for the pybind11 functions among a module's attributes; a module
// body that defines functions with m.def calls it last.
void sign_functions(py::module_ m);

}  // namespace korvane
