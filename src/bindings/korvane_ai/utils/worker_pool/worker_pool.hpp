// Shared declarations of the worker_pool module's source files.
#pragma once

#include "korvane/glue.hpp"
#include "korvane/process.hpp"
#include "korvane/runtime.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace worker_pool {

// Wakes result waits and time-out monitors as soon as any record settles or
// any task's call ends; result waits still look again at least every 0.1 s,
// so a missed wake-up only costs one poll.
//
// At interpreter exit the manager's exit hook closes it: every wait returns
// at once, and the hook waits until no thread is left inside the waits and
// monitors below, so no native frame is waiting on another thread when the
// interpreter finalises (a thread woken then would run C++ clean-up without
// the GIL).
struct Notifier {
    using Clock = std::chrono::steady_clock;
    std::mutex m;
    std::condition_variable cv;
    std::uint64_t generation = 0;
    bool closing = false;
    int inside = 0;  // threads inside a wait or a monitor (see Inside)

    std::uint64_t current();
    void notify();
    bool is_closing();
    // Wait (GIL released) until the generation moves past `seen`, `timeout` s
    // pass or the notifier closes; false once closed (nothing more to wait for).
    bool wait(std::uint64_t seen, double timeout);
    // The same up to a deadline (none when !limited).
    bool wait_until(std::uint64_t seen, bool limited, Clock::time_point deadline);
    // Close, wake every wait and wait (GIL released) up to `grace` s for the
    // threads inside to leave.
    void close(double grace);

    // Marks the calling thread as inside for a scope (held with the GIL).
    struct Inside {
        explicit Inside(Notifier &n);
        ~Inside();
        Inside(const Inside &) = delete;
        Inside &operator=(const Inside &) = delete;
        Notifier &n;
    };
};

// A wait for records to settle: the caller's time limit (None or 0: none),
// counted from construction, and the manager's notifier, kept alive meanwhile.
struct SettleWait {
    SettleWait(py::handle self, py::object timeout);
    bool timed_out() const;  // the limit has passed
    double start;
    bool limited;
    double limit;
    py::object settled;
    Notifier &notifier;
    Notifier::Inside inside;
};

// Leaked handles filled once at module init.
struct Handles {
    py::handle module;
    py::handle ThreadInfo, Notifier;
    py::handle idle, running, completed, failed, cancelled;  // ThreadStatus members
};
extern Handles H;

// Fill the ThreadManager class namespace.
void init_tasks(py::dict ns);    // __init__, submit_task, _execute_task, _monitor_task, get_task_result
void init_control(py::dict ns);  // queries, cancellation, waiting, clean-up, stats, shutdown

// A manager serves the process that made it.  In a forked child the first use
// of a manager made by its parent gives it a pool, lock, notifier and set of
// calls of its own, and exit hooks for the child; the parent's unfinished
// records are settled there as cancelled (fork.cpp).  Every method starts here.
void take_over(py::handle self);
inline void own(py::handle self) { korvane::own_at_use(self, take_over); }
// The manager's lock, as this process's own.
inline py::object lock_of(py::handle self) { return korvane::owned_attr(self, KORVANE_NAME("_lock"), take_over); }

// Settle the record stored under `id` in active_threads (caller holds _lock):
// set status/end_time and one of result/error, then move it to completed_threads.
// Returns false when the id is no longer active.
bool settle(py::handle self, py::handle id, py::handle status, py::handle result, py::handle error);

// str(float(x)): the shortest decimal form, always with a fractional part.
std::string float_text(py::handle x);

}  // namespace worker_pool
