// Close-order and prediction notices (fired as the triggers "close_order" and
// "prediction") and webhooks that receive them as signed JSON POSTs, queued for
// the registry's worker thread (courier.cpp).  Secrets live in a C++ store,
// never in a webhook object, a log line or an answer.
#include "hooks.hpp"

#include <unordered_map>

namespace hooks {

using korvane::Kind;

namespace {

// The store maps webhook id to secret. It is held per manager in _webhook_secrets as a bound C++
// object, so the secrets are not Python attributes.
struct SecretStore {
    std::unordered_map<std::string, std::string> secrets;
};

// The cast fails if _webhook_secrets does not hold a _SecretStore.
SecretStore &secrets_of(py::handle self) { return self.attr("_webhook_secrets").cast<SecretStore &>(); }

// This is a plain py::handle that holds no reference of its own. It is set by add_webhook_ops,
// which create_impl depends on having run.
py::handle webhook_cls;

std::string now_iso() {
    py::object dt = korvane::imp("datetime");
    // The datetime is timezone-aware UTC, so the text ends in "+00:00".
    return dt.attr("datetime").attr("now")(dt.attr("timezone").attr("utc")).attr("isoformat")().cast<std::string>();
}

// The delivery of one event to one webhook, fixed now: body, time stamp and signature.
Delivery prepare(py::handle self, py::handle wh, const std::string &event, py::dict data) {
    Delivery d;
    d.webhook_id = wh.attr("webhook_id").cast<std::string>();
    d.url = wh.attr("url").cast<std::string>();
    py::dict payload;
    payload["event"] = event;
    payload["webhook_id"] = wh.attr("webhook_id");
    payload["timestamp"] = now_iso();
    payload["data"] = data;
    // With default=str, values JSON cannot encode become their str() text instead of raising.
    py::bytes body = korvane::imp("json").attr("dumps")(payload, py::arg("default") = korvane::builtin("str"))
                         .attr("encode")("utf-8");
    d.body = body.cast<std::string>();
    d.headers = {{"Content-Type", "application/json"}, {"X-Korvane-Event", event}};
    auto &store = secrets_of(self).secrets;
    auto it = store.find(d.webhook_id);
    // Only a present, non-empty secret signs. Webhooks created without one never have an entry.
    if (it != store.end() && !it->second.empty()) {
        // This is an HMAC-SHA256 over exactly the bytes that will be sent. The header value is
        // "sha256=" followed by 64 hex digits.
        py::object mac = korvane::imp("hmac").attr("new")(py::bytes(it->second), body, korvane::imp("hashlib").attr("sha256"));
        d.headers.emplace_back("X-Korvane-Signature", "sha256=" + mac.attr("hexdigest")().cast<std::string>());
    }
    // Both settings are read now and fixed in the delivery. A bad webhook_timeout raises here, and
    // deliver counts that as a failure.
    d.timeout = webhook_timeout(self);
    d.allow_private = allow_private(self);
    return d;
}

}  // namespace

// Deliveries are only queued here; the registry's worker sends them.
Outcome deliver(py::handle self, const std::string &event, py::dict data) {
    Outcome o;
    // The values are copied into a list first, so webhooks created or deleted during the loop do
    // not disturb the iteration.
    py::list hooks = py::list(self.attr("_webhooks").attr("values")());
    for (py::handle wh : hooks) {
        if (!py::bool_(wh.attr("active"))) continue;
        py::object types = wh.attr("event_types");
        // Subscribing to "*" receives every event. For example, ["*"] gets both "close_order" and
        // "prediction".
        if (!types.contains(py::str(event)) && !types.contains(py::str("*"))) continue;
        // A webhook is counted before its delivery is offered, so a dropped or failed delivery
        // counts in both called and failed.
        ++o.called;
        std::string id = wh.attr("webhook_id").cast<std::string>();
        try {
            Offer r = courier_offer(self.attr("_webhook_queue"), prepare(self, wh, event, data));
            // Full and Closed are both counted as failures and logged. Only Queued counts as a
            // success, even though sending happens later.
            if (r != Offer::Queued) {
                ++o.failed;
                korvane::log_warning(self.attr("logger"),
                                     "Webhook delivery dropped for " + id + ": " +
                                         (r == Offer::Full ? "the delivery queue is full" : "the interpreter is exiting"));
            }
        } catch (py::error_already_set &e) {
            // Errors that are not Exception subclasses propagate and end the loop.
            if (!e.matches(PyExc_Exception)) throw;
            ++o.failed;
            korvane::log_warning(self.attr("logger"), "Webhook delivery failed for " + id + ": " + korvane::error_text(e));
        }
    }
    return o;
}

namespace {

bool notify(py::handle self, const char *event, py::dict kwargs) {
    // Callbacks run first, then webhooks, from the same kwargs dict. fire hands each callback its
    // own copy.
    Outcome a = fire(self, py::str(event), kwargs);
    Outcome b = deliver(self, event, kwargs);
    // For example, with no callbacks and no webhooks the result is False. With one callback that
    // succeeds and one delivery dropped on a full queue, called is 2 and failed is 1, so the
    // result is also False.
    return a.called + b.called > 0 && a.failed + b.failed == 0;
}

bool close_order_impl(py::object self, py::object prediction_id, py::object position_id, py::object trade_id,
                      py::object event_data) {
    // Only prediction_id is type-checked; the other values are passed on as they are.
    korvane::require(prediction_id, Kind::Str, "prediction_id");
    py::dict kw;
    kw["prediction_id"] = prediction_id;
    kw["position_id"] = position_id;
    kw["trade_id"] = trade_id;
    kw["event_data"] = event_data;
    korvane::log_info(self.attr("logger"), "Close order notice for prediction " + prediction_id.cast<std::string>());
    return notify(self, "close_order", kw);
}

// No argument is type-checked here.
bool prediction_impl(py::object self, py::object prediction_id, py::object model_id, py::object result,
                     py::object input_data) {
    py::dict kw;
    kw["prediction_id"] = prediction_id;
    kw["model_id"] = model_id;
    kw["result"] = result;
    kw["input_data"] = input_data;
    return notify(self, "prediction", kw);
}

py::object create_impl(py::object self, py::object url, py::object event_types, py::object secret, py::object user_id) {
    korvane::require(url, Kind::Str, "webhook_url");
    korvane::require(event_types, Kind::List, "event_types");
    korvane::require(secret, Kind::Str, "secret_key", true);
    korvane::require(user_id, Kind::Str, "user_id", true);
    // Every check, including the address check, runs before any state changes, so a refused URL
    // leaves no webhook and no secret behind.
    for (py::handle t : event_types) korvane::require(t, Kind::Str, "event_types");
    check_target(url.cast<std::string>(), allow_private(self));
    std::string id = korvane::imp("uuid").attr("uuid4")().attr("hex").cast<std::string>();
    // An empty secret counts as no secret.
    const bool signed_ = !secret.is_none() && !secret.cast<std::string>().empty();
    // Fields are given by position in the order add_webhook_ops declared them. event_types is
    // copied, so later changes to the caller's list do not change the subscription.
    py::object wh = webhook_cls(id, url, py::list(event_types), user_id, now_iso(), true, signed_);
    // The secret goes only into the store; the Webhook record gets just the signed flag.
    if (signed_) secrets_of(self).secrets[id] = secret.cast<std::string>();
    self.attr("_webhooks")[py::str(id)] = wh;
    korvane::log_info(self.attr("logger"), "Created webhook " + id);
    return wh;
}

bool delete_impl(py::object self, py::object webhook_id, py::object user_id) {
    korvane::require(webhook_id, Kind::Str, "webhook_id");
    korvane::require(user_id, Kind::Str, "user_id", true);
    py::object hooks = self.attr("_webhooks");
    if (!hooks.contains(webhook_id)) return false;
    // Owners are compared with ==, so a webhook created without user_id can be deleted only with
    // user_id None.
    if (!py::object(hooks[webhook_id].attr("user_id")).equal(user_id)) {
        korvane::log_warning(self.attr("logger"), "Refused to delete webhook " + webhook_id.cast<std::string>() +
                                                      ": not owned by the requesting user");
        return false;
    }
    hooks.attr("__delitem__")(webhook_id);
    // The secret is erased together with the webhook, so its id leaves no key behind.
    secrets_of(self).secrets.erase(webhook_id.cast<std::string>());
    korvane::log_info(self.attr("logger"), "Deleted webhook " + webhook_id.cast<std::string>());
    return true;
}

py::list list_impl(py::object self, py::object user_id) {
    korvane::require(user_id, Kind::Str, "user_id", true);
    py::list out;
    for (py::handle wh : self.attr("_webhooks").attr("values")())
        if (user_id.is_none() || py::object(wh.attr("user_id")).equal(user_id)) out.append(wh);
    return out;
}

}  // namespace

void add_webhook_ops(py::module_ &m, py::dict &ns, py::object mod) {
    py::class_<SecretStore>(m, "_SecretStore", py::module_local()).def(py::init<>());
    py::object any = korvane::imp("typing").attr("Any");
    py::list fields;
    // The five fields without defaults must come before active and signed, which have defaults, as
    // dataclasses require.
    for (const char *f : {"webhook_id", "url", "event_types", "user_id", "created_at"})
        fields.append(korvane::dc_field(f, any));
    fields.append(korvane::dc_field("active", korvane::builtin("bool"), py::bool_(true)));
    fields.append(korvane::dc_field("signed", korvane::builtin("bool"), py::bool_(false)));
    py::dict wns;
    wns["__doc__"] = "A webhook subscription (its signing key is kept by the registry, never here).";
    webhook_cls = korvane::leak(korvane::make_dataclass(m, "Webhook", fields, wns));
    // These strings are the same ones close_order_impl and prediction_impl fire.
    ns["CLOSE_ORDER_TRIGGER"] = "close_order";
    ns["PREDICTION_TRIGGER"] = "prediction";
    auto def = [&](const char *name, const char *params, const char *call, py::object impl, const char *doc) {
        ns[name] = korvane::python_def(name, params, call, std::move(impl), py::dict(), doc, mod);
    };
    def("trigger_close_order_callback", "self, prediction_id, position_id=None, trade_id=None, event_data=None",
        "self, prediction_id, position_id, trade_id, event_data", py::cpp_function(&close_order_impl),
        "Fire the \"close_order\" trigger (keywords prediction_id, position_id, trade_id, event_data) and\n"
        "queue the notice for webhooks subscribed to \"close_order\" (sent off this thread).\n\nReturns:\n"
        "    True when at least one callback ran or webhook delivery was queued, and none failed");
    def("trigger_prediction_callback", "self, prediction_id, model_id, result, input_data",
        "self, prediction_id, model_id, result, input_data", py::cpp_function(&prediction_impl),
        "Fire the \"prediction\" trigger (keywords prediction_id, model_id, result, input_data) and queue the\n"
        "notice for webhooks subscribed to \"prediction\": a slow hook never holds up the prediction.\n\n"
        "Returns:\n    True when at least one callback ran or webhook delivery was queued, and none failed");
    def("create_webhook", "self, webhook_url, event_types, secret_key=None, user_id=None",
        "self, webhook_url, event_types, secret_key, user_id", py::cpp_function(&create_impl),
        "Subscribe an http(s) URL to event types (\"close_order\", \"prediction\" or \"*\").\n\n"
        "Deliveries are JSON POSTs sent by a worker thread from a bounded queue (setting webhook_queue_size,\n"
        "1000; a full queue drops a delivery with a warning), each with the timeout webhook_timeout (5 s);\n"
        "redirects are not followed.  With a secret key they carry X-Korvane-Signature: sha256=<HMAC of the\n"
        "body>.  A URL whose host resolves to a loopback, link-local, private or multicast address raises\n"
        "ValueError unless the setting webhook_allow_private is true or the environment variable\n"
        "KORVANE_AI_WEBHOOK_ALLOW_PRIVATE is 1; the check runs again at every delivery.\n\n"
        "Returns:\n    The Webhook record (without its secret)");
    def("delete_webhook", "self, webhook_id, user_id=None", "self, webhook_id, user_id",
        py::cpp_function(&delete_impl), "Delete a webhook owned by user_id.\n\nReturns:\n    True when it was deleted");
    def("list_webhooks", "self, user_id=None", "self, user_id", py::cpp_function(&list_impl),
        "List every webhook, or those owned by user_id when one is given.");
    def("flush_webhooks", "self, timeout=None", "self, timeout", py::cpp_function(&flush_webhooks),
        "Wait until every queued webhook delivery has been sent (or has failed and been logged).\n\n"
        "Returns:\n    True when the queue ran empty, False when the timeout (seconds) passed first");
}

// Each manager gets its own empty store, wrapped as a _SecretStore.
py::object new_secret_store() { return py::cast(SecretStore{}); }

}  // namespace hooks
