// Shared declarations of the trading_arena binding files.
#pragma once

#include <pybind11/numpy.h>

#include <algorithm>
#include <vector>

#include "arena/arena.hpp"
#include "common/numeric.hpp"
#include "korvane/glue.hpp"

namespace arena = korvane::core::arena;

namespace kta {

// What a bar frame's values live in: the frame, its block manager, the
// manager's blocks and its two axes.  Replacing, adding or removing a column,
// renaming or re-indexing gives one of them a new identity; column views taken
// from an unchanged layout read the frame's current values.
struct FrameSig {
    py::object frame, mgr, blocks, ax0, ax1;  // mgr null: layout unknown, views are taken afresh
};

// The last info map of an environment, the template of the next, with its values (borrowed from
// it); a copied core starts without one.
struct InfoCache {
    py::object tmpl;
    PyObject *vals[13] = {};
    InfoCache() = default;
    InfoCache(const InfoCache &) {}
    InfoCache &operator=(const InfoCache &) {
        tmpl = py::object();
        return *this;
    }
    InfoCache(InfoCache &&o) noexcept : tmpl(std::move(o.tmpl)) { std::copy(o.vals, o.vals + 13, vals); }
    InfoCache &operator=(InfoCache &&o) noexcept {
        tmpl = std::move(o.tmpl);
        std::copy(o.vals, o.vals + 13, vals);
        return *this;
    }
};

// The C++ state of one BaseEnvironment, stored in the instance __dict__ as `_core`.
// Python code may run at every call into Python (attribute reads, __float__,
// logging, overrides, even a garbage collection), and may then reset, step or
// reconfigure the same environment: native code keeps no pointer, iterator or
// borrowed reference into this state or into Python lists across such a call.
struct Core {
    arena::Env env;
    py::dict raw;  // configuration values exactly as given
    py::object max_steps = py::none();  // raw["max_episode_steps"]
    InfoCache info;

    // bar frame and its column views
    py::object market = py::none();
    bool market_stale = true;          // views must be taken before the next read
    FrameSig sig;                      // layout the views were taken from
    py::object time_arr;
    std::vector<py::object> col_arrs;  // per frame column: the float64 values (or null)
    std::vector<bool> col_is_view;     // values share the frame's memory (see in-place edits)
    bool has_copies = false;           // some column was converted by copy (taken again at reset)
    std::vector<py::object> clock_tz;  // per clock (index = clock_id): tz of the time index
    std::vector<bool> clock_ns;        // per clock: bar timestamps (ns) rather than bar numbers

    // Python mirrors, created only when Python code asks for them
    py::object pos_list;  // null: not handed out
    std::vector<py::object> pos_objs;
    std::vector<uint64_t> pos_uids;
    std::vector<py::object> pos_entry_seen;  // entry_time object last parsed, per mirrored position
    py::object rew_list;
    std::vector<py::object> rew_objs;  // the list's items as last read or written (held)
    py::list records;  // trade-record dicts made so far, aligned with env.trades
    py::object trades_list, closed_list;
    size_t trades_upto = 0, closed_upto = 0;

    // internal operations the instance's class overrides (bit per Hook), cached per class version
    PyTypeObject *checked_type = nullptr;
    unsigned checked_tag = 0;
    uint32_t hooks = 0;
    bool plain_reset = false;  // the base class's reset is gymnasium's own (a no-op without a seed)

    // the thread running an operation on this environment (nested calls of that thread count in
    // depth); read and written under the GIL only
    PyThreadState *owner = nullptr;
    int depth = 0;
};

// Marks `c` in use by the calling thread for one operation; a call from another
// thread meanwhile raises RuntimeError instead of racing it.
class Busy {
   public:
    explicit Busy(Core &c);
    ~Busy() {
        if (--c_.depth == 0) c_.owner = nullptr;
    }
    Busy(const Busy &) = delete;
    Busy &operator=(const Busy &) = delete;

   private:
    Core &c_;
};

// One operation on an environment: holds its core object for the whole call
// (Python code may replace or delete `_core` meanwhile) and marks it busy.
class Use {
   public:
    explicit Use(py::handle self);
    Core &operator*() const { return *c_; }
    Core *operator->() const { return c_; }
    PyObject *instance_dict() const { return dict_.ptr(); }

   private:
    py::object dict_, holder_;
    Core *c_;
    Busy busy_;
};

// Internal operations that the base operations call through the instance.
enum Hook : int {
    kExec, kUpdPos, kUpdEq, kReward, kTerm, kState, kInfo,  // called by step
    kOpen, kClose,                                           // by _execute_action (_close_positions also by _update_positions)
    kRisk, kSize, kImpact,                                   // by _open_position
    kShould,                                                 // by _update_positions
    kPosF, kAccF, kRiskF, kMktF,                             // by _get_state
    kNumHooks
};
constexpr uint32_t bit(Hook h) { return 1u << h; }
constexpr uint32_t kOpenHooks = bit(kRisk) | bit(kSize) | bit(kImpact);
constexpr uint32_t kExecHooks = bit(kOpen) | bit(kClose) | kOpenHooks;
constexpr uint32_t kUpdPosHooks = bit(kShould) | bit(kClose);
constexpr uint32_t kGroupHooks = bit(kPosF) | bit(kAccF) | bit(kRiskF) | bit(kMktF);

extern py::handle g_env_cls, g_position_cls, g_order_cls, g_logger;

// The core without holding or marking it: for reads that run no Python code.
Core &core_of(py::handle self);
void set_core_type(py::handle type);  // the _ArenaCore class, for the exact-type fast path

// market.cpp
// ValueError (the glue's column check) when one of the bar labels names more
// than one column of `frame`; None and objects without columns pass.
void check_bar_labels(py::handle frame);
void take_market(Core &c, bool at_reset = false);
bool same_layout(const Core &c);
inline void ensure_market(Core &c) {
    if (c.market_stale || !same_layout(c)) take_market(c);
}
py::object clock_obj(const Core &c, int64_t ticks, uint32_t clock_id);
py::object span_obj(const Core &c, int64_t ticks, uint32_t clock_id);

// mirror.cpp
void sync_from_py(Core &c);
void sync_to_py(Core &c);
void read_position(const Core &c, py::handle obj, arena::Position &p, bool parse_entry);
py::object positions_list(Core &c);
py::object rewards_list(Core &c);
py::object trades_list(Core &c);
py::object closed_list(Core &c);
void drop_episode_mirrors(Core &c);
void drain_events(Core &c);

// Runs `f` on the core with the Python mirrors read before and written after.
template <typename F>
auto guarded(Core &c, F &&f) {
    ensure_market(c);
    sync_from_py(c);
    try {
        if constexpr (std::is_void_v<decltype(f())>) {
            f();
            drain_events(c);
            sync_to_py(c);
        } else {
            auto r = f();
            drain_events(c);
            sync_to_py(c);
            return r;
        }
    } catch (...) {
        c.env.events.clear();
        sync_to_py(c);
        throw;
    }
}

// ops.cpp, fast.cpp: the episode loop
int64_t action_value(py::handle a);
py::object step_hooked(Core &c, py::object self, py::object action, int64_t a, uint32_t hooks);
void add_episode_loop(py::handle cls);  // after the class is made

// files
void init_records(py::module_ &m);
void init_core(py::module_ &m);
py::dict env_namespace();
void add_properties(py::dict &ns);
void add_operations(py::dict &ns);
void add_reports(py::dict &ns);
void add_store(py::dict &ns);

// reports.cpp
py::dict info_dict(Core &c);
py::object state_array(Core &c);
py::object fill_state(Core &c);  // the observation of the core's state; runs no Python code
py::dict reset_info(Core &c);

// hooks.cpp: a subclass's override is called where the core would use its own version
void capture_hooks();
uint32_t hooks_of(Core &c, py::handle self);
py::object call_hook(py::handle self, Hook h);
py::object call_hook(py::handle self, Hook h, py::object a);
py::object call_hook(py::handle self, Hook h, py::object a, py::object b);
py::object call_hook(py::handle self, Hook h, py::object a, py::object b, py::object c);
bool truthy(py::handle v);
void update_positions_impl(Core &c, py::handle self, uint32_t hooks);
void open_impl(Core &c, py::handle self, const std::string &side, double price, uint32_t hooks);
py::object state_impl(Core &c, py::handle self, uint32_t hooks);

// settings.cpp: the configuration keys in reading order; apply_setting stores a value as given
// and its numeric reading in the core
struct SettingKey {
    const char *name;
    int key;  // arena::Key, or -1 for keys handled apart
};
constexpr int kNumSettings = 18;
extern const SettingKey kSettingKeys[kNumSettings];
void apply_setting(Core &c, const std::string &name, py::object value);

// An owned copy of a list's items as they are now.
py::list snapshot(py::handle list);

}  // namespace kta
