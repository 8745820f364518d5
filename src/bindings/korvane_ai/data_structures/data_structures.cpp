// Trading records shared by the decision networks and the action selector:
// real dataclasses and enum classes, so they compare, copy and pickle like
// any Python record.
#include "korvane/glue.hpp"
#include "korvane/numbers.hpp"

namespace {

using korvane::dc_field;
using korvane::dc_field_factory;

// Optional[...] annotations for the fields whose default is None.
py::object opt(const char *type) { return korvane::imp("typing").attr("Optional")[korvane::builtin(type)]; }
py::object list_of(const char *type) { return korvane::imp("typing").attr("List")[korvane::builtin(type)]; }
// The list type itself is the default factory, so every instance gets its own new empty list
// rather than one shared list.
py::object list_factory() { return korvane::builtin("list"); }

void init_enums(py::module_ m) {
    // Action indices shared by the policy, the technical-analysis logits
    // (buy, sell, hold) and the selector.
    py::list actions;
    actions.append(py::make_tuple("BUY", 0));
    actions.append(py::make_tuple("SELL", 1));
    actions.append(py::make_tuple("HOLD", 2));
    actions.append(py::make_tuple("CLOSE", 3));
    // As an IntEnum, members compare equal to plain ints: ActionType.SELL == 1, and ActionType(2)
    // is HOLD.
    py::object at = korvane::make_enum(m, "ActionType", actions, {}, "IntEnum");
    at.attr("__doc__") = "Trading actions by integer index: BUY 0, SELL 1, HOLD 2, CLOSE 3.";

    py::list regimes;
    regimes.append(py::make_tuple("BULLISH", "bullish"));
    regimes.append(py::make_tuple("NEUTRAL", "neutral"));
    regimes.append(py::make_tuple("BEARISH", "bearish"));
    // Values are lowercase text, so MarketRegime('bullish') looks up BULLISH.
    py::object mr = korvane::make_enum(m, "MarketRegime", regimes);
    mr.attr("__doc__") = "Market regimes named by the regime network.";
}

void init_position(py::module_ m) {
    py::object f = korvane::builtin("float");
    py::list fields;
    fields.append(dc_field("side", korvane::builtin("str")));
    fields.append(dc_field("entry_price", f));
    fields.append(dc_field("current_price", f));
    fields.append(dc_field("quantity", f));
    // The four fields without defaults come first, since a dataclass rejects a field without a
    // default after one with a default.
    fields.append(dc_field("unrealized_pnl", f, py::float_(0.0)));
    fields.append(dc_field("pnl_percentage", f, py::float_(0.0)));
    fields.append(dc_field("take_profit", opt("float"), py::none()));
    fields.append(dc_field("stop_loss", opt("float"), py::none()));
    fields.append(dc_field("position_id", opt("str"), py::none()));
    fields.append(dc_field("trade_id", opt("str"), py::none()));
    fields.append(dc_field("symbol", opt("str"), py::none()));
    py::dict ns;
    ns["__doc__"] =
        "An open position as the decision networks read it. side is 'long' or 'short'; "
        "pnl_percentage is a fraction (0.05 = 5%); take_profit / stop_loss None count as 0.0.";
    ns["is_long"] = korvane::property(py::cpp_function(
        [](py::object self) { return py::str(self.attr("side")).cast<std::string>() == "long"; }));
    korvane::make_dataclass(m, "Position", fields, ns);
}

void init_risk(py::module_ m) {
    py::object f = korvane::builtin("float");
    py::list fields;
    fields.append(dc_field("risk_score", f));
    fields.append(dc_field("position_size_adjustment", f));
    fields.append(dc_field("max_positions_allowed", korvane::builtin("int")));
    fields.append(dc_field("stop_loss_adjustment", f));
    fields.append(dc_field("take_profit_adjustment", f));
    // warnings defaults to a fresh empty list for each assessment.
    fields.append(dc_field_factory("warnings", list_of("str"), list_factory()));
    py::dict ns;
    ns["__doc__"] = "The risk network's assessment: risk_score in [0, 1], position-size factor, limits, warnings.";
    // A class attribute read through self, so a subclass or an instance can replace the default
    // threshold that is_high_risk uses.
    ns["HIGH_RISK_THRESHOLD"] = 0.7;
    ns["is_high_risk"] = korvane::method("is_high_risk", [](py::object self, py::object threshold) {
        // The default threshold applies only when threshold is None. Any other value must pass
        // require_number.
        double t = threshold.is_none() ? korvane::to_double(self.attr("HIGH_RISK_THRESHOLD"))
                                       : korvane::require_number(threshold, "threshold");
        // The comparison is >=, so risk_score 0.7 is high risk at the default threshold but not at
        // 0.8. risk_score passes through float() first, so any value float() accepts works.
        return korvane::to_double(py::float_(self.attr("risk_score"))) >= t;
    }, py::arg("self"), py::arg("threshold") = py::none(),
       "True when risk_score is at least the threshold (default HIGH_RISK_THRESHOLD, 0.7).");
    korvane::make_dataclass(m, "RiskAssessment", fields, ns);
}

void init_decisions(py::module_ m) {
    py::object f = korvane::builtin("float");
    py::object b = korvane::builtin("bool");
    py::list td;
    // The action type is read from the module, so init_enums must run before init_decisions.
    td.append(dc_field("action", m.attr("ActionType")));
    td.append(dc_field("confidence", f));
    td.append(dc_field("position_size", f, py::float_(0.0)));
    td.append(dc_field_factory("reasons", list_of("str"), list_factory()));
    py::dict ns;
    ns["__doc__"] = "The action selector's final decision.";
    ns["to_dict"] = korvane::method("to_dict", [](py::object self) {
        py::dict d;
        py::object action = self.attr("action");
        // An enum member gives its name ("BUY"); a value without a name attribute falls back to
        // str(), so a plain 0 becomes "0".
        d["action"] = py::hasattr(action, "name") ? action.attr("name") : py::str(action);
        d["confidence"] = py::float_(self.attr("confidence"));
        d["position_size"] = py::float_(self.attr("position_size"));
        // The list is copied, so changing the returned map leaves the record's reasons untouched.
        d["reasons"] = py::list(self.attr("reasons"));
        return d;
    }, py::arg("self"), "JSON-ready map; the action by its member name.");
    korvane::make_dataclass(m, "TradingDecision", td, ns);

    py::list cd;
    // should_close has no default and so must stay the first field; every later field has a
    // default or factory.
    cd.append(dc_field("should_close", b));
    cd.append(dc_field_factory("close_indices", list_of("int"), list_factory()));
    cd.append(dc_field_factory("close_probabilities", list_of("float"), list_factory()));
    cd.append(dc_field("close_all", b, py::bool_(false)));
    cd.append(dc_field_factory("reasons", list_of("str"), list_factory()));
    py::dict cns;
    cns["__doc__"] = "The close-order network's answer: which open positions to close and why.";
    korvane::make_dataclass(m, "CloseOrderDecision", cd, cns);
}

}  // namespace

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Trading records: Position, RiskAssessment, TradingDecision, CloseOrderDecision, "
              "ActionType, MarketRegime.";
    // The order of calls matters: init_decisions reads m.ActionType, which init_enums creates.
    init_enums(m);
    init_position(m);
    init_risk(m);
    init_decisions(m);
}
