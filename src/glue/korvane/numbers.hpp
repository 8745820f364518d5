// Numbers from Python values with the errors Python gives: a value of the
// wrong kind is a TypeError, an int outside the C type's range an
// OverflowError (never pybind11's "RuntimeError: Unable to cast").
#pragma once

#include "korvane/pyclass.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace korvane {

namespace detail_numbers {
// operator.index(v) as a C long long / unsigned long long (TypeError for a
// float or a str, OverflowError outside the range).
long long index_ll(py::handle v);
unsigned long long index_ull(py::handle v);
[[noreturn]] void overflow(const char *c_type);
}  // namespace detail_numbers

// An integer argument (int, bool, numpy integer or anything with __index__;
// never a float) as T.
template <typename T>
T to_int(py::handle v, const char *c_type = "C integer") {
    static_assert(std::is_integral_v<T>);
    if constexpr (std::is_signed_v<T>) {
        long long x = detail_numbers::index_ll(v);
        if (x < static_cast<long long>(std::numeric_limits<T>::min()) ||
            x > static_cast<long long>(std::numeric_limits<T>::max()))
            detail_numbers::overflow(c_type);
        return static_cast<T>(x);
    } else {
        unsigned long long x = detail_numbers::index_ull(v);
        if (x > static_cast<unsigned long long>(std::numeric_limits<T>::max())) detail_numbers::overflow(c_type);
        return static_cast<T>(x);
    }
}

// A real number (float, int, numpy scalar, anything with __float__ or
// __index__) as a double: TypeError for other kinds, OverflowError for an int
// beyond the float range, as float(v) behaves.
double to_double(py::handle v);

// The Python exception type and text a pybind11 cast error stands for.
PyObject *cast_error_as_python(const py::cast_error &e, std::string &text);

// Module-local translation of pybind11's cast errors into TypeError (an int
// out of range: OverflowError). Registered for every extension module when it
// is loaded (see src/glue/init), so no module shows "Unable to cast".
void translate_cast_errors();

}  // namespace korvane
