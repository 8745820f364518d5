// Reward shaping: RewardComponents (a plain record) and RewardShaper, whose
// arithmetic and running statistics live in korvane_core_reward.
#include "tuner.hpp"

#include "korvane/relimport.hpp"
#include "korvane/passthrough.hpp"

KORVANE_MODULE_PASSTHROUGH(KORVANE_MODULE_NAME, m) {
    m.doc() = "Reward shaping: weighted, normalised and scaled rewards with equity, drawdown and volatility tracking.";
    // numpy is exposed as the module attribute np; the config and logger names come from
    // bind_imports_or_absolute.
    m.attr("np") = korvane::imp("numpy");
    korvane::bind_imports_or_absolute(m, 2, {{"config", {"KorvaneAIConfig"}}, {"utils.logger", {"get_logger"}}});
    korvane::tuner::init_core_type(m);

    py::list fields;
    py::object f = korvane::builtin("float");
    // All eight fields are floats that default to 0.0, so RewardComponents() needs no arguments
    // and any field can be given by keyword.
    for (const char *n : {"pnl", "close_bonus", "risk_penalty", "cost_penalty", "drawdown_penalty",
                          "volatility_penalty", "transaction_cost", "slippage_cost"})
        fields.append(korvane::dc_field(n, f, py::float_(0.0)));
    py::dict dc_ns;
    dc_ns["__doc__"] = "Components of the reward calculation.";
    korvane::make_dataclass(m, "RewardComponents", fields, dc_ns);

    py::dict ns;
    ns["__doc__"] = "Enhanced reward shaping with proper transaction costs and normalization.";
    korvane::tuner::fill_shaper_namespace(m, ns);
    // RewardShaper is built with no base classes, from the namespace that fill_shaper_namespace
    // filled.
    korvane::new_class(m, "RewardShaper", py::tuple(), ns);
}
