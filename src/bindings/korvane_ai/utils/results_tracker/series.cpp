// Two return series read for the native kernels.  Lists and tuples are read
// item by item in one loop over both (an exact float straight from its object);
// a float64 buffer (numpy array, a Series' values) is used in place; anything
// else is first made a list of its items.
#include "tracker.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tracker {

namespace {

// Read buffers kept between calls: a fresh block per call costs more in page
// faults and zeroing than reading the floats does.  One caller at a time; a
// call made meanwhile (from Python code run by a conversion) gets its own.
struct Scratch {
    std::unique_ptr<double[]> a, b;
    size_t cap = 0;
    bool busy = false;
};
constexpr size_t kKeepRows = size_t(1) << 21;  // kept between calls up to 16 MB per series

Scratch &scratch() {
    static Scratch *s = new Scratch();  // never destroyed: no work at interpreter exit
    return *s;
}

bool is_float64(const Py_buffer &v) {
    if (v.ndim != 1 || v.itemsize != 8 || v.format == nullptr) return false;
    const char *f = v.format;
    if (*f == '@' || *f == '=' || *f == '<') ++f;  // the host is little-endian
    return std::strcmp(f, "d") == 0;
}

}  // namespace

SeriesPair::Source::~Source() {
    if (viewing) PyBuffer_Release(&view);
}

// May run Python code (to_numpy, iteration): done for both series before any raw pointer is taken.
void SeriesPair::resolve(Source &src, py::handle obj) {
    if (PyList_Check(obj.ptr()) || PyTuple_CheckExact(obj.ptr())) {
        src.keep = py::reinterpret_borrow<py::object>(obj);
        return;
    }
    py::object cand = py::reinterpret_borrow<py::object>(obj);
    if (!PyObject_CheckBuffer(cand.ptr()) && py::hasattr(cand, "to_numpy")) cand = cand.attr("to_numpy")();
    if (PyObject_CheckBuffer(cand.ptr())) {
        if (PyObject_GetBuffer(cand.ptr(), &src.view, PyBUF_RECORDS_RO) == 0) {
            src.viewing = true;
            if (is_float64(src.view)) {
                src.keep = cand;
                return;
            }
            PyBuffer_Release(&src.view);
            src.viewing = false;
        } else {
            PyErr_Clear();
        }
    }
    src.keep = py::list(py::reinterpret_borrow<py::object>(obj));  // other kinds: their items
}

// The raw items of a list or tuple source (no Python code runs from here until a conversion).
void SeriesPair::bind(Source &src) {
    if (src.viewing) {
        src.n = src.view.shape[0];
        src.items = nullptr;
    } else {
        src.items = PySequence_Fast_ITEMS(src.keep.ptr());
        src.n = PySequence_Fast_GET_SIZE(src.keep.ptr());
    }
}

// A private copy of a list source: Python code run by a conversion cannot change it.
void SeriesPair::snapshot(Source &src) {
    if (src.items == nullptr) return;
    PyObject *copy = PySequence_List(src.keep.ptr());
    if (copy == nullptr) throw py::error_already_set();
    src.keep = py::reinterpret_steal<py::object>(copy);
    bind(src);
}

SeriesPair::SeriesPair(py::handle first, const char *first_name, py::handle second, const char *second_name) {
    a_.what = first_name;
    b_.what = second_name;
    resolve(a_, first);
    resolve(b_, second);
    bind(a_);
    bind(b_);
    // A contiguous, aligned float64 view is read in place; other sources go to a buffer.
    auto in_place = [](const Source &s) {
        return s.viewing && s.view.strides[0] == 8 && reinterpret_cast<uintptr_t>(s.view.buf) % alignof(double) == 0;
    };
    const size_t rows = static_cast<size_t>(std::max(a_.n, b_.n));
    if (!in_place(a_) || !in_place(b_)) {
        Scratch &sc = scratch();
        if (!sc.busy) {
            sc.busy = true;
            lease_.held = true;
            if (sc.cap < rows) {
                sc.a.reset();
                sc.b.reset();
                sc.a.reset(new double[rows]);
                sc.b.reset(new double[rows]);
                sc.cap = rows;
            }
            da_ = sc.a.get();
            db_ = sc.b.get();
        } else {
            own_a_.reset(new double[rows]);
            own_b_.reset(new double[rows]);
            da_ = own_a_.get();
            db_ = own_b_.get();
        }
    }
    a_.data = in_place(a_) ? static_cast<const double *>(a_.view.buf) : da_;
    b_.data = in_place(b_) ? static_cast<const double *>(b_.view.buf) : db_;
    for (auto [src, out] : {std::pair{&a_, da_}, std::pair{&b_, db_}}) {
        if (!src->viewing || in_place(*src)) continue;
        const char *p = static_cast<const char *>(src->view.buf);
        for (Py_ssize_t i = 0; i < src->n; ++i) std::memcpy(out + i, p + i * src->view.strides[0], 8);
    }
}

void SeriesPair::read(const BlockFn &block, size_t step) {
    const size_t rows = static_cast<size_t>(std::max(a_.n, b_.n));
    const bool hook = block && step > 0 && a_.n == b_.n;
    if (!hook) step = std::max<size_t>(rows, 1);
    for (size_t start = 0; start < rows; start += step) {
        const size_t end = std::min(rows, start + step);
        fill(start, end);
        if (hook) block(a_.data + start, b_.data + start, end - start);
    }
}

// Rows [start, end) of the item sources.  Both lists in one loop while every item
// is an exact float; on the first that is not, both sources become private copies,
// since its conversion may run Python code.
void SeriesPair::fill(size_t start, size_t end) {
    const bool la = a_.items != nullptr, lb = b_.items != nullptr;
    if (la && lb && !copied_) {
        const size_t lim = std::min({end, static_cast<size_t>(a_.n), static_cast<size_t>(b_.n)});
        PyObject *const *xa = a_.items, *const *xb = b_.items;
        size_t i = start;
        for (; i < lim; ++i) {
            if (i + 32 < lim) {
                __builtin_prefetch(xa[i + 32]);
                __builtin_prefetch(xb[i + 32]);
            }
            PyObject *va = xa[i], *vb = xb[i];
            if (!PyFloat_CheckExact(va) || !PyFloat_CheckExact(vb)) break;
            da_[i] = PyFloat_AS_DOUBLE(va);
            db_[i] = PyFloat_AS_DOUBLE(vb);
        }
        start = i;
    }
    Source *srcs[2] = {&a_, &b_};
    double *outs[2] = {da_, db_};
    for (size_t i = start; i < end; ++i) {
        for (int k = 0; k < 2; ++k) {
            Source &s = *srcs[k];
            if (s.items == nullptr || i >= static_cast<size_t>(s.n)) continue;
            PyObject *v = s.items[i];
            if (PyFloat_CheckExact(v)) {
                outs[k][i] = PyFloat_AS_DOUBLE(v);
                continue;
            }
            if (!copied_) {
                snapshot(a_);
                snapshot(b_);
                copied_ = true;
            }
            outs[k][i] = number_of(py::reinterpret_borrow<py::object>(s.items[i]), s.what);
        }
    }
}

SeriesPair::Lease::~Lease() {
    if (!held) return;
    Scratch &sc = scratch();
    if (sc.cap > kKeepRows) {
        sc.a.reset();
        sc.b.reset();
        sc.cap = 0;
    }
    sc.busy = false;
}

}  // namespace tracker
