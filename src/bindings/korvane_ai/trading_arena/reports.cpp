// Reward, termination, observation, info and statistics of BaseEnvironment.
#include "arena_binding.hpp"

namespace kta {

namespace {

// Converts n doubles into Python numbers. Indices listed in int_slots become int by truncation
// toward zero, the rest float. Example: v[3] = 2.9 with slot 3 listed gives 2.
py::list to_list(const double *v, int n, const int *int_slots = nullptr, int n_int = 0) {
    py::list out;
    for (int i = 0; i < n; ++i) {
        bool is_int = false;
        for (int k = 0; k < n_int; ++k) is_int = is_int || int_slots[k] == i;
        if (is_int) out.append(py::int_(static_cast<long long>(v[i])));
        else out.append(py::float_(v[i]));
    }
    return out;
}

// Empty rewards give 0 for the mean, max and min. Otherwise the mean uses a compensated sum.
// Example: {1, -2, 4} gives mx 4, mn -2 and mean 1.
double mean_max_min(const std::vector<double> &r, double &mx, double &mn) {
    mx = mn = 0.0;
    if (r.empty()) return 0.0;
    mx = mn = r[0];
    for (double x : r) mx = std::max(mx, x), mn = std::min(mn, x);
    return korvane::core::compensated_sum(r) / static_cast<double>(r.size());
}

template <typename F>
py::object op(F f, const char *doc = nullptr) {
    return korvane::instance_method(py::cpp_function(f, py::doc(doc ? doc : "")));
}

}  // namespace

void add_reports(py::dict &ns) {
    // Exposes the core's reward and termination, the same ones step_hooked uses when the class has
    // no override.
    ns["_calculate_reward"] = op([](py::object self) {
        Use u(self);
        Core &c = *u;
        return guarded(c, [&] { return c.env.reward(); });
    });
    ns["_check_termination"] = op([](py::object self) {
        Use u(self);
        Core &c = *u;
        return guarded(c, [&] { return c.env.terminated(); });
    });
    ns["_get_state"] = op([](py::object self) {
        Use u(self);
        Core &c = *u;
        return state_impl(c, self, hooks_of(c, self));
    }, "Generate current state vector with enhanced features.");
    ns["_get_position_features"] = op([](py::object self) {
        Use u(self);
        Core &c = *u;
        double v[6];
        guarded(c, [&] { c.env.position_features(v); });
        // Slots 0, 3 and 4 are ints. Slot 1 is set to int 0 when no position is open, instead of a
        // float.
        const int ints[] = {0, 3, 4};
        py::list l = to_list(v, 6, ints, 3);
        if (c.env.positions.empty()) l[1] = py::int_(0);
        return l;
    }, "Get position-related features.");
    ns["_get_account_features"] = op([](py::object self) {
        Use u(self);
        Core &c = *u;
        double v[6];
        guarded(c, [&] { c.env.account_features(v); });
        // Only slot 3 of the account features is an int.
        const int ints[] = {3};
        return to_list(v, 6, ints, 1);
    }, "Get account-related features.");
    ns["_get_risk_features"] = op([](py::object self) {
        Use u(self);
        Core &c = *u;
        double v[4];
        guarded(c, [&] { c.env.risk_features(v); });
        return to_list(v, 4);
    }, "Get risk-related features.");
    ns["_get_market_features"] = op([](py::object self) {
        Use u(self);
        Core &c = *u;
        double v[3];
        guarded(c, [&] { c.env.market_features(v); });
        return to_list(v, 3);
    }, "Get market-related features.");
    ns["_get_info"] = op([](py::object self) {
        Use u(self);
        Core &c = *u;
        return guarded(c, [&] { return info_dict(c); });
    });
    ns["render"] = op([](py::object) {}, "Render nothing: the environment has no display.");
    ns["close"] = op([](py::object) {}, "Release nothing: the environment holds no outside resources.");
    ns["get_statistics"] = op([](py::object self) {
        Use u(self);
        Core &c = *u;
        return guarded(c, [&] {
            const auto &e = c.env;
            double total_return = e.total_return(), mx, mn;
            double avg = mean_max_min(e.rewards, mx, mn);
            py::dict d;
            // initial_balance is the raw setting object as given, not a value from the
            // environment. total_trades counts only this episode, while win_rate covers the whole
            // lifetime.
            d["initial_balance"] = c.raw["initial_balance"];
            d["final_balance"] = e.balance;
            d["final_equity"] = e.equity;
            d["total_return"] = total_return;
            d["total_trades"] = e.episode_trades;
            d["episode_length"] = e.episode_step;
            d["avg_reward"] = avg;
            d["max_reward"] = mx;
            d["min_reward"] = mn;
            d["max_drawdown"] = e.max_drawdown_episode;
            d["win_rate"] = e.win_rate_lifetime();
            d["trades"] = trades_list(c);
            return d;
        });
    }, "Summary of the current episode: balance, equity, return, trades, rewards, drawdown and win rate.");
}

}  // namespace kta
