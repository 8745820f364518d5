// The trades of a run as maps, built with few allocations per trade.
#include "engine.hpp"

namespace bt = korvane::core::backtest;

namespace engine {

namespace {

// Index labels of the given bar positions, looked up in one vectorised take.
py::list labels(const Bars &b, const std::vector<long long> &pos) {
    py::array_t<long long> a(static_cast<py::ssize_t>(pos.size()), pos.data());
    if (b.index.is_none()) return a.attr("tolist")();
    return b.index.attr("take")(a).attr("tolist")();
}

void put(PyObject *d, py::handle key, PyObject *value) {
    if (value == nullptr || PyDict_SetItem(d, key.ptr(), value) < 0) {
        Py_XDECREF(value);
        throw py::error_already_set();
    }
    Py_DECREF(value);
}

}  // namespace

py::list trade_maps(const Bars &b, const std::vector<bt::Trade> &trades) {
    static const char *names[] = {"entry_index", "exit_index", "entry_time", "exit_time", "side", "quantity",
                                  "entry_price", "exit_price", "commission", "pnl", "return_pct", "exit_reason"};
    static py::handle keys[12];
    static py::handle words[4];
    static py::handle shape;  // a 12-key map copied per trade: no growth while filling
    if (!keys[0]) {
        py::dict tmpl;
        for (int i = 0; i < 12; ++i) {
            keys[i] = korvane::leak(py::str(names[i]));
            tmpl[keys[i]] = py::none();
        }
        shape = korvane::leak(tmpl);
        const char *w[] = {"long", "short", "signal", "end_of_data"};
        for (int i = 0; i < 4; ++i) words[i] = korvane::leak(py::str(w[i]));
    }
    std::vector<long long> entries, exits;
    for (const bt::Trade &t : trades) {
        entries.push_back(static_cast<long long>(t.entry_index));
        exits.push_back(static_cast<long long>(t.exit_index));
    }
    py::list entry_times = labels(b, entries), exit_times = labels(b, exits);
    py::list out(trades.size());
    for (size_t i = 0; i < trades.size(); ++i) {
        const bt::Trade &t = trades[i];
        py::object d = py::reinterpret_steal<py::object>(PyDict_Copy(shape.ptr()));
        if (!d) throw py::error_already_set();
        PyObject *p = d.ptr();
        put(p, keys[0], PyLong_FromSize_t(t.entry_index));
        put(p, keys[1], PyLong_FromSize_t(t.exit_index));
        put(p, keys[2], py::object(entry_times[i]).release().ptr());
        put(p, keys[3], py::object(exit_times[i]).release().ptr());
        put(p, keys[4], words[t.side > 0 ? 0 : 1].inc_ref().ptr());
        put(p, keys[5], PyFloat_FromDouble(t.quantity));
        put(p, keys[6], PyFloat_FromDouble(t.entry_price));
        put(p, keys[7], PyFloat_FromDouble(t.exit_price));
        put(p, keys[8], PyFloat_FromDouble(t.commission));
        put(p, keys[9], PyFloat_FromDouble(t.pnl));
        put(p, keys[10], PyFloat_FromDouble(t.entry_notional > 0.0 ? t.pnl / t.entry_notional : 0.0));
        put(p, keys[11], words[t.closed_at_end ? 3 : 2].inc_ref().ptr());
        out[i] = d;
    }
    return out;
}


}  // namespace engine
