// ModelModel: the catalogue of machine-learning models (table models).
#pragma once

#include "korvane/glue.hpp"
#include "korvane/pydef.hpp"
#include "korvane/records.hpp"
#include "korvane/relimport.hpp"

namespace catalog {

extern py::handle g_cls, g_mod;

using Def = py::object (*)(const char *, const char *, const char *, py::object, const char *);
void init_finders(py::dict ns);
void init_fields(py::dict ns);
py::object def(const char *fn, const char *params, const char *call, py::object impl, const char *doc);

}  // namespace catalog
