// Wake-ups of result waits and time-out monitors, and their closing at exit.
#include "worker_pool.hpp"

namespace worker_pool {

// The generation a waiter records before checking its condition. Any later notify makes it differ.
std::uint64_t Notifier::current() {
    std::lock_guard<std::mutex> lock(m);
    return generation;
}

// The count is bumped under the mutex so no waiter between its check and its sleep misses it. The
// notify comes after the mutex is released.
void Notifier::notify() {
    {
        std::lock_guard<std::mutex> lock(m);
        ++generation;
    }
    cv.notify_all();
}

bool Notifier::is_closing() {
    std::lock_guard<std::mutex> lock(m);
    return closing;
}

// Returns true on a wake-up or on reaching the deadline, and false once the notifier is closing.
// The GIL is let go only while blocked, so other Python threads can settle tasks meanwhile.
bool Notifier::wait_until(std::uint64_t seen, bool limited, Clock::time_point deadline) {
    // once closed the GIL is never let go here: the interpreter may be finalising
    if (is_closing()) return false;
    bool open;
    {
        py::gil_scoped_release release;
        std::unique_lock<std::mutex> lock(m);
        // The predicate makes spurious wake-ups go back to sleep. Only a new generation or closing
        // ends the wait.
        auto moved = [&] { return closing || generation != seen; };
        if (limited) {
            cv.wait_until(lock, deadline, moved);
        } else {
            cv.wait(lock, moved);
        }
        open = !closing;
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();  // Ctrl-C during a wait
    return open;
}

// Turns a relative wait in seconds into an absolute deadline. For example, 0.1 gives now plus 100
// ms.
bool Notifier::wait(std::uint64_t seen, double timeout) {
    return wait_until(seen, true, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(timeout)));
}

// Marks the notifier as closing and wakes every waiter. It then waits up to grace seconds for the
// count of waits in progress to reach zero.
void Notifier::close(double grace) {
    {
        std::lock_guard<std::mutex> lock(m);
        closing = true;
        ++generation;
    }
    cv.notify_all();
    py::gil_scoped_release release;
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, std::chrono::duration<double>(grace), [&] { return inside == 0; });
}

// Counts a wait in progress for as long as the guard lives, so close can wait for it to leave.
Notifier::Inside::Inside(Notifier &n) : n(n) {
    std::lock_guard<std::mutex> lock(n.m);
    ++n.inside;
}

// Every thread is woken, because close may be blocked on the count reaching zero.
Notifier::Inside::~Inside() {
    {
        std::lock_guard<std::mutex> lock(n.m);
        --n.inside;
    }
    n.cv.notify_all();
}

// A timeout of None or 0 means no limit. own runs before _settled is read, so in a forked child
// the notifier is the child's own.
SettleWait::SettleWait(py::handle self, py::object timeout)
    : start(korvane::wall_clock()),
      limited(!timeout.is_none() && py::bool_(timeout)),
      limit(limited ? korvane::require_number(timeout, "timeout") : 0.0),
      settled((own(self), self.attr(KORVANE_NAME("_settled")))),
      notifier(settled.cast<Notifier &>()),
      inside(notifier) {}

// Measured on the wall clock from construction. For example, a limit of 5 is passed once more than
// 5 seconds have gone by.
bool SettleWait::timed_out() const { return limited && korvane::wall_clock() - start > limit; }

}  // namespace worker_pool
