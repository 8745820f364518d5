// The list attributes handed to Python (positions, rewards, trade records) and
// the log lines of opening and closing.
#include <cmath>
#include <cstdio>

#include "arena_binding.hpp"

namespace kta {

void materialize_records(Core &c);

py::object positions_list(Core &c) {
    if (!c.pos_list) {
        c.pos_list = py::list();
        c.pos_objs.clear();
        c.pos_uids.clear();
        c.pos_entry_seen.clear();
        sync_to_py(c);
    }
    return c.pos_list;
}

py::object rewards_list(Core &c) {
    if (!c.rew_list) {
        py::list l;
        c.rew_ptrs.clear();
        for (double r : c.env.rewards) {
            py::float_ x(r);
            l.append(x);
            c.rew_ptrs.push_back(x.ptr());
        }
        c.rew_list = l;
    }
    return c.rew_list;
}

py::object trades_list(Core &c) {
    if (!c.trades_list) {
        materialize_records(c);
        py::list l;
        for (size_t i = c.env.episode_first_trade; i < c.env.trades.size(); ++i) l.append(c.records[i]);
        c.trades_list = l;
        c.trades_upto = c.env.trades.size();
    }
    return c.trades_list;
}

py::object closed_list(Core &c) {
    if (!c.closed_list) {
        materialize_records(c);
        py::list l;
        for (size_t i = 0; i < c.env.trades.size(); ++i) l.append(c.records[i]);
        c.closed_list = l;
        c.closed_upto = c.env.trades.size();
    }
    return c.closed_list;
}

void drop_episode_mirrors(Core &c) {
    c.pos_list = py::object();
    c.pos_objs.clear();
    c.pos_uids.clear();
    c.pos_entry_seen.clear();
    c.rew_list = py::object();
    c.rew_ptrs.clear();
    c.trades_list = py::object();
}

namespace {

// Fixed-point text as Python's format(x, ".Nf") writes it: NaN is "nan" whatever its sign bit.
std::string fixed(double x, int decimals) {
    if (std::isnan(x)) return "nan";
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    return buf;
}

}  // namespace

void drain_events(Core &c) {
    auto &ev = c.env.events;
    if (ev.empty()) return;
    std::vector<arena::Event> events;
    events.swap(ev);
    for (const auto &e : events) {
        if (e.kind == arena::Event::NoMargin) {
            std::string msg = "Insufficient margin for position: " + std::string(py::repr(py::float_(e.a))) + " > " +
                              std::string(py::repr(py::float_(e.b)));
            korvane::log_warning(g_logger, msg);
        } else if (g_logger.attr("isEnabledFor")(10).cast<bool>()) {
            if (e.kind == arena::Event::Opened)
                korvane::log_debug(g_logger, "Opened " + e.side + " position: size=" + fixed(e.a, 4) +
                                                 ", entry_price=" + fixed(e.b, 4) + ", commission=" + fixed(e.c, 4));
            else
                korvane::log_debug(g_logger, "Closed " + e.side + " position. P&L: " + fixed(e.a, 2));
        }
    }
}

}  // namespace kta
