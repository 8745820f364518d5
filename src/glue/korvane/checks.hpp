// Exact-type argument checks: a subclass, bool-for-int or an unexpected None
// is a TypeError raised before the operation's body runs.
#pragma once

#include "korvane/pyclass.hpp"

namespace korvane {

enum class Kind { Str, List, Dict, Int, Float, Bool, Tuple };

// "Argument '<arg>' has incorrect type (expected <kind>, got <type>)"
[[noreturn]] void raise_arg_type(const char *arg, const char *expected, py::handle got);

bool is_exact(py::handle obj, Kind kind);

// Checks `obj`; None passes only when allow_none.
void require(py::handle obj, Kind kind, const char *arg, bool allow_none = false);

const char *kind_name(Kind kind);

// A real number (int, float, numpy scalar; not bool unless allowed) as double, else TypeError;
// an int beyond the float range raises float()'s OverflowError.
double require_number(py::handle obj, const char *arg);

}  // namespace korvane
