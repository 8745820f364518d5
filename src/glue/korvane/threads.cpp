#include "korvane/threads.hpp"

#include "common/cpus.hpp"
#include "common/openmp_env.hpp"
#include "korvane/process.hpp"

#include <algorithm>
#include <string>

namespace py = pybind11;

namespace korvane::threads {

namespace {

// Members training at once in this process, kept on the package module as
// (pid, count): every extension module links its own copy of this file, and a
// forked child's count starts at 0.  Read and written with the GIL held.
constexpr const char *kMembersAttr = "_members_at_once";

unsigned members_now() {
    py::object pkg = py::module_::import("korvane_ai");
    py::object v = py::getattr(pkg, kMembersAttr, py::none());
    if (!PyTuple_Check(v.ptr()) || py::len(v) != 2) return 0;
    py::tuple t = py::reinterpret_borrow<py::tuple>(v);
    return t[0].cast<long>() == long(this_process()) ? t[1].cast<unsigned>() : 0;
}

void add_members(long delta) {
    long now = long(members_now()) + delta;
    py::module_::import("korvane_ai").attr(kMembersAttr) = py::make_tuple(long(this_process()), std::max(0L, now));
}

unsigned config_threads(py::handle config) {
    if (!config || config.is_none() || !py::hasattr(config, "get")) return 0;
    py::object v = config.attr("get")("num_threads", py::none());
    if (v.is_none()) return 0;
    if (!PyLong_CheckExact(v.ptr()) || v.cast<long long>() < 1)
        throw py::value_error("num_threads must be a positive whole number or None, not " +
                              py::repr(v).cast<std::string>());
    return unsigned(std::min<long long>(v.cast<long long>(), 1 << 20));
}

}  // namespace

void check_setting() {
    if (core::env_count("KORVANE_AI_NUM_THREADS") < 0)
        throw py::value_error(std::string("KORVANE_AI_NUM_THREADS must be a positive whole number, not ") +
                              py::repr(py::str(std::getenv("KORVANE_AI_NUM_THREADS"))).cast<std::string>());
}

unsigned process_threads(py::handle config) {
    if (unsigned n = config_threads(config)) return n;
    check_setting();
    return core::default_process_threads();
}

bool user_fixed() { return core::user_set("OMP_NUM_THREADS"); }

MembersAtOnce::MembersAtOnce(unsigned count) : count_(count), owner_(long(this_process())) {
    if (count_ > 0) add_members(long(count_));
}

MembersAtOnce::~MembersAtOnce() {
    if (count_ == 0 || owner_ != long(this_process())) return;
    py::gil_scoped_acquire gil;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);  // an exception on its way out stays set
    try {
        add_members(-long(count_));
    } catch (py::error_already_set &) {
    }
    PyErr_Restore(type, value, tb);
}

py::object member_threads(py::handle config) {
    unsigned n = process_threads(config);  // a bad setting is reported even when the user fixed OpenMP's
    if (config_threads(config) == 0 && user_fixed()) return py::none();
    unsigned members = members_now();
    return py::int_(members > 1 ? std::max(1u, n / members) : n);
}

void resettle(py::handle config) {
    unsigned n = config_threads(config);
    check_setting();
    unsigned before = core::written_threads();
    core::settle_openmp_env(n);
    unsigned now = core::written_threads();
    if (now == 0) return;
    // torch reads OMP_NUM_THREADS at each thread's first parallel call; one that
    // already ran keeps the count it read, unless it is told.  A count the
    // package never wrote is the user's (torch.set_num_threads).
    py::object modules = py::module_::import("sys").attr("modules");
    if (!modules.contains("torch")) return;
    py::object torch = modules["torch"];
    long current = torch.attr("get_num_threads")().cast<long>();
    if (current != long(now) && (current == long(before) || current == long(core::replaced_threads())))
        torch.attr("set_num_threads")(now);
}

}  // namespace korvane::threads
