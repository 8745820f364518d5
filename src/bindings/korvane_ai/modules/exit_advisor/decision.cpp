// make_decision: close the positions that reached the take-profit level and
// that the network would close, and report the choice to a callback object.
#include <string>
#include <vector>

#include "exit_advisor.hpp"

namespace exit_advisor {

namespace {

// Decides which open positions to close. Each position becomes an eight-value feature row, and the
// network's forward scores all rows as one batch. A position is selected only when its
// pnl_percentage reaches config.trading.take_profit and its probability is at least 0.5. The
// result is a CloseOrderDecision. When something is selected and both a hook dispatcher and a
// non-empty prediction_id were given, the dispatcher is also told, and a failing callback is
// logged without changing the decision. Comparisons use Python's own operators, so the threshold
// and probabilities may be any comparable numbers.
double as_real(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    // -1.0 is also a valid value, so only an error that is actually set counts as a failure.
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

bool truthy(py::handle v) {
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

bool at_least(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GE);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::list features(py::handle p) {
    py::handle long_side = KORVANE_ONCE(py::str("long"));
    PyObject *eq = PyObject_RichCompare(p.attr("side").ptr(), long_side.ptr(), Py_EQ);
    if (eq == nullptr) throw py::error_already_set();
    // Any side other than "long", such as "short" or "LONG", is encoded as -1.0.
    bool is_long = truthy(py::reinterpret_steal<py::object>(eq));
    py::list f;
    f.append(is_long ? 1.0 : -1.0);
    for (const char *a : {"entry_price", "current_price", "quantity", "unrealized_pnl", "pnl_percentage"})
        f.append(as_real(p.attr(a)));
    for (const char *a : {"take_profit", "stop_loss"}) {
        py::object v = p.attr(a);
        // A None or zero take-profit or stop-loss becomes 0.0, so every row keeps eight values.
        f.append(truthy(v) ? as_real(v) : 0.0);
    }
    return f;
}

// First value of `attr` among the selected positions that carry it, else None.
py::object first_attr(py::list positions, const std::vector<Py_ssize_t> &sel, const char *attr) {
    for (Py_ssize_t i : sel) {
        py::object p = positions[i];
        // Positions are searched in selection order, so the first selected position that has the
        // attribute supplies it.
        if (py::hasattr(p, attr)) return p.attr(attr);
    }
    return py::none();
}

}  // namespace

py::object make_decision(py::object self, py::object positions, py::object hook_dispatcher,
                         py::object prediction_id) {
    korvane::require(positions, korvane::Kind::List, "positions");
    korvane::require(prediction_id, korvane::Kind::Str, "prediction_id", true);
    py::handle Decision = deps().CloseOrderDecision;
    py::list plist = py::reinterpret_borrow<py::list>(positions);
    const Py_ssize_t n = static_cast<Py_ssize_t>(plist.size());
    // With no positions the result is a plain decision not to close, and neither the network nor
    // the callback runs.
    if (n == 0) return Decision(py::arg("should_close") = false);

    py::list rows;
    for (py::handle p : plist) rows.append(features(p));
    const auto &T = tn::api();
    py::list sample;
    // Wrapped as a batch of one, this gives a (1, n, 8) float32 tensor; [0] of the output takes
    // that sample's n probabilities.
    sample.append(rows);
    py::object batch = T.tensor(sample, py::arg("dtype") = T.float32);
    py::list probs = self.attr("forward")(batch)[py::int_(0)].attr("tolist")();

    py::object threshold = self.attr("config").attr("trading").attr("take_profit");
    py::handle half = KORVANE_ONCE(py::float_(0.5));
    std::vector<Py_ssize_t> sel;
    py::list close_indices, close_probs;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Both tests must pass, and NaN fails either. With take_profit 2.0, a position at
        // pnl_percentage 2.5 with probability 0.4 is skipped, while one at 2.0 with 0.5 is kept.
        if (!at_least(plist[i].attr("pnl_percentage"), threshold)) continue;
        py::object prob = probs[i];
        if (!at_least(prob, half)) continue;
        sel.push_back(i);
        close_indices.append(py::int_(i));
        close_probs.append(prob);
    }
    const bool should_close = !sel.empty();

    py::dict event;
    event["positions_count"] = py::int_(n);
    event["close_indices"] = close_indices;
    event["close_probabilities"] = close_probs;
    event["profit_threshold"] = threshold;
    event["decision_reason"] = "probabilistic_close";

    // The callback runs only when a position was selected, the dispatcher is truthy and
    // prediction_id is a non-empty string.
    if (truthy(hook_dispatcher) && !prediction_id.is_none() && py::len(prediction_id) > 0 && should_close) {
        try {
            py::object position_id = first_attr(plist, sel, "position_id");
            py::object trade_id = first_attr(plist, sel, "trade_id");
            hook_dispatcher.attr("trigger_close_order_callback")(
                py::arg("prediction_id") = prediction_id, py::arg("position_id") = position_id,
                py::arg("trade_id") = trade_id, py::arg("event_data") = event);
        } catch (py::error_already_set &e) {
            // Only Exception subclasses are logged and swallowed; others such as KeyboardInterrupt
            // propagate.
            if (!e.matches(PyExc_Exception)) throw;
            korvane::log_error(deps().logger, "Failed to trigger close order callback: " + korvane::error_text(e));
        }
    }

    py::list reasons;
    reasons.append("probabilistic_close");
    reasons.append("selected=" + std::to_string(sel.size()));
    return Decision(py::arg("should_close") = should_close, py::arg("close_indices") = close_indices,
                    py::arg("close_probabilities") = close_probs, py::arg("close_all") = false,
                    py::arg("reasons") = reasons);
}

}  // namespace exit_advisor
