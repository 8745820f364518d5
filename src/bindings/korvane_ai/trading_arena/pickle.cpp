// The core object and its pickling: copy.deepcopy and pickle of an
// environment carry the whole episode, so a copy steps on exactly as the
// original would.  Column views are taken again from the restored frame.
#include "arena_binding.hpp"

namespace kta {

namespace {

// An empty object becomes None in the state tuple, and null_if_none reverses this on load, so a
// list that was never handed out stays absent after a round trip.
py::object or_none(const py::object &o) { return o ? o : py::none(); }
py::object null_if_none(py::handle o) { return o.is_none() ? py::object() : py::reinterpret_borrow<py::object>(o); }

// Copies a vector into a Python list: elements that are already Python objects go in as they are,
// and the others are cast.
template <typename T>
py::list to_pylist(const std::vector<T> &v) {
    py::list l;
    for (const auto &x : v) {
        if constexpr (std::is_same_v<T, py::object>) l.append(x);
        else l.append(py::cast(static_cast<T>(x)));
    }
    return l;
}

// Builds a version 1 tuple of ten parts: format number, raw settings, market with its stale flag,
// scalars, positions, rewards, trades, clock tz and ns lists, and the Python-side mirrors.
// set_state reads them by the same indices, so both orders must change together.
py::tuple get_state(Core &c) {
    Busy busy(c);
    sync_from_py(c);  // edits made from Python to the handed-out lists belong to the state
    const arena::Env e = c.env;  // a copy: building the tuples can run Python code
    py::list positions, trades;
    // Each position becomes a 13-field tuple. A trailing stop is stored as None when has_trailing
    // is false, and set_state turns None back into has_trailing false.
    for (const auto &p : e.positions)
        positions.append(py::make_tuple(p.uid, p.side, p.size, p.entry_price, p.current_price, p.unrealized_pnl,
                                        p.stop_loss, p.take_profit,
                                        p.has_trailing ? py::object(py::float_(p.trailing_stop)) : py::none(),
                                        p.max_profit, p.max_loss, p.entry_ticks, p.entry_known));
    // Each trade becomes an 11-field tuple in the order that set_state passes to arena::Trade.
    for (const auto &t : e.trades)
        trades.append(py::make_tuple(t.pos_uid, t.side, t.entry_price, t.exit_price, t.size, t.pnl, t.commission,
                                     t.entry_ticks, t.exit_ticks, t.entry_known, t.clock_id));
    // Eighteen scalars; set_state reads them back from s[0] through s[17] in exactly this order.
    py::tuple scalars = py::make_tuple(e.current_step, e.episode_step, e.balance, e.initial_balance, e.equity,
                                       e.max_equity, e.episode_pnl, e.max_drawdown_episode, e.total_pnl,
                                       e.max_drawdown_total, e.episode_trades, e.total_trades, e.winning_trades,
                                       e.losing_trades, e.winning_pnl, e.losing_pnl, e.episode_first_trade, e.next_uid);
    // The core's vectors are copied like the environment above, so the lists below are built from
    // a fixed snapshot.
    std::vector<py::object> pos_objs = c.pos_objs, pos_seen = c.pos_entry_seen, clock_tz = c.clock_tz;
    std::vector<uint64_t> pos_uids = c.pos_uids;
    std::vector<bool> clock_ns = c.clock_ns;
    py::tuple mirrors = py::make_tuple(or_none(c.pos_list), to_pylist(pos_objs), to_pylist(pos_uids),
                                       to_pylist(pos_seen), or_none(c.rew_list), c.records,
                                       or_none(c.trades_list), or_none(c.closed_list), c.trades_upto, c.closed_upto);
    return py::make_tuple(1, c.raw, py::make_tuple(c.market, c.market_stale), scalars, positions, to_pylist(e.rewards), trades,
                          to_pylist(clock_tz), to_pylist(clock_ns), mirrors);
}

Core set_state(py::tuple st) {
    // Only version 1 with exactly ten parts is accepted; anything else raises ValueError before
    // any field is read.
    if (st.size() != 10 || st[0].cast<int>() != 1) throw py::value_error("unsupported BaseEnvironment core state");
    Core c;
    auto &e = c.env;
    py::dict raw = st[1];
    // Settings are applied first, one key at a time through apply_setting, and the episode state
    // read afterwards is set over them.
    for (auto item : raw) apply_setting(c, item.first.cast<std::string>(), py::reinterpret_borrow<py::object>(item.second));
    py::tuple market = st[2];
    // Only the frame is taken here. The stale flag is read at the end, once positions and records
    // exist.
    c.market = market[0];
    py::tuple s = st[3];
    e.current_step = s[0].cast<int64_t>();
    e.episode_step = s[1].cast<int64_t>();
    e.balance = s[2].cast<double>();
    e.initial_balance = s[3].cast<double>();
    e.equity = s[4].cast<double>();
    e.max_equity = s[5].cast<double>();
    e.episode_pnl = s[6].cast<double>();
    e.max_drawdown_episode = s[7].cast<double>();
    e.total_pnl = s[8].cast<double>();
    e.max_drawdown_total = s[9].cast<double>();
    e.episode_trades = s[10].cast<int64_t>();
    e.total_trades = s[11].cast<int64_t>();
    e.winning_trades = s[12].cast<int64_t>();
    e.losing_trades = s[13].cast<int64_t>();
    e.winning_pnl = s[14].cast<double>();
    e.losing_pnl = s[15].cast<double>();
    e.episode_first_trade = s[16].cast<size_t>();
    e.next_uid = s[17].cast<uint64_t>();
    for (py::handle h : py::list(st[4])) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(h);
        arena::Position p;
        p.uid = t[0].cast<uint64_t>();
        p.side = t[1].cast<std::string>();
        // is_long comes from the string, so any side other than exactly "long" restores with
        // is_long false.
        p.is_long = p.side == "long";
        p.size = t[2].cast<double>(), p.entry_price = t[3].cast<double>(), p.current_price = t[4].cast<double>();
        p.unrealized_pnl = t[5].cast<double>(), p.stop_loss = t[6].cast<double>(), p.take_profit = t[7].cast<double>();
        p.has_trailing = !t[8].is_none();
        p.trailing_stop = p.has_trailing ? t[8].cast<double>() : 0.0;
        p.max_profit = t[9].cast<double>(), p.max_loss = t[10].cast<double>();
        p.entry_ticks = t[11].cast<int64_t>(), p.entry_known = t[12].cast<bool>();
        e.positions.push_back(std::move(p));
    }
    // Saved rewards are replayed one by one through push_reward, in their saved order.
    for (py::handle x : py::list(st[5])) e.push_reward(x.cast<double>());
    for (py::handle h : py::list(st[6])) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(h);
        std::string side = t[1].cast<std::string>();
        e.trades.push_back(arena::Trade{t[0].cast<uint64_t>(), side, side == "long", t[2].cast<double>(),
                                        t[3].cast<double>(), t[4].cast<double>(), t[5].cast<double>(),
                                        t[6].cast<double>(), t[7].cast<int64_t>(), t[8].cast<int64_t>(),
                                        t[9].cast<bool>(), t[10].cast<uint32_t>()});
    }
    for (py::handle x : py::list(st[7])) c.clock_tz.push_back(py::reinterpret_borrow<py::object>(x));
    for (py::handle x : py::list(st[8])) c.clock_ns.push_back(x.cast<bool>());
    py::tuple m = st[9];
    c.pos_list = null_if_none(m[0]);
    // Closed positions are tracked again only when a positions list had been handed out before
    // pickling.
    c.env.track_closed = bool(c.pos_list);
    for (py::handle x : py::list(m[1])) c.pos_objs.push_back(py::reinterpret_borrow<py::object>(x));
    for (py::handle x : py::list(m[2])) c.pos_uids.push_back(x.cast<uint64_t>());
    for (py::handle x : py::list(m[3])) c.pos_entry_seen.push_back(py::reinterpret_borrow<py::object>(x));
    c.rew_list = null_if_none(m[4]);
    // rew_objs is refilled from the items the restored reward list holds now, not from a separate
    // saved copy.
    if (c.rew_list)
        for (py::handle x : snapshot(c.rew_list)) c.rew_objs.push_back(py::reinterpret_borrow<py::object>(x));
    c.records = m[5];
    c.trades_list = null_if_none(m[6]);
    c.closed_list = null_if_none(m[7]);
    c.trades_upto = m[8].cast<size_t>();
    c.closed_upto = m[9].cast<size_t>();
    // the clock of the positions and records comes with the views
    if (market[1].cast<bool>()) c.market_stale = true;
    else take_market(c);
    return c;
}

}  // namespace

void init_core(py::module_ &m) {
    // _ArenaCore pickles through get_state and set_state, and is local to this module.
    auto cls = py::class_<Core>(m, "_ArenaCore", py::module_local())
                   .def(py::init<>())
                   .def(py::pickle([](Core &c) { return get_state(c); }, [](py::tuple st) { return set_state(st); }));
    set_core_type(cls);
}

}  // namespace kta
