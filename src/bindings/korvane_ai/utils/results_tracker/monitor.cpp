// Construction and the two recording operations.
#include "tracker.hpp"

#include "korvane/records.hpp"

namespace tracker {

namespace {

// Borrowed handle to the PerformanceMetrics class, set once at module import through
// set_metrics_class.
py::handle metrics_cls;

}  // namespace

py::handle metrics_class() { return metrics_cls; }
void set_metrics_class(py::object cls) { metrics_cls = korvane::leak(std::move(cls)); }

py::object local_now() { return korvane::records::local_now(); }

// Text of x as Python's repr gives it, with ".0" added when there is neither a point nor an
// exponent: 10000 becomes "10000.0", while 0.1 stays "0.1". The string comes from the Python
// allocator, so it is copied and then released with PyMem_Free.
std::string float_text(double x) {
    char *s = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (s == nullptr) throw py::error_already_set();
    std::string out(s);
    PyMem_Free(s);
    return out;
}

// Exact floats are read straight from the object, and None, str and bytes are refused outright.
// Anything else goes through PyFloat_AsDouble, so ints and objects with __float__ or __index__
// convert. An OverflowError, as for an int too large for a double, is re-raised. Every other
// failure becomes a TypeError such as "balance must be a real number, not str".
double number_of(py::handle value, const char *what) {
    PyObject *o = value.ptr();
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    if (o != Py_None && !PyUnicode_Check(o) && !PyBytes_Check(o)) {
        double v = PyFloat_AsDouble(o);
        if (!(v == -1.0 && PyErr_Occurred())) return v;
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
    }
    throw py::type_error(std::string(what) + " must be a real number, not " + Py_TYPE(o)->tp_name);
}

namespace {

py::object as_datetime(py::handle v) {
    py::handle date = KORVANE_ONCE(korvane::imp("datetime").attr("date"));
    if (py::isinstance(v, date)) return py::reinterpret_borrow<py::object>(v);
    if (PyUnicode_Check(v.ptr()) || py::isinstance(v, korvane::imp("numpy").attr("datetime64")))
        return korvane::imp("pandas").attr("Timestamp")(v);
    return py::reinterpret_borrow<py::object>(v);  // subtraction decides
}

}  // namespace

// Whole days from a to b, taken as the days field of b - a. For a datetime.timedelta that value is
// floored, so 36 hours gives 1 and minus one hour gives -1.
long long days_between(py::handle a, py::handle b) {
    py::object delta = as_datetime(b).attr("__sub__")(as_datetime(a));
    // __sub__ is called directly, so an unsupported pair returns NotImplemented instead of
    // raising, and the reflected subtraction is never tried. The TypeError raised here follows
    // Python's own wording.
    if (delta.is(py::reinterpret_borrow<py::object>(Py_NotImplemented)))
        throw py::type_error(std::string("unsupported operand type(s) for -: '") + Py_TYPE(b.ptr())->tp_name +
                             "' and '" + Py_TYPE(a.ptr())->tp_name + "'");
    return delta.attr("days").cast<long long>();
}

void init_monitor(py::object self, py::object initial_balance) {
    const double ib = korvane::require_number(initial_balance, "initial_balance");
    py::float_ value(ib);
    self.attr("initial_balance") = value;
    self.attr("current_balance") = value;
    self.attr("equity_curve") = py::list();
    self.attr("trades") = py::list();
    self.attr("daily_returns") = py::list();
    self.attr("metrics_history") = py::list();
    py::object logger = korvane::std_logger(kModule);
    self.attr("logger") = logger;
    korvane::log_info(logger, "PerformanceMonitor initialized with balance: " + float_text(ib));
}

// The balance is validated and the zero base checked before any state changes. Only then is
// current_balance set, the point appended, and the database writer called last with the timestamp
// actually used.
void update_balance(py::object self, py::object balance, py::object timestamp) {
    const double b = korvane::require_number(balance, "balance");
    const double ib = number_of(self.attr(KORVANE_NAME("initial_balance")), "initial_balance");
    // Checked before anything changes: a zero base cannot give the point its return.
    if (ib == 0.0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
        throw py::error_already_set();
    }
    py::object curve = self.attr(KORVANE_NAME("equity_curve"));
    py::object ts = timestamp.is_none() ? local_now() : timestamp;
    py::float_ value(b);
    PyObject *point = PyDict_New();
    if (point == nullptr) throw py::error_already_set();
    py::object holder = py::reinterpret_steal<py::object>(point);
    // The return is measured from initial_balance, not from the previous point: with 10000 initial
    // and a balance of 10500 it is 0.05.
    py::float_ ret((b - ib) / ib);
    if (PyDict_SetItem(point, KORVANE_NAME("timestamp").ptr(), ts.ptr()) < 0 ||
        PyDict_SetItem(point, KORVANE_NAME("balance").ptr(), value.ptr()) < 0 ||
        PyDict_SetItem(point, KORVANE_NAME("return").ptr(), ret.ptr()) < 0)
        throw py::error_already_set();
    self.attr(KORVANE_NAME("current_balance")) = value;
    if (PyList_CheckExact(curve.ptr())) {
        if (PyList_Append(curve.ptr(), point) < 0) throw py::error_already_set();
    } else {
        curve.attr("append")(holder);
    }
    // The class's own writer is called directly; an override is called as a method.
    py::object writer = py::type::of(self).attr(KORVANE_NAME("_save_portfolio_to_database"));
    if (writer.is(save_portfolio_function())) save_portfolio_native(self, b, ts);
    else self.attr(KORVANE_NAME("_save_portfolio_to_database"))(value, ts);
}

// The trade dict is appended as given. Its return is the change from the second-to-last curve
// point's balance to current_balance: points of 10000 and 10200 with current_balance 10200 give
// 0.02. With fewer than two points no return is added, so daily_returns can be shorter than
// trades.
void add_trade(py::object self, py::object trade) {
    korvane::require(trade, korvane::Kind::Dict, "trade");
    py::object trades = self.attr(KORVANE_NAME("trades"));
    py::object curve = self.attr(KORVANE_NAME("equity_curve"));
    // The return is worked out before the trade is recorded, so a bad curve records nothing.
    bool with_return = py::len(curve) >= 2;
    double r = 0.0;
    if (with_return) {
        py::object prev = curve[py::int_(-2)];
        double base = number_of(prev[KORVANE_NAME("balance")], "balance");
        double cur = number_of(self.attr(KORVANE_NAME("current_balance")), "current_balance");
        if (base == 0.0) {
            PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
            throw py::error_already_set();
        }
        r = (cur - base) / base;
    }
    // daily_returns is fetched before the trade is appended, so a missing attribute leaves trades
    // untouched as well.
    py::object returns = self.attr(KORVANE_NAME("daily_returns"));
    trades.attr("append")(trade);
    if (with_return) returns.attr("append")(py::float_(r));
}

}  // namespace tracker
