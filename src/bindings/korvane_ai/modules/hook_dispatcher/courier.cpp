// The webhook delivery queue: a prediction only queues its deliveries, and one
// worker thread per registry sends them, so a slow or dead hook never holds up
// the caller.  The worker takes the GIL only around the Python calls of one
// delivery and is joined from an atexit handler, before the interpreter
// finalises; a full queue drops the delivery with a warning instead of blocking.
// A worker serves the process that started it: a forked child starts its own
// and never joins, detaches nor signals its parent's.
#include "courier.hpp"

#include "korvane/process.hpp"

#include <chrono>

namespace hooks {

std::atomic<bool> exiting{false};

namespace {

const char *kLogger = "korvane_ai.modules.hook_dispatcher";

void send(const Delivery &d) {
    py::gil_scoped_acquire gil;
    try {
        try {
            int status = post_once(d);
            if (status < 200 || status >= 300) {
                std::string why = "HTTP status " + std::to_string(status);
                if (status >= 300 && status < 400) why += " (redirects are not followed)";
                korvane::log_warning(korvane::std_logger(kLogger), "Webhook delivery failed for " + d.webhook_id + ": " + why);
            }
        } catch (py::error_already_set &e) {
            korvane::log_warning(korvane::std_logger(kLogger),
                                 "Webhook delivery failed for " + d.webhook_id + ": " + korvane::error_text(e));
        } catch (const std::exception &e) {  // a refused target (py::value_error) and the like
            korvane::log_warning(korvane::std_logger(kLogger),
                                 "Webhook delivery failed for " + d.webhook_id + ": " + korvane::error_text(e));
        }
    } catch (...) {
        PyErr_Clear();  // logging itself failed: nothing sensible is left to report
    }
}

}  // namespace

Courier::Courier(std::size_t capacity) : cap_(capacity), owner_(korvane::this_process()) {}

void Courier::own() {
    if (owner_ == korvane::this_process()) return;
    new (&m_) std::mutex();
    new (&cv_) std::condition_variable();
    new (&idle_) std::condition_variable();
    new (&q_) std::deque<Delivery>();  // the copy may be mid-change: left as it is
    busy_ = false;
    started_ = false;
    finished_.store(false);
    if (worker_.joinable()) new std::thread(std::move(worker_));  // never destroyed: names no thread here
    owner_ = korvane::this_process();
}

bool Courier::runs_here() const { return owner_ == korvane::this_process() && started_; }

Offer Courier::offer(Delivery &&d, const std::shared_ptr<Courier> &self) {
    own();
    bool need_worker;
    {
        std::lock_guard lk(m_);
        if (stopping_ || exiting.load()) return Offer::Closed;
        if (q_.size() >= cap_) return Offer::Full;
        q_.push_back(std::move(d));
        need_worker = !started_;
        started_ = true;
        cv_.notify_one();
    }
    if (need_worker) {
        list_started(self);  // with the exit handler that will join it
        worker_ = std::thread([this] { run(); });
    }
    return Offer::Queued;
}

bool Courier::flush(double timeout) {
    std::unique_lock lk(m_);
    auto idle = [&] { return q_.empty() && !busy_; };
    if (timeout < 0) {
        idle_.wait(lk, idle);
        return true;
    }
    return idle_.wait_for(lk, std::chrono::duration<double>(timeout), idle);
}

std::size_t Courier::stop(bool drain) {
    std::lock_guard lk(m_);
    stopping_ = true;
    std::size_t dropped = drain ? 0 : q_.size();
    if (!drain) q_.clear();
    cv_.notify_all();
    return dropped;
}

void Courier::join() {
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void Courier::run() {
    for (;;) {
        Delivery d;
        {
            std::unique_lock lk(m_);
            cv_.wait(lk, [&] { return stopping_ || !q_.empty(); });
            if (q_.empty()) break;
            d = std::move(q_.front());
            q_.pop_front();
            busy_ = true;
        }
        send(d);
        std::lock_guard lk(m_);
        busy_ = false;
        if (q_.empty()) idle_.notify_all();
    }
    std::lock_guard lk(m_);
    idle_.notify_all();
    finished_.store(true);
}

}  // namespace hooks
