// Shared declarations of the worker_pool module's source files.
#pragma once

#include "korvane/glue.hpp"
#include "korvane/runtime.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace worker_pool {

// Wakes result waits as soon as any record settles; the waits still look
// again at least every 0.1 s, so a missed wake-up only costs one poll.
struct Notifier {
    std::mutex m;
    std::condition_variable cv;
    std::uint64_t generation = 0;

    std::uint64_t current();
    void notify();
    // Wait (GIL released) until the generation moves past `seen` or `timeout` s pass.
    void wait(std::uint64_t seen, double timeout);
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

// Settle the record stored under `id` in active_threads (caller holds _lock):
// set status/end_time and one of result/error, then move it to completed_threads.
// Returns false when the id is no longer active.
bool settle(py::handle self, py::handle id, py::handle status, py::handle result, py::handle error);

// str(float(x)): the shortest decimal form, always with a fractional part.
std::string float_text(py::handle x);

}  // namespace worker_pool
