// The trades of a run as maps: one copy of a 12-key template per trade, keys
// interned once, values set in place (no dict growth, no key hashing).
#include "engine.hpp"

namespace bt = korvane::core::backtest;

namespace engine {

namespace {

// Index labels of the entry and exit bars. Positions and plain ranges are
// computed here (the label of a position is the position's own int object);
// any other index is looked up in one vectorised take.
class Labels {
public:
    Labels(const Bars &b, const std::vector<bt::Trade> &trades) : m_(trades.size()) {
        if (b.index.is_none() || m_ == 0) return;
        py::handle range_index = KORVANE_ONCE(korvane::imp("pandas").attr("RangeIndex"));
        if (Py_TYPE(b.index.ptr()) == reinterpret_cast<PyTypeObject *>(range_index.ptr())) {
            try {
                start_ = b.index.attr("start").cast<long long>();
                step_ = b.index.attr("step").cast<long long>();
                const long long span = static_cast<long long>(b.close.size());
                long long far = 0;
                if (!__builtin_mul_overflow(step_, span, &far) && !__builtin_add_overflow(start_, far, &far)) {
                    mode_ = start_ == 0 && step_ == 1 ? Mode::Positions : Mode::Range;
                    return;
                }
            } catch (py::cast_error &) {
            }
        }
        mode_ = Mode::Taken;
        py::array_t<long long> pos(static_cast<py::ssize_t>(2 * m_));
        long long *p = pos.mutable_data();
        for (size_t i = 0; i < m_; ++i) {
            p[i] = static_cast<long long>(trades[i].entry_index);
            p[m_ + i] = static_cast<long long>(trades[i].exit_index);
        }
        taken_ = b.index.attr("take")(pos).attr("tolist")();
        if (!PyList_Check(taken_.ptr()) || static_cast<size_t>(PyList_GET_SIZE(taken_.ptr())) != 2 * m_)
            throw py::value_error("index labels do not match the bars");
    }

    // New reference to the label of bar `t`, the `i`-th entry (exit: i + trades).
    PyObject *get(PyObject *position, size_t t, size_t i, bool exit) const {
        switch (mode_) {
            case Mode::Positions:
                Py_INCREF(position);
                return position;
            case Mode::Range:
                return PyLong_FromLongLong(start_ + step_ * static_cast<long long>(t));
            case Mode::Taken:
                break;
        }
        PyObject *v = PyList_GET_ITEM(taken_.ptr(), exit ? m_ + i : i);
        Py_INCREF(v);
        return v;
    }

private:
    enum class Mode { Positions, Range, Taken };
    size_t m_;
    Mode mode_ = Mode::Positions;
    long long start_ = 0, step_ = 1;
    py::object taken_;
};

// Sets d[key] = value, taking over the reference to value.
inline void put(PyObject *d, py::handle key, PyObject *value) {
    if (value == nullptr) throw py::error_already_set();
    const int rc = PyDict_SetItem(d, key.ptr(), value);
    Py_DECREF(value);
    if (rc < 0) throw py::error_already_set();
}

// Maps of numbers and strings are never tracked by the collector: passes set off
// by their allocations would scan other objects for nothing (one pass follows,
// at the next allocation). Only dict and number creation runs while paused.
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable()) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause &) = delete;
    CollectorPause &operator=(const CollectorPause &) = delete;

private:
    int was_enabled_;
};

// The keys of a trade map, and 12-key maps copied per trade, one per side and exit
// reason (set already): no growth while filling.
struct TradeShapes {
    py::handle keys[12];
    py::handle shapes[4];
};

TradeShapes make_shapes() {
    static const char *const names[] = {"entry_index", "exit_index", "entry_time", "exit_time", "side", "quantity",
                                        "entry_price", "exit_price", "commission", "pnl", "return_pct", "exit_reason"};
    TradeShapes t;
    for (int i = 0; i < 12; ++i) t.keys[i] = korvane::intern_kept(names[i]);
    const char *sides[] = {"long", "short"}, *reasons[] = {"signal", "end_of_data"};
    for (int k = 0; k < 4; ++k) {
        py::dict tmpl;
        for (int i = 0; i < 12; ++i) tmpl[t.keys[i]] = py::none();
        tmpl[t.keys[4]] = py::str(sides[k / 2]);
        tmpl[t.keys[11]] = py::str(reasons[k % 2]);
        t.shapes[k] = korvane::leak(tmpl);
    }
    return t;
}

}  // namespace

py::list trade_maps(const Bars &b, const std::vector<bt::Trade> &trades) {
    const TradeShapes &ts = KORVANE_ONCE_AS(TradeShapes, make_shapes());
    const py::handle *keys = ts.keys, *shapes = ts.shapes;
    const Labels labels(b, trades);
    const size_t m = trades.size();
    py::list out = py::reinterpret_steal<py::list>(PyList_New(static_cast<py::ssize_t>(m)));
    if (!out) throw py::error_already_set();
    const CollectorPause pause;
    for (size_t i = 0; i < m; ++i) {
        const bt::Trade &t = trades[i];
        PyObject *p = PyDict_Copy(shapes[(t.side > 0 ? 0 : 2) + (t.closed_at_end ? 1 : 0)].ptr());
        if (p == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(i), p);  // owned by the list from here
        // the dict holds the positions, so they stay valid as labels
        PyObject *entry = PyLong_FromSize_t(t.entry_index);
        put(p, keys[0], entry);
        PyObject *exit = PyLong_FromSize_t(t.exit_index);
        put(p, keys[1], exit);
        put(p, keys[2], labels.get(entry, t.entry_index, i, false));
        put(p, keys[3], labels.get(exit, t.exit_index, i, true));
        put(p, keys[5], PyFloat_FromDouble(t.quantity));
        put(p, keys[6], PyFloat_FromDouble(t.entry_price));
        put(p, keys[7], PyFloat_FromDouble(t.exit_price));
        put(p, keys[8], PyFloat_FromDouble(t.commission));
        put(p, keys[9], PyFloat_FromDouble(t.pnl));
        put(p, keys[10], PyFloat_FromDouble(t.entry_notional > 0.0 ? t.pnl / t.entry_notional : 0.0));
    }
    return out;
}

}  // namespace engine
