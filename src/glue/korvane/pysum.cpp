/*
 * Recomputes sum(iterable) with start 0 in three phases sharing one iterator and one running
 * result: exact Python ints are added until the result stops being an exact int, exact floats and
 * machine-sized ints are then summed in C doubles with a Neumaier correction term, and anything
 * else is added with ordinary Python addition. Each phase resumes where the previous one stopped,
 * and an empty iterable gives int 0.
 */
#include "korvane/pysum.hpp"

#include <cmath>

namespace korvane {

py::object builtin_sum(py::handle iterable) {
    py::object result = py::int_(0);
    py::iterator it = py::iter(iterable);
    // Integer phase: plain Python addition until a non-int arrives.
    while (it != py::iterator::sentinel()) {
        py::object item = py::reinterpret_borrow<py::object>(*it);
        ++it;
        result = py::reinterpret_steal<py::object>(PyNumber_Add(result.ptr(), item.ptr()));
        if (!result) throw py::error_already_set();
        // The item that ended the int phase is already added; e.g. [1, 2.5, 3] leaves result 3.5
        // here and the float phase adds 3 to give 6.5.
        if (!PyLong_CheckExact(result.ptr())) break;
    }
    if (PyFloat_CheckExact(result.ptr())) {
        double f = PyFloat_AS_DOUBLE(result.ptr()), c = 0.0;
        bool done = true;
        while (it != py::iterator::sentinel()) {
            py::object item = py::reinterpret_borrow<py::object>(*it);
            ++it;
            // c collects the low-order bits that each rounded addition f + x loses, taken from
            // whichever operand is larger in magnitude.
            if (PyFloat_CheckExact(item.ptr())) {
                double x = PyFloat_AS_DOUBLE(item.ptr());
                double t = f + x;
                if (std::fabs(f) >= std::fabs(x)) c += (f - t) + x;
                else c += (x - t) + f;
                f = t;
                continue;
            }
            // PyLong_Check also admits bool and int subclasses; they are added uncompensated as
            // doubles.
            if (PyLong_Check(item.ptr())) {
                int overflow = 0;
                long v = PyLong_AsLongAndOverflow(item.ptr(), &overflow);
                if (!overflow && !(v == -1 && PyErr_Occurred())) {
                    f += static_cast<double>(v);
                    continue;
                }
                // An int beyond the range of long falls through to Python addition below.
                PyErr_Clear();
            }
            // Anything else: leave the float phase with the compensated value.
            if (c != 0.0 && std::isfinite(c)) f += c;
            // E.g. [1.0, 2j]: the float phase ends with f 1.0 and the complex result goes on in
            // the generic phase.
            result = py::reinterpret_steal<py::object>(PyNumber_Add(py::float_(f).ptr(), item.ptr()));
            if (!result) throw py::error_already_set();
            done = false;
            break;
        }
        if (done) {
            if (c != 0.0 && std::isfinite(c)) f += c;
            return py::float_(f);
        }
    }
    // Generic phase.
    while (it != py::iterator::sentinel()) {
        py::object item = py::reinterpret_borrow<py::object>(*it);
        ++it;
        result = py::reinterpret_steal<py::object>(PyNumber_Add(result.ptr(), item.ptr()));
        if (!result) throw py::error_already_set();
    }
    return result;
}

}  // namespace korvane
