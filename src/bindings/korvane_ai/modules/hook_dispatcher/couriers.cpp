// The process's couriers, their exit handler and the registry's face to Python.
#include "courier.hpp"

#include "korvane/process.hpp"

#include <vector>

namespace hooks {

namespace {

const char *kLogger = "korvane_ai.modules.hook_dispatcher";

// Couriers whose worker was started, kept until the exit handler has joined them
// (so no worker ever destroys its own thread object).  A forked child's copies of
// its parent's stay listed for good, never joined nor destroyed: their thread
// objects name no thread there.
std::mutex registry_m;
std::vector<std::shared_ptr<Courier>> &registry() {
    static auto *r = new std::vector<std::shared_ptr<Courier>>();
    return *r;
}

// This process's exit handler: its own couriers only.
void at_exit() {
    exiting.store(true);
    std::vector<std::shared_ptr<Courier>> all;
    {
        std::lock_guard lk(registry_m);
        auto &kept = registry();
        for (auto it = kept.begin(); it != kept.end();) {
            if ((*it)->runs_here()) {
                all.push_back(*it);
                it = kept.erase(it);
            } else {
                ++it;
            }
        }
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

// What the registry keeps: dropping it lets the worker finish the queue and end.
struct Handle {
    std::shared_ptr<Courier> c;
    Handle() = default;
    Handle(Handle &&) noexcept = default;
    Handle &operator=(Handle &&) noexcept = default;
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle() {
        if (!c) return;
        c->own();
        c->stop(/*drain=*/true);
    }
};

}  // namespace

void list_started(const std::shared_ptr<Courier> &c) {
    static pid_t exit_handler_of = 0;  // under the GIL
    if (exit_handler_of != korvane::this_process()) {
        korvane::at_exit(py::cpp_function(&at_exit));
        exit_handler_of = korvane::this_process();
    }
    std::lock_guard lk(registry_m);
    auto &all = registry();
    // Workers of registries that were dropped have drained their queue and ended: reap them.
    bool listed = false;
    for (auto it = all.begin(); it != all.end();) {
        if (*it != c && (*it)->runs_here() && (*it)->finished()) {
            (*it)->join();
            it = all.erase(it);
        } else {
            listed = listed || *it == c;  // a forked child's copy, listed by its parent
            ++it;
        }
    }
    if (!listed) all.push_back(c);
}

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
    c->own();
    py::gil_scoped_release release;  // the worker needs the GIL to finish
    return c->flush(t);
}

}  // namespace hooks
