// Column views of the bar frame, the simulated clock and the core object.
#include "arena_binding.hpp"

namespace kta {

py::handle g_env_cls, g_position_cls, g_order_cls, g_logger;

Core &core_of(py::handle self) {
    PyObject *d = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (d == nullptr) throw py::error_already_set();
    py::object dict = py::reinterpret_steal<py::object>(d);
    static PyObject *key = PyUnicode_InternFromString("_core");
    PyObject *o = PyDict_GetItemWithError(dict.ptr(), key);  // borrowed
    if (o == nullptr) throw py::attribute_error("BaseEnvironment is not initialised (no _core)");
    return py::cast<Core &>(py::handle(o));
}

namespace {

const char *kBars[5] = {"open", "high", "low", "close", "volume"};

py::object column_at(py::handle frame, int j) {
    if (py::hasattr(frame, "_ixs")) return frame.attr("_ixs")(j, py::arg("axis") = 1);
    return frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
}

// One column as contiguous float64; a column with no numeric reading fails
// here, at the first observation, as a per-row conversion would.
py::object column_values(py::handle frame, int j) {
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
    return np.attr("ascontiguousarray")(arr);
}

// The frame's structure: same columns, index and value blocks mean views
// taken earlier still read the frame's current values.
py::object layout_of(py::handle frame) {
    try {
        py::list parts;  // the objects themselves, held, so identities stay meaningful
        parts.append(frame.attr("columns"));
        parts.append(frame.attr("index"));
        for (py::handle b : frame.attr("_mgr").attr("blocks")) {
            parts.append(b);
            parts.append(b.attr("values"));
        }
        return parts;
    } catch (py::error_already_set &) {
        return py::none();
    }
}

bool same_parts(py::handle a, py::handle b) {
    py::list x(py::reinterpret_borrow<py::object>(a)), y(py::reinterpret_borrow<py::object>(b));
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
        if (x[i].ptr() != y[i].ptr()) return false;
    return true;
}

}  // namespace

void take_market(Core &c, bool at_reset) {
    arena::Market &m = c.env.m;
    py::object layout = c.market.is_none() ? py::none() : layout_of(c.market);
    bool reuse = at_reset && !c.market_stale && m.present && !layout.is_none() && c.layout && same_parts(layout, c.layout);
    c.market_stale = false;
    if (reuse) {  // columns converted by copy are taken again: in-place edits of the frame reach them
        for (size_t j = 0; j < c.col_arrs.size(); ++j)
            if (c.col_arrs[j] && !c.col_is_view[j]) {
                c.col_arrs[j] = column_values(c.market, static_cast<int>(j));
                m.cols[j] = py::cast<py::array_t<double>>(c.col_arrs[j]).data();
            }
        return;
    }
    m = arena::Market{};
    c.col_arrs.clear();
    c.col_is_view.clear();
    c.time_arr = py::object();
    c.layout = py::object();
    m.clock_id = static_cast<uint32_t>(c.clock_tz.size());
    c.clock_tz.push_back(py::none());
    c.clock_ns.push_back(false);
    if (c.market.is_none()) {
        if (m.clock_id > 0 && !c.clock_ns[m.clock_id - 1] && c.clock_tz[m.clock_id - 1].is_none()) {
            c.clock_ns.pop_back();
            c.clock_tz.pop_back();
            --m.clock_id;
        }
        return;
    }
    py::handle frame = c.market;
    m.present = true;
    m.rows = static_cast<int64_t>(py::len(frame));
    py::list cols(frame.attr("columns"));
    std::vector<int> further;
    for (int j = 0; j < static_cast<int>(cols.size()); ++j) {
        py::handle label = cols[j];
        int which = -1;
        if (PyUnicode_Check(label.ptr()))
            for (int b = 0; b < 5; ++b)
                if (label.cast<std::string>() == kBars[b]) which = b;
        if (which >= 0) {
            if (m.bar_col[which] < 0) m.bar_col[which] = j;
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
    py::object dti = korvane::imp("pandas").attr("DatetimeIndex");
    if (py::isinstance(index, dti) && m.rows > 0) {
        c.time_arr = korvane::imp("numpy").attr("ascontiguousarray")(index.attr("as_unit")("ns").attr("asi8"));
        m.time_ns = py::cast<py::array_t<int64_t>>(c.time_arr).data();
        c.clock_tz.back() = index.attr("tz");
        c.clock_ns.back() = true;
    }
    if (m.clock_id > 0 && c.clock_ns[m.clock_id - 1] == c.clock_ns.back() &&
        c.clock_tz[m.clock_id - 1].is(c.clock_tz.back())) {  // same clock as before: keep its id
        c.clock_ns.pop_back();
        c.clock_tz.pop_back();
        --m.clock_id;
    }
    if (m.rows == 0) return;
    m.cols.assign(cols.size(), nullptr);
    c.col_arrs.assign(cols.size(), py::object());
    c.col_is_view.assign(cols.size(), false);
    for (int j : needed) {
        py::object arr = column_values(frame, j);
        c.col_is_view[j] = !arr.attr("flags").attr("writeable").cast<bool>();
        m.cols[j] = py::cast<py::array_t<double>>(arr).data();
        c.col_arrs[j] = arr;
    }
    c.layout = layout;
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
