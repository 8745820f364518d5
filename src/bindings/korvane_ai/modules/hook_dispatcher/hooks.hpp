#pragma once

#include "korvane/glue.hpp"
#include "korvane/pydef.hpp"

#include <string>
#include <utility>
#include <vector>

namespace hooks {

struct Outcome {
    long called = 0;  // callbacks run, plus webhook deliveries queued
    long failed = 0;  // callbacks that raised, deliveries dropped, plus a firing that ended early
};

// Fires every callback registered under `trigger` with a fresh copy of kwargs.
Outcome fire(py::handle self, py::handle trigger, py::dict kwargs);

// Queues an event for the matching webhooks; same counting.
Outcome deliver(py::handle self, const std::string &event, py::dict data);

void add_registry_ops(py::dict &ns, py::object mod);
void add_webhook_ops(py::module_ &m, py::dict &ns, py::object mod);
py::object new_secret_store();

// One webhook POST, prepared on the caller's thread (body and signature fixed
// at the time of the event) and sent later by the registry's worker thread.
struct Delivery {
    std::string webhook_id;
    std::string url;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    double timeout = 5.0;
    bool allow_private = false;
};

// The registry's delivery queue: bounded, served by one worker thread started
// on first use; the worker holds the GIL only while it talks to Python and is
// stopped and joined at interpreter exit (atexit), before finalisation.
void add_courier_type(py::module_ &m);
py::object new_courier(std::size_t capacity);
enum class Offer { Queued, Full, Closed /* interpreter exiting */ };
Offer courier_offer(py::handle courier, Delivery &&d);
// CallbackManager.flush_webhooks(timeout=None): waits until every queued delivery
// of the registry has been sent; False when the timeout (seconds) passed first.
bool flush_webhooks(py::object self, py::object timeout);

// Settings read at every use: private targets allowed (config key
// "webhook_allow_private" or env KORVANE_AI_WEBHOOK_ALLOW_PRIVATE), the per-request
// timeout ("webhook_timeout", 5 s) and the queue size ("webhook_queue_size", 1000).
bool allow_private(py::handle self);
double webhook_timeout(py::handle self);
std::size_t queue_size(py::handle config);

// Raises ValueError for a URL that is not http(s) with a host, and when its host resolves to a loopback, link-local,
// private, multicast, reserved or unspecified address (unless allowed).
void check_target(const std::string &url, bool allow_private);
// Under the GIL: sends one delivery to a checked address, following no
// redirect.  Answers the HTTP status; raises on network or refusal errors.
int post_once(const Delivery &d);

}  // namespace hooks
