// The list attributes handed to Python (positions, rewards, trade records),
// writing the core's state to them, and the log lines of opening and closing.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "arena_binding.hpp"

namespace kta {

void materialize_records(Core &c);
py::object make_position(const Core &c, const arena::Position &p);
// Writes the `_korvane_now` attribute only when the core knows the position's entry time, so a
// position whose entry_time Python set to something unreadable gets no current time.
void set_now(const Core &c, py::handle obj, const arena::Position &p);

namespace {

// Writes only the fields that move with the market; side, size, entry price and entry time on the
// Python object stay as they are.
void write_marking(py::handle obj, const arena::Position &p) {
    obj.attr("current_price") = p.current_price;
    obj.attr("unrealized_pnl") = p.unrealized_pnl;
    obj.attr("max_profit") = p.max_profit;
    obj.attr("max_loss") = p.max_loss;
}

}  // namespace

// Records are made before the position objects are replaced below, because make_record takes side,
// size, entry price and entry time from the mirrored object of a trade's position while that
// object is still in c.pos_objs. Once a closed position drops out, its record would fall back to
// the core's own values.
void sync_to_py(Core &c) {
    auto &e = c.env;
    if ((c.pos_list || c.trades_list || c.closed_list) && py::len(c.records) < e.trades.size()) materialize_records(c);
    if (c.pos_list) {
        py::object lst = c.pos_list;
        // Swapping out closed_now empties it, so each closed position gets its final marking
        // exactly once.
        std::vector<arena::Position> ps = e.positions, closed;
        closed.swap(e.closed_now);
        // The work is done on copies because attribute writes and make_position run Python code
        // that may change the core's vectors. nk, the shortest length, keeps the index lookups in
        // range even if those vectors disagree.
        std::vector<py::object> known_objs = c.pos_objs, known_seen = c.pos_entry_seen;
        std::vector<uint64_t> known_uids = c.pos_uids;
        size_t nk = std::min({known_objs.size(), known_seen.size(), known_uids.size()});
        auto find = [&](uint64_t uid) -> size_t {
            for (size_t k = 0; k < nk; ++k)
                if (known_uids[k] == uid) return k;
            return nk;
        };
        // a position closed since the last write keeps its last marking, as one closed by action 3 does
        for (const auto &p : closed)
            if (size_t k = find(p.uid); k < nk) write_marking(known_objs[k], p);
        std::vector<py::object> objs, seen;
        std::vector<uint64_t> uids;
        // The new parallel vectors follow the core's order. A known position keeps its object and
        // its last-seen entry_time. A new one records its fresh entry_time as seen, so
        // sync_from_py can tell by identity whether Python later replaced it.
        for (const auto &p : ps) {
            py::object obj;
            size_t k = find(p.uid);
            if (k < nk) {
                obj = known_objs[k];
                seen.push_back(known_seen[k]);
                write_marking(obj, p);
            } else {
                obj = make_position(c, p);
                seen.push_back(obj.attr("entry_time"));
            }
            set_now(c, obj, p);
            objs.push_back(obj);
            uids.push_back(p.uid);
        }
        // The list is compared by identity and refilled through a full-slice assignment only when
        // it differs, so the list object Python holds stays the same one. Example: with mirrored
        // [A, B] and B closed, objs is [A], the lengths differ, and the contents become [A].
        py::list items = snapshot(lst);
        bool same = py::len(items) == objs.size();
        for (size_t i = 0; same && i < objs.size(); ++i) same = PyList_GET_ITEM(items.ptr(), i) == objs[i].ptr();
        if (!same) {
            py::list fresh;
            for (auto &o : objs) fresh.append(o);
            lst[py::slice(py::none(), py::none(), py::none())] = fresh;
        }
        // Swapped in only at the end; the replaced vectors are released when the locals go out of
        // scope, after the core is consistent.
        std::swap(c.pos_objs, objs);
        std::swap(c.pos_uids, uids);
        std::swap(c.pos_entry_seen, seen);
    }
    if (c.rew_list) {
        py::object lst = c.rew_list;
        // rew_objs.size() counts the rewards already mirrored, so only new rewards are appended.
        // An exact list takes the C fast path, while a list subclass goes through its own append.
        for (size_t i = c.rew_objs.size(); i < e.rewards.size(); ++i) {
            py::float_ r(e.rewards[i]);
            if (PyList_CheckExact(lst.ptr())) {
                if (PyList_Append(lst.ptr(), r.ptr()) != 0) throw py::error_already_set();
            } else {
                lst.attr("append")(r);
            }
            c.rew_objs.push_back(std::move(r));
        }
    }
    // trades_upto advances only after a successful append, so an append that raises is retried at
    // the next sync.
    for (; c.trades_list && c.trades_upto < e.trades.size(); ++c.trades_upto) {
        py::object lst = c.trades_list, rec = c.records[c.trades_upto];
        lst.attr("append")(rec);
    }
    for (; c.closed_list && c.closed_upto < e.trades.size(); ++c.closed_upto) {
        py::object lst = c.closed_list, rec = c.records[c.closed_upto];
        lst.attr("append")(rec);
    }
}


// The mirror is built lazily. Clearing the old tracking gives every open position a fresh object,
// and track_closed makes the core collect closed positions for the final marking in sync_to_py.
py::object positions_list(Core &c) {
    if (!c.pos_list) {
        std::vector<py::object> objs, seen;  // released once the core is whole again
        std::swap(c.pos_objs, objs);
        std::swap(c.pos_entry_seen, seen);
        c.pos_uids.clear();
        c.pos_list = py::list();
        c.env.track_closed = true;
        sync_to_py(c);
    }
    return c.pos_list;
}

// rew_objs holds the very float objects placed in the list, which lets sync_from_py detect Python
// edits by identity.
py::object rewards_list(Core &c) {
    if (!c.rew_list) {
        py::list l;
        std::vector<py::object> objs;
        for (size_t i = 0; i < c.env.rewards.size(); ++i) {
            py::float_ x(c.env.rewards[i]);
            l.append(x);
            objs.push_back(std::move(x));
        }
        std::swap(c.rew_objs, objs);
        c.rew_list = l;
    }
    return c.rew_list;
}

// The list starts at episode_first_trade, so it holds only this episode's trades. The cursor then
// points past every trade already listed.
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

// Unlike the trades list, this one starts at trade 0, and drop_episode_mirrors leaves it and its
// cursor in place.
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
    // moved out first, released last: releasing can run Python code
    py::object pos = std::move(c.pos_list), rew = std::move(c.rew_list), trades = std::move(c.trades_list);
    std::vector<py::object> objs, seen, rews;
    std::swap(c.pos_objs, objs);
    std::swap(c.pos_entry_seen, seen);
    std::swap(c.rew_objs, rews);
    c.pos_list = py::object();
    c.rew_list = py::object();
    c.trades_list = py::object();
    c.pos_uids.clear();
    // With no positions mirror left, the core stops collecting closed positions and forgets those
    // pending.
    c.env.track_closed = false;
    c.env.closed_now.clear();
}

namespace {

// Fixed-point text as Python's format(x, ".Nf") writes it: NaN is "nan" whatever its sign bit.
std::string fixed(double x, int decimals) {
    if (std::isnan(x)) return "nan";
    char buf[400];
    // 400 bytes hold the widest finite double in %f form (309 integer digits) plus the 2 or 4
    // decimals asked here.
    std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    return buf;
}

}  // namespace

// Margin warnings are always logged. Open and close lines are formatted only when level 10 (DEBUG)
// is enabled.
void drain_events(Core &c) {
    auto &ev = c.env.events;
    if (ev.empty()) return;
    std::vector<arena::Event> events;
    events.swap(ev);  // logging runs Python code, which may add events of its own
    int debug = -1;   // asked again only after a line was emitted
    for (const auto &e : events) {
        if (e.kind == arena::Event::NoMargin) {
            // repr gives Python's shortest round-trip text of each float.
            std::string msg = "Insufficient margin for position: " + std::string(py::repr(py::float_(e.a))) + " > " +
                              std::string(py::repr(py::float_(e.b)));
            korvane::log_warning(g_logger, msg);
            debug = -1;  // a handler may have changed the level
            continue;
        }
        if (debug < 0) debug = korvane::log_enabled(g_logger, 10);
        if (!debug) continue;
        if (e.kind == arena::Event::Opened)
            korvane::log_debug(g_logger, "Opened " + e.side + " position: size=" + fixed(e.a, 4) +
                                             ", entry_price=" + fixed(e.b, 4) + ", commission=" + fixed(e.c, 4));
        else
            korvane::log_debug(g_logger, "Closed " + e.side + " position. P&L: " + fixed(e.a, 2));
        debug = -1;  // a handler may have changed the level
    }
    events.clear();
    // The drained vector is handed back, keeping its capacity, only if logging added no new
    // events; otherwise those new events stay queued.
    if (ev.empty()) ev.swap(events);  // keeps the capacity for the next operation
}

}  // namespace kta
