// What a training run marks on the facade, and undoing it in a forked child.
// A run sets is_training and each member's task marks it "training"; the run's
// own end settles them.  A child forked meanwhile has none of the run's
// threads, so nothing would settle them there: its train would skip those
// members and its predict leave them out.  So each mark keeps what it replaced,
// and a child, as it starts, puts that back.
#include "conductor.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvane::conductor {
namespace {

// id(facade) -> [facade, is_training before the run (g_none: no run now),
//                {member: its state before its task (g_none: it had none)}]
// for each facade with a run or a member's task under way.  Python containers
// only: one that drops an entry is consistent before it frees anything, so a
// fork (from a thread that holds the GIL) finds each entry whole.
py::handle g_marks;
py::handle g_none;

bool unset(py::handle v) { return v.ptr() == g_none.ptr(); }

py::object key_of(py::handle self) { return py::int_(reinterpret_cast<std::uintptr_t>(self.ptr())); }

// The facade's entry; none when it has none and `make` is false.
std::optional<py::list> entry_of(py::handle self, bool make) {
    py::object key = key_of(self);
    PyObject *e = PyDict_GetItemWithError(g_marks.ptr(), key.ptr());
    if (e == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (e != nullptr) return py::reinterpret_borrow<py::list>(e);
    if (!make) return std::nullopt;
    py::list fresh;
    fresh.append(self);
    fresh.append(g_none);
    fresh.append(py::dict());
    if (PyDict_SetItem(g_marks.ptr(), key.ptr(), fresh.ptr()) != 0) throw py::error_already_set();
    return fresh;
}

// Drops the entry once no run and no member's task has anything to undo.
void drop_if_settled(py::handle self, const py::list &entry) {
    if (!unset(entry[1]) || py::len(entry[2]) != 0) return;
    if (PyDict_DelItem(g_marks.ptr(), key_of(self).ptr()) != 0) throw py::error_already_set();
}

void restore_in_child() {
    py::list entries(py::reinterpret_borrow<py::dict>(g_marks).attr("values")());
    PyDict_Clear(g_marks.ptr());  // the child's own runs start afresh
    for (py::handle e : entries) {
        py::list entry = py::reinterpret_borrow<py::list>(e);
        py::object facade = entry[0];
        try {
            if (!unset(entry[1])) facade.attr("is_training") = entry[1];
            py::object states = facade.attr("model_states");
            for (auto kv : py::reinterpret_borrow<py::dict>(entry[2])) {
                if (unset(kv.second)) states.attr("pop")(kv.first, py::none());
                else states[kv.first] = kv.second;
            }
        } catch (py::error_already_set &err) {
            err.discard_as_unraisable(facade);
        }
    }
}

}  // namespace

void run_begins(py::object self) {
    py::list entry = *entry_of(self, true);
    if (unset(entry[1])) entry[1] = py::getattr(self, "is_training", py::bool_(false));
    self.attr("is_training") = true;
}

void run_ends(py::object self) {
    self.attr("is_training") = false;
    auto entry = entry_of(self, false);
    if (!entry) return;
    (*entry)[1] = g_none;
    drop_if_settled(self, *entry);
}

void set_member_state(py::object self, py::handle name, const char *state) {
    PyLockGuard guard(owned(self, "lock"));
    py::object states = self.attr("model_states");
    if (std::string_view(state) == "training") {
        py::dict before = (*entry_of(self, true))[2];
        if (!before.contains(name)) before[name] = states.attr("get")(name, g_none);
        states[name] = state;
        return;
    }
    states[name] = state;
    auto entry = entry_of(self, false);
    if (!entry) return;
    (*entry)[2].attr("pop")(name, py::none());
    drop_if_settled(self, *entry);
}

void init_run_marks() {
    g_marks = korvane::leak(py::dict());
    g_none = korvane::leak(imp("builtins").attr("object")());
    imp("os").attr("register_at_fork")(py::arg("after_in_child") = py::cpp_function(&restore_in_child));
}

}  // namespace korvane::conductor
