// The webhook delivery queue of one registry (courier.cpp) and the couriers of
// the process with their exit handler (couriers.cpp).
#pragma once

#include "hooks.hpp"

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace hooks {

extern std::atomic<bool> exiting;  // the exit handler ran: nothing new is queued

class Courier {
public:
    explicit Courier(std::size_t capacity);

    // Under the GIL, before any other use in this process.  A forked child's copy
    // has no worker, and its locks may have been held by the parent's worker at the
    // fork: it gets fresh ones and an empty queue (the parent sends its own
    // deliveries), and the parent's thread object is left unjoined for good.
    void own();
    // Its worker runs in this process (the exit handler joins only those).
    bool runs_here() const;

    Offer offer(Delivery &&d, const std::shared_ptr<Courier> &self);
    bool flush(double timeout);
    // Ends the worker: with `drain`, after the queued deliveries; otherwise after
    // the one in flight, the rest being dropped (counted).
    std::size_t stop(bool drain);
    void join();
    bool finished() const { return finished_.load(); }

private:
    void run();

    std::mutex m_;
    std::condition_variable cv_, idle_;
    std::deque<Delivery> q_;
    std::size_t cap_;
    bool stopping_ = false, busy_ = false, started_ = false;
    pid_t owner_;
    std::atomic<bool> finished_{false};
    std::thread worker_;
};

// Lists a courier whose worker is about to start, with this process's exit handler.
void list_started(const std::shared_ptr<Courier> &c);

}  // namespace hooks
