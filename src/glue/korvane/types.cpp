/*
 * Creates enum classes through enum's functional API and dataclasses through
 * dataclasses.make_dataclass. Each new class is stored on the given module under its own name.
 */
#include "korvane/types.hpp"

#include "korvane/pysig.hpp"

namespace korvane {

py::object make_enum(py::module_ m, const char *name, py::list members, py::object mixin, const char *base) {
    py::object modname = m.attr("__name__");
    py::object cls;
    py::object Base = imp("enum").attr(base);
    // A null mixin handle leaves out type=, so members are plain members of base; with str as
    // mixin each member is also a str.
    if (mixin) {
        cls = Base(name, members, py::arg("module") = modname, py::arg("qualname") = name, py::arg("type") = mixin);
    } else {
        cls = Base(name, members, py::arg("module") = modname, py::arg("qualname") = name);
    }
    m.attr(name) = cls;
    return cls;
}

py::tuple dc_field(const char *name, py::object type) { return py::make_tuple(name, type); }

py::tuple dc_field(const char *name, py::object type, py::object default_value) {
    return py::make_tuple(name, type, imp("dataclasses").attr("field")(py::arg("default") = default_value));
}

py::tuple dc_field_factory(const char *name, py::object type, py::object factory) {
    return py::make_tuple(name, type, imp("dataclasses").attr("field")(py::arg("default_factory") = factory));
}

py::object make_dataclass(py::module_ m, const char *name, py::list fields, py::dict ns, py::dict kwargs) {
    ns["__module__"] = m.attr("__name__");  // 3.11's make_dataclass has no module=
    sign_functions(ns, m.attr("__name__"), name);
    kwargs["namespace"] = ns;
    py::object cls = imp("dataclasses").attr("make_dataclass")(name, fields, **kwargs);
    // __qualname__ becomes the bare name, matching the module attribute written next.
    cls.attr("__qualname__") = name;
    m.attr(name) = cls;
    return cls;
}

py::dict asdict(py::handle obj) { return imp("dataclasses").attr("asdict")(obj); }

}  // namespace korvane
