// The webhook delivery queue: a prediction only queues its deliveries, and one
// worker thread per registry sends them, so a slow or dead hook never holds up
// the caller.  The worker takes the GIL only around the Python calls of one
// delivery and is joined from an atexit handler, before the interpreter
// finalises; a full queue drops the delivery with a warning instead of blocking.
#include "hooks.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace hooks {

namespace {

const char *kLogger = "korvane_ai.modules.hook_dispatcher";

std::atomic<bool> exiting{false};  // the exit handler ran: nothing new is queued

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

class Courier {
public:
    explicit Courier(std::size_t capacity) : cap_(capacity) {}

    Offer offer(Delivery &&d, const std::shared_ptr<Courier> &self) {
        bool need_worker;
        {
            std::lock_guard lk(m_);
            if (stopping_ || exiting.load()) return Offer::Closed;
            if (q_.size() >= cap_) return Offer::Full;
            q_.push_back(std::move(d));
            need_worker = pid_ != ::getpid();  // first use, or a forked child without the worker
            if (need_worker) pid_ = ::getpid();
            cv_.notify_one();
        }
        if (need_worker) start(self);
        return Offer::Queued;
    }

    bool flush(double timeout) {
        std::unique_lock lk(m_);
        auto idle = [&] { return q_.empty() && !busy_; };
        if (timeout < 0) {
            idle_.wait(lk, idle);
            return true;
        }
        return idle_.wait_for(lk, std::chrono::duration<double>(timeout), idle);
    }

    // Ends the worker: with `drain`, after the queued deliveries; otherwise after
    // the one in flight, the rest being dropped (counted).
    std::size_t stop(bool drain) {
        std::lock_guard lk(m_);
        stopping_ = true;
        std::size_t dropped = drain ? 0 : q_.size();
        if (!drain) q_.clear();
        cv_.notify_all();
        return dropped;
    }

    void join() {
        if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
    }
    bool finished() const { return finished_.load(); }

private:
    void start(const std::shared_ptr<Courier> &self);
    void run() {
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

    std::mutex m_;
    std::condition_variable cv_, idle_;
    std::deque<Delivery> q_;
    std::size_t cap_;
    bool stopping_ = false, busy_ = false;
    pid_t pid_ = 0;
    std::atomic<bool> finished_{false};
    std::thread worker_;
};

// Couriers whose worker was started, kept until the exit handler has joined them
// (so no worker ever destroys its own thread object).
std::mutex registry_m;
std::vector<std::shared_ptr<Courier>> &registry() {
    static auto *r = new std::vector<std::shared_ptr<Courier>>();
    return *r;
}

void at_exit() {
    exiting.store(true);
    std::vector<std::shared_ptr<Courier>> all;
    {
        std::lock_guard lk(registry_m);
        all.swap(registry());
    }
    std::size_t dropped = 0;
    for (auto &c : all) dropped += c->stop(/*drain=*/false);
    if (dropped > 0) {
        korvane::log_warning(korvane::std_logger(kLogger),
                             "Interpreter exit: dropped " + std::to_string(dropped) + " queued webhook deliveries");
    }
    py::gil_scoped_release release;  // the workers may be waiting for the GIL
    for (auto &c : all) c->join();
}

void Courier::start(const std::shared_ptr<Courier> &self) {
    KORVANE_ONCE(korvane::imp("atexit").attr("register")(py::cpp_function(&at_exit)));
    if (worker_.joinable()) worker_.detach();  // a forked child's copy of the parent's worker: not running here
    worker_ = std::thread([this] { run(); });
    std::lock_guard lk(registry_m);
    auto &all = registry();
    // Workers of registries that were dropped have drained their queue and ended: reap them.
    for (auto it = all.begin(); it != all.end();) {
        if ((*it)->finished()) {
            (*it)->join();
            it = all.erase(it);
        } else {
            ++it;
        }
    }
    all.push_back(self);
}

// What the registry keeps: dropping it lets the worker finish the queue and end.
struct Handle {
    std::shared_ptr<Courier> c;
    Handle() = default;
    Handle(Handle &&) noexcept = default;
    Handle &operator=(Handle &&) noexcept = default;
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle() {
        if (c) c->stop(/*drain=*/true);
    }
};

}  // namespace

void add_courier_type(py::module_ &m) {
    py::class_<Handle>(m, "_WebhookQueue", py::module_local());
}

py::object new_courier(std::size_t capacity) {
    Handle h;
    h.c = std::make_shared<Courier>(capacity);
    return py::cast(std::move(h));
}

Offer courier_offer(py::handle courier, Delivery &&d) {
    Handle &h = courier.cast<Handle &>();
    return h.c->offer(std::move(d), h.c);
}

bool flush_webhooks(py::object self, py::object timeout) {
    double t = -1;
    if (!timeout.is_none()) {
        if (PyBool_Check(timeout.ptr()) || (!PyFloat_Check(timeout.ptr()) && !PyLong_Check(timeout.ptr())))
            korvane::raise_arg_type("timeout", "float or None", timeout);
        t = timeout.cast<double>();
        if (!(t >= 0)) throw py::value_error("timeout must be a non-negative number of seconds");
    }
    std::shared_ptr<Courier> c = py::object(self.attr("_webhook_queue")).cast<Handle &>().c;
    py::gil_scoped_release release;  // the worker needs the GIL to finish
    return c->flush(t);
}

}  // namespace hooks
