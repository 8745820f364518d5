// Position and Order: real dataclasses of the trading environment.
#include "arena_binding.hpp"

namespace kta {

namespace {


// Returns the change as a fraction: (current - entry) / entry for a long position, reversed
// otherwise, and 0.0 when entry is 0 rather than dividing by it. Example: entry 100 and current
// 110 give 0.1 long and -0.1 short. Any side that is not the str "long" counts as short.
py::object pnl_percentage(py::object self) {
    py::object entry = self.attr("entry_price");
    py::object current = self.attr("current_price");
    if (entry.equal(py::int_(0))) return py::float_(0.0);
    py::object side = self.attr("side");
    bool is_long = PyUnicode_Check(side.ptr()) && side.cast<std::string>() == "long";
    if (is_long) return (current - entry) / entry;
    return (entry - current) / entry;
}

// Age in the environment's simulated time (set on positions the environment
// holds); a record standing alone measures it on the wall clock.
py::object duration(py::object self) {
    // A missing or None _korvane_now falls back to datetime.now().
    py::object now = py::getattr(self, "_korvane_now", py::none());
    if (now.is_none()) now = korvane::imp("datetime").attr("datetime").attr("now")();
    return now - self.attr("entry_time");
}

}  // namespace

// Builds the Position and Order dataclasses. In each, the fields without defaults come before the
// defaulted ones, as dataclasses require.
void init_records(py::module_ &m) {
    using korvane::dc_field;
    py::object opt_float = korvane::imp("typing").attr("Optional")[korvane::builtin("float")];
    py::object str_t = korvane::builtin("str"), float_t = korvane::builtin("float");
    py::object dt_t = korvane::imp("datetime").attr("datetime");
    py::object none = py::none();

    py::list pf;
    pf.append(dc_field("symbol", str_t));
    pf.append(dc_field("side", str_t));
    pf.append(dc_field("size", float_t));
    pf.append(dc_field("entry_price", float_t));
    pf.append(dc_field("current_price", float_t));
    pf.append(dc_field("entry_time", dt_t));
    pf.append(dc_field("pnl", float_t, py::float_(0.0)));
    pf.append(dc_field("unrealized_pnl", float_t, py::float_(0.0)));
    pf.append(dc_field("stop_loss", opt_float, none));
    pf.append(dc_field("take_profit", opt_float, none));
    pf.append(dc_field("trailing_stop", opt_float, none));
    pf.append(dc_field("max_profit", float_t, py::float_(0.0)));
    pf.append(dc_field("max_loss", float_t, py::float_(0.0)));
    py::dict pns;
    pns["__doc__"] = "Enhanced position information.";
    pns["pnl_percentage"] = korvane::property(py::cpp_function(&pnl_percentage));
    pns["is_profitable"] = korvane::property(py::cpp_function([](py::object self) -> py::object {
        py::object u = self.attr("unrealized_pnl");
        // The test is strict: an unrealized_pnl of exactly 0 is not profitable.
        return py::bool_(u > py::int_(0));
    }));
    pns["duration"] = korvane::property(py::cpp_function(&duration));
    // Both classes are kept in module-wide handles for the life of the process.
    g_position_cls = korvane::leak(korvane::make_dataclass(m, "Position", pf, pns));

    py::list of;
    for (const char *n : {"id", "symbol", "side"}) of.append(dc_field(n, str_t));
    of.append(dc_field("size", float_t));
    of.append(dc_field("price", float_t));
    of.append(dc_field("order_type", str_t));
    of.append(dc_field("status", str_t));
    of.append(dc_field("timestamp", dt_t));
    for (const char *n : {"stop_loss", "take_profit", "trailing_stop"}) of.append(dc_field(n, opt_float, none));
    py::dict ons;
    ons["__doc__"] = "Enhanced order information.";
    g_order_cls = korvane::leak(korvane::make_dataclass(m, "Order", of, ons));
}

}  // namespace kta
