// Column views of the bar frame and the simulated clock.
#include <algorithm>

#include "arena_binding.hpp"
#include "korvane/frame.hpp"

namespace kta {

namespace {

struct LayoutNames {
    PyObject *mgr = korvane::intern_kept("_mgr").ptr();
    PyObject *blocks = korvane::intern_kept("blocks").ptr();
    PyObject *axes = korvane::intern_kept("axes").ptr();
};
const LayoutNames &names() { return KORVANE_ONCE_AS(LayoutNames, LayoutNames{}); }

py::object column_at(py::handle frame, int j) {
    if (py::hasattr(frame, "_ixs")) return frame.attr("_ixs")(j, py::arg("axis") = 1);
    return frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
}

// One column as contiguous float64; a column with no numeric reading fails
// here, at the first observation, as a per-row conversion would.
py::array_t<double> column_values(py::handle frame, int j) {
    py::object np = korvane::imp("numpy");
    py::object col = column_at(frame, j);
    std::string kind = py::str(py::getattr(col.attr("dtype"), "kind", py::str("O")));
    if (kind == "M" || kind == "m")
        throw py::type_error("float() argument must be a string or a real number, not '" +
                             std::string(py::str(col.attr("dtype"))) + "' (column " +
                             std::string(py::repr(frame.attr("columns")[py::int_(j)])) + ")");
    py::object arr;
    try {
        arr = col.attr("to_numpy")(py::arg("dtype") = np.attr("float64"), py::arg("na_value") = np.attr("nan"));
    } catch (py::error_already_set &) {
        arr = np.attr("asarray")(col.attr("to_numpy")(py::arg("dtype") = py::str("object"))).attr("astype")(np.attr("float64"));
    }
    auto out = py::array_t<double>::ensure(np.attr("ascontiguousarray")(arr));
    if (!out || out.ndim() != 1) throw py::type_error("column " + std::to_string(j) + " of market_data is not one-dimensional");
    return out;
}

PyObject *attr_or_null(PyObject *o, PyObject *name) {
    PyObject *v = PyObject_GetAttr(o, name);
    if (v == nullptr) PyErr_Clear();
    return v;
}

// frame._mgr (new reference, or null): read from the instance dict, where pandas keeps it, while the
// frame's class has no attribute of that name (asked once per class version); else by attribute.
PyObject *mgr_of(PyObject *frame) {
    static PyTypeObject *plain_type = nullptr;
    static unsigned plain_tag = 0;
    PyTypeObject *t = Py_TYPE(frame);
    if (t != plain_type || t->tp_version_tag == 0 || t->tp_version_tag != plain_tag) {
        if (_PyType_Lookup(t, names().mgr) != nullptr) return attr_or_null(frame, names().mgr);
        plain_type = t;
        plain_tag = t->tp_version_tag;
    }
    PyObject **dp = _PyObject_GetDictPtr(frame);
    if (dp != nullptr && *dp != nullptr) {
        PyObject *v = PyDict_GetItemWithError(*dp, names().mgr);
        if (v != nullptr) {
            Py_INCREF(v);
            return v;
        }
        PyErr_Clear();
    }
    return attr_or_null(frame, names().mgr);
}

// The layout of a pandas frame; mgr stays null for anything else.
FrameSig layout_of(const py::object &frame) {
    FrameSig s;
    s.frame = frame;
    if (frame.is_none()) return s;
    py::object mgr = py::reinterpret_steal<py::object>(mgr_of(frame.ptr()));
    if (!mgr) return s;
    py::object blocks = py::reinterpret_steal<py::object>(attr_or_null(mgr.ptr(), names().blocks));
    py::object axes = py::reinterpret_steal<py::object>(attr_or_null(mgr.ptr(), names().axes));
    if (!blocks || !axes || !PyList_Check(axes.ptr()) || PyList_GET_SIZE(axes.ptr()) != 2) return s;
    s.ax0 = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(axes.ptr(), 0));
    s.ax1 = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(axes.ptr(), 1));
    s.blocks = std::move(blocks);
    s.mgr = std::move(mgr);
    return s;
}

bool same(const FrameSig &a, const FrameSig &b) {
    return a.mgr && b.mgr && a.frame.is(b.frame) && a.mgr.is(b.mgr) && a.blocks.is(b.blocks) && a.ax0.is(b.ax0) &&
           a.ax1.is(b.ax1);
}

// Index of the clock (time unit and zone) of the frame: the last one again when it is the same.
uint32_t clock_for(Core &c, bool ns, const py::object &tz) {
    if (c.clock_ns.empty() || c.clock_ns.back() != ns || !c.clock_tz.back().is(tz)) {
        c.clock_ns.push_back(ns);
        c.clock_tz.push_back(tz);
    }
    return static_cast<uint32_t>(c.clock_ns.size() - 1);
}

const char *kBars[5] = {"open", "high", "low", "close", "volume"};

}  // namespace

void check_bar_labels(py::handle frame) {
    if (frame.is_none() || !py::hasattr(frame, "columns")) return;
    py::object columns = frame.attr("columns");
    for (const char *bar : kBars) {
        py::str label(bar);
        int has = PySequence_Contains(columns.ptr(), label.ptr());
        if (has < 0) throw py::error_already_set();
        if (has) korvane::column_position(frame, label);  // a repeated label is refused there
    }
}

bool same_layout(const Core &c) {
    if (c.market.is_none()) return c.sig.frame && c.sig.frame.is_none();
    if (!c.sig.mgr || !c.sig.frame.is(c.market)) return false;
    PyObject *mgr = mgr_of(c.market.ptr());
    if (mgr == nullptr) return false;
    bool ok = mgr == c.sig.mgr.ptr();
    if (ok) {
        PyObject *blocks = attr_or_null(mgr, names().blocks);
        PyObject *axes = attr_or_null(mgr, names().axes);
        ok = blocks == c.sig.blocks.ptr() && axes != nullptr && PyList_Check(axes) && PyList_GET_SIZE(axes) == 2 &&
             PyList_GET_ITEM(axes, 0) == c.sig.ax0.ptr() && PyList_GET_ITEM(axes, 1) == c.sig.ax1.ptr();
        Py_XDECREF(blocks);
        Py_XDECREF(axes);
    }
    Py_DECREF(mgr);
    return ok;
}

// Takes the column views of `market` (at a reset, views of an unchanged layout
// are kept and copied columns converted again).  Everything is built aside and
// put in place at the end, so a failure, or Python code that runs meanwhile,
// leaves the views in use whole.
void take_market(Core &c, bool at_reset) {
    if (at_reset && !c.market_stale && !c.has_copies && same_layout(c)) return;  // the views still read the frame
    py::object frame = c.market;  // held: reassigning market_data meanwhile cannot free it
    FrameSig sig = layout_of(frame);
    bool reuse = at_reset && !c.market_stale && c.env.m.present && same(sig, c.sig);
    arena::Market m;
    std::vector<py::object> arrs;
    std::vector<bool> is_view;
    py::object time_arr;
    if (reuse) {  // columns converted by copy are taken again: in-place edits of the frame reach them
        m = c.env.m;
        arrs = c.col_arrs;
        is_view = c.col_is_view;
        time_arr = c.time_arr;
        for (size_t j = 0; j < arrs.size() && j < is_view.size() && j < m.cols.size(); ++j)
            if (arrs[j] && !is_view[j]) {
                auto a = column_values(frame, static_cast<int>(j));
                m.cols[j] = a.data();
                m.avail = std::min<int64_t>(m.avail, a.shape(0));
                arrs[j] = std::move(a);
            }
    } else if (!frame.is_none()) {
        m.present = true;
        m.rows = static_cast<int64_t>(py::len(frame));
        py::list cols(frame.attr("columns"));
        std::vector<int> further;
        for (int j = 0; j < static_cast<int>(cols.size()); ++j) {
            PyObject *label = PyList_GET_ITEM(cols.ptr(), j);
            int which = -1;
            if (PyUnicode_Check(label))
                for (int b = 0; b < 5; ++b)
                    if (PyUnicode_CompareWithASCIIString(label, kBars[b]) == 0) which = b;
            if (which >= 0) {
                // A label repeated since the frame was assigned: refused, not a silent pick.
                if (m.bar_col[which] >= 0) korvane::column_position(frame, py::str(kBars[which]));
                m.bar_col[which] = j;
            } else {
                further.push_back(j);
            }
        }
        int64_t room = std::max<int64_t>(0, c.env.s.state_dim - 5);
        if (static_cast<int64_t>(further.size()) > room) further.resize(static_cast<size_t>(room));
        m.further = further;
        std::vector<int> needed = further;
        for (int b = 0; b < 5; ++b)
            if (m.bar_col[b] >= 0) needed.push_back(m.bar_col[b]);
        py::object index = frame.attr("index");
        if (py::isinstance(index, korvane::imp("pandas").attr("DatetimeIndex")) && m.rows > 0) {
            auto t = py::array_t<int64_t>::ensure(
                korvane::imp("numpy").attr("ascontiguousarray")(index.attr("as_unit")("ns").attr("asi8")));
            if (!t || t.ndim() != 1) throw py::type_error("the time index of market_data is not one-dimensional");
            m.time_ns = t.data();
            m.time_len = t.shape(0);
            time_arr = std::move(t);
        }
        m.avail = m.rows;
        if (m.rows > 0) {
            m.cols.assign(cols.size(), nullptr);
            arrs.assign(cols.size(), py::object());
            is_view.assign(cols.size(), false);
            for (int j : needed) {
                auto a = column_values(frame, j);
                is_view[j] = !a.writeable();
                m.cols[j] = a.data();
                m.avail = std::min<int64_t>(m.avail, a.shape(0));
                arrs[j] = std::move(a);
            }
        }
        m.clock_id = clock_for(c, time_arr.ptr() != nullptr, time_arr ? py::object(index.attr("tz")) : py::object(py::none()));
    } else {
        m.clock_id = clock_for(c, false, py::none());
    }
    // put in place; what was replaced is released after the core is whole again
    c.has_copies = false;
    for (size_t j = 0; j < arrs.size() && j < is_view.size(); ++j) c.has_copies |= arrs[j] && !is_view[j];
    std::swap(c.env.m, m);
    std::swap(c.col_arrs, arrs);
    std::swap(c.col_is_view, is_view);
    std::swap(c.time_arr, time_arr);
    std::swap(c.sig, sig);
    c.market_stale = !c.market.is(frame);
}

py::object clock_obj(const Core &c, int64_t ticks, uint32_t clock_id) {
    if (clock_id >= c.clock_ns.size() || !c.clock_ns[clock_id]) return py::int_(ticks);
    return korvane::imp("pandas").attr("Timestamp")(py::int_(ticks), py::arg("tz") = c.clock_tz[clock_id]);
}

py::object span_obj(const Core &c, int64_t ticks, uint32_t clock_id) {
    if (clock_id >= c.clock_ns.size() || !c.clock_ns[clock_id]) return py::int_(ticks);
    return korvane::imp("pandas").attr("Timedelta")(py::int_(ticks));
}

}  // namespace kta
