// sum(iterable) with the semantics of CPython 3.12+ (start 0; exact floats are
// added with Neumaier compensation), so exact float results match on 3.11 too.
#pragma once

#include "korvane/pyclass.hpp"

namespace korvane {

py::object builtin_sum(py::handle iterable);

}  // namespace korvane
