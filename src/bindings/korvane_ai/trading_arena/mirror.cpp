// Python mirrors of the core's positions, rewards and trade records.  They
// exist only once Python code asks for them; while they exist, Python is the
// authority between operations (read back before, written after each one).
#include <algorithm>
#include <cstdio>

#include "arena_binding.hpp"

namespace kta {

namespace {

py::object S(const char *s) { return py::reinterpret_borrow<py::object>(py::str(s)); }

// PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a valid value, so only a pending
// Python error marks a failure.
double as_double(py::handle o) {
    double v = PyFloat_AsDouble(o.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// Returns false, leaving ticks untouched, when the value does not suit the clock. A nanosecond
// clock takes datetime or numpy datetime64 values through pandas Timestamp; a bar clock takes
// integer-like values but refuses bool.
bool parse_entry(const Core &c, py::handle t, int64_t &ticks) {
    if (c.env.ns_clock()) {
        py::object dt = korvane::imp("datetime").attr("datetime");
        py::object d64 = korvane::imp("numpy").attr("datetime64");
        if (!py::isinstance(t, dt) && !py::isinstance(t, d64)) return false;
        ticks = korvane::imp("pandas").attr("Timestamp")(t).attr("value").cast<int64_t>();
        return true;
    }
    if (PyBool_Check(t.ptr()) || !(PyLong_Check(t.ptr()) || PyObject_HasAttrString(t.ptr(), "__index__"))) return false;
    ticks = py::cast<int64_t>(py::reinterpret_steal<py::object>(PyNumber_Index(t.ptr())));
    return true;
}

}  // namespace

// The entry time is rendered with the current market's clock, as a pandas Timestamp or a plain
// int.
py::object make_position(const Core &c, const arena::Position &p) {
    const auto &e = c.env;
    py::object obj = g_position_cls(S("default"), py::str(p.side), p.size, p.entry_price, p.current_price,
                                    clock_obj(c, p.entry_ticks, e.m.clock_id), 0.0, p.unrealized_pnl, p.stop_loss,
                                    p.take_profit, p.has_trailing ? py::object(py::float_(p.trailing_stop)) : py::none(),
                                    p.max_profit, p.max_loss);
    return obj;
}

namespace {

// When the trade's position still has a mirror object, side, size, entry price and entry time come
// from that object, so the record shows what Python set. Otherwise the core's values are used.
py::object make_record(Core &c, size_t i) {
    const arena::Trade t = c.env.trades.at(i);  // a copy: the reads below run Python code
    py::object obj;
    for (size_t k = 0; k < c.pos_uids.size() && k < c.pos_objs.size(); ++k)
        if (c.pos_uids[k] == t.pos_uid) obj = c.pos_objs[k];
    py::dict d;
    py::object entry_time = obj ? obj.attr("entry_time") : clock_obj(c, t.entry_ticks, t.clock_id);
    d["side"] = obj ? obj.attr("side") : py::object(py::str(t.side));
    d["entry_price"] = obj ? obj.attr("entry_price") : py::object(py::float_(t.entry_price));
    d["exit_price"] = t.exit_price;
    d["size"] = obj ? obj.attr("size") : py::object(py::float_(t.size));
    d["pnl"] = t.pnl;
    d["commission"] = t.commission;
    // The duration is computed from ticks when the core knows the entry or no object exists.
    // Example: entry tick 3 and exit tick 7 on a bar clock give int 4. Otherwise the object's own
    // duration is used.
    d["duration"] = t.entry_known || !obj ? span_obj(c, t.exit_ticks - t.entry_ticks, t.clock_id)
                                          : obj.attr("duration");
    d["entry_time"] = entry_time;
    d["exit_time"] = clock_obj(c, t.exit_ticks, t.clock_id);
    return d;
}

}  // namespace

void materialize_records(Core &c) {
    py::list records = c.records;
    // The length is read again on every pass because make_record runs Python code that may call
    // this function recursively. Appending only when the slot is still empty gives each trade
    // exactly one record.
    for (size_t i; (i = py::len(records)) < c.env.trades.size();) {
        py::object rec = make_record(c, i);
        if (py::len(records) == i) records.append(rec);  // else a nested call made it meanwhile
    }
}

void set_now(const Core &c, py::handle obj, const arena::Position &p) {
    if (p.entry_known) obj.attr("_korvane_now") = clock_obj(c, c.env.clock_now(), c.env.m.clock_id);
}

// A non-str side becomes empty, which makes is_long false. The entry time is parsed only when
// `entry` is set; otherwise the core's entry_ticks and entry_known stay as copied.
void read_position(const Core &c, py::handle obj, arena::Position &p, bool entry) {
    py::object side = obj.attr("side");
    p.side = PyUnicode_Check(side.ptr()) ? side.cast<std::string>() : std::string();
    p.is_long = p.side == "long";
    p.size = as_double(obj.attr("size"));
    p.entry_price = as_double(obj.attr("entry_price"));
    p.current_price = as_double(obj.attr("current_price"));
    p.unrealized_pnl = as_double(obj.attr("unrealized_pnl"));
    p.max_profit = as_double(obj.attr("max_profit"));
    p.max_loss = as_double(obj.attr("max_loss"));
    py::object ts = obj.attr("trailing_stop");
    p.has_trailing = !ts.is_none();
    p.trailing_stop = p.has_trailing ? as_double(ts) : 0.0;
    if (entry) p.entry_known = parse_entry(c, obj.attr("entry_time"), p.entry_ticks);
}

// The Python lists are read through owned snapshots and what the core knew
// through copies: the attribute reads run Python code, which may change both.
// The results are put in place at the end.
void sync_from_py(Core &c) {
    // Each listed object is matched by identity to the first unused known position, so its uid and
    // core fields carry over before the attributes overwrite them. An unmatched object keeps uid 0
    // and takes the next uid.
    if (c.pos_list) {
        py::list items = snapshot(c.pos_list);
        std::vector<arena::Position> known = c.env.positions;
        std::vector<py::object> known_objs = c.pos_objs, known_seen = c.pos_entry_seen;
        size_t nk = std::min({known.size(), known_objs.size(), known_seen.size()});
        std::vector<arena::Position> ps;
        std::vector<py::object> objs, seen;
        std::vector<uint64_t> uids;
        std::vector<bool> used(nk, false);
        for (py::handle obj : items) {
            arena::Position p;
            py::object entry = obj.attr("entry_time");
            bool parse = true;
            for (size_t k = 0; k < nk; ++k)
                if (known_objs[k].is(obj) && !used[k]) {
                    p = known[k];
                    // Entry time is parsed again only when Python replaced the entry_time object
                    // since it was last seen.
                    parse = !known_seen[k].is(entry);
                    used[k] = true;  // the same object listed twice counts as two positions
                    break;
                }
            if (p.uid == 0) p.uid = c.env.next_uid++;
            read_position(c, obj, p, parse);
            ps.push_back(std::move(p));
            uids.push_back(ps.back().uid);
            objs.push_back(py::reinterpret_borrow<py::object>(obj));
            seen.push_back(entry);
        }
        std::swap(c.env.positions, ps);
        std::swap(c.pos_objs, objs);
        std::swap(c.pos_uids, uids);
        std::swap(c.pos_entry_seen, seen);
    }
    if (c.rew_list) {
        py::list items = snapshot(c.rew_list);
        size_t n = py::len(items);
        // Identical float objects in the same order mean nothing changed. Any difference rebuilds
        // every value from the list.
        bool same = n == c.rew_objs.size();
        for (size_t i = 0; same && i < n; ++i) same = PyList_GET_ITEM(items.ptr(), i) == c.rew_objs[i].ptr();
        if (!same) {
            std::vector<double> values;
            std::vector<py::object> objs;
            for (size_t i = 0; i < n; ++i) {
                py::handle x = PyList_GET_ITEM(items.ptr(), i);  // held by the snapshot
                values.push_back(as_double(x));
                objs.push_back(py::reinterpret_borrow<py::object>(x));
            }
            std::swap(c.env.rewards, values);
            c.env.recount_rewards();
            std::swap(c.rew_objs, objs);
        }
    }
}

}  // namespace kta
