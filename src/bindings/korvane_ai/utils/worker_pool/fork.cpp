// A manager in a forked child.  The child inherits the parent's pool (whose
// idle-worker count names threads the child does not have, so a call handed
// to it never runs), its lock (perhaps held by a parent thread at the fork)
// and its notifier (a condition variable with the parent's waiters, which a
// broadcast or a destructor here may wait on for good).  None of them is used,
// closed, shut down nor freed here: they are kept referenced for good, and the
// child's first use puts fresh ones in their place.
#include "worker_pool.hpp"

namespace worker_pool {

void take_over(py::handle self) {
    pid_t parent = korvane::owner_of(self);
    py::object executor = korvane::imp("concurrent.futures")
                              .attr("ThreadPoolExecutor")(py::arg("max_workers") = self.attr("max_workers"),
                                                          py::arg("thread_name_prefix") = "korvane-worker");
    py::object lock = korvane::imp("threading").attr("RLock")();
    py::object settled = H.Notifier();
    py::set futures;
    // held until the parent's records are settled, so no caller sees them open
    korvane::PyLockGuard held(lock);
    if (!korvane::adopt(self, {{"executor", executor}, {"_lock", lock}, {"_futures", futures}, {"_settled", settled}}))
        return;  // another thread of this process took it over first: what was built here is dropped
    // Their calls run in the parent only: a wait on them here ends at once.
    py::str why("Task belongs to the parent process " + std::to_string(parent));
    for (auto id : py::list(self.attr("active_threads").attr("keys")())) settle(self, id, H.cancelled, py::none(), why);
    // a manager shut down before the fork stays shut down
    if (py::bool_(self.attr("_shutdown"))) executor.attr("shutdown")(py::arg("wait") = false);
    held.unlock();
    korvane::at_exit(self.attr("_close_waits"));  // as the constructor registers them
    korvane::at_exit(self.attr("shutdown"));
}

}  // namespace worker_pool
