// enum.Enum classes and dataclasses created from C++.
#pragma once

#include "korvane/pyclass.hpp"

#include <vector>

namespace korvane {

// enum.Enum (or a mixin such as str / int via `mixin`) with members (name, value).
py::object make_enum(py::module_ m, const char *name, py::list members, py::object mixin = {},
                     const char *base = "Enum");

// Field spec for make_dataclass: (name, type) or (name, type, dataclasses.field(...)).
py::tuple dc_field(const char *name, py::object type);
py::tuple dc_field(const char *name, py::object type, py::object default_value);
py::tuple dc_field_factory(const char *name, py::object type, py::object factory);

// dataclasses.make_dataclass with the module's name set (pickle-safe).
py::object make_dataclass(py::module_ m, const char *name, py::list fields, py::dict ns = py::dict(),
                          py::dict kwargs = py::dict());

// dataclasses.asdict / replace shortcuts.
py::dict asdict(py::handle obj);

}  // namespace korvane
