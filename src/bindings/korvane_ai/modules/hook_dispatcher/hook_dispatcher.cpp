// CallbackManager: named callbacks fired by trigger, with an execution history.
#include "hooks.hpp"

namespace hooks {

using korvane::Kind;

// Each matching callback is called with keywords only, from its own copy of kwargs, so changes one
// callback makes to its arguments do not reach the next. For example, three callbacks on
// "epoch_end" where one raises give called 3 and failed 1, plus two "success" entries and one
// "error" entry in the history.
Outcome fire(py::handle self, py::handle trigger, py::dict kwargs) {
    Outcome o;
    py::object logger = self.attr("logger");
    py::list history = self.attr("callback_history");
    // The outer handler covers errors outside a single call, such as the callbacks dict changing
    // size during iteration or an entry without "trigger". The loop stops there and counts one
    // failure, while history already written stays.
    try {
        py::object callbacks = self.attr("callbacks");
        // iterate the live map: a registration change ends the firing
        for (py::handle item : py::iter(callbacks.attr("items")())) {
            py::object name = item[py::int_(0)];
            py::object entry = item[py::int_(1)];
            // Triggers are compared with Python ==.
            if (!py::object(entry[py::str("trigger")]).equal(py::reinterpret_borrow<py::object>(trigger))) continue;
            // A callback is counted before it runs, so one that raises counts in both called and
            // failed.
            ++o.called;
            try {
                py::object fn = entry[py::str("function")];
                py::dict copy(kwargs);
                // The call gets no positional arguments. The new reference it returns is released
                // at once.
                PyObject *r = PyObject_Call(fn.ptr(), py::tuple().ptr(), copy.ptr());
                if (r == nullptr) throw py::error_already_set();
                Py_DECREF(r);
                py::dict h;
                h["name"] = name;
                h["trigger"] = trigger;
                h["status"] = "success";
                history.append(h);
            } catch (py::error_already_set &e) {
                // Only Exception subclasses are absorbed. KeyboardInterrupt or SystemExit
                // propagate and leave no history entry for that call.
                if (!e.matches(PyExc_Exception)) throw;
                ++o.failed;
                std::string text = korvane::error_text(e);
                korvane::log_error(logger, "Callback " + korvane::str_of(name) + " failed: " + text);
                py::dict h;
                h["name"] = name;
                h["trigger"] = trigger;
                h["status"] = "error";
                h["error"] = text;
                history.append(h);
            }
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        ++o.failed;
        korvane::log_error(logger, "Failed to trigger callbacks: " + korvane::error_text(e));
    }
    return o;
}

namespace {

void init_impl(py::object self, py::object config) {
    korvane::require(config, Kind::Dict, "config", true);
    // None or an empty mapping is replaced by a new dict. config is stored before queue_size reads
    // it back.
    self.attr("config") = py::bool_(config) ? config : py::dict();
    self.attr("logger") = korvane::std_logger("korvane_ai.modules.hook_dispatcher");
    self.attr("callbacks") = py::dict();
    self.attr("callback_history") = py::list();
    self.attr("_webhooks") = py::dict();
    self.attr("_webhook_secrets") = new_secret_store();
    // Each manager gets its own delivery queue, sized from its config. A bad webhook_queue_size
    // raises here, after the other attributes are already set.
    self.attr("_webhook_queue") = new_courier(queue_size(self.attr("config")));
}

// Registering an existing name replaces the earlier entry, including its trigger. callback is
// stored without any check that it can be called.
bool register_impl(py::object self, py::object name, py::object callback, py::object trigger) {
    korvane::require(name, Kind::Str, "name");
    korvane::require(trigger, Kind::Str, "trigger");
    try {
        py::dict entry;
        entry["function"] = callback;
        entry["trigger"] = trigger;
        self.attr("callbacks")[name] = entry;
        korvane::log_info(self.attr("logger"), "Registered callback: " + name.cast<std::string>());
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        korvane::log_error(self.attr("logger"),
                           "Failed to register callback " + name.cast<std::string>() + ": " + korvane::error_text(e));
        return false;
    }
}

// Returns False for a name that is not registered, and also when removing it raises an Exception.
bool unregister_impl(py::object self, py::object name) {
    korvane::require(name, Kind::Str, "name");
    try {
        py::object callbacks = self.attr("callbacks");
        if (!callbacks.contains(name)) return false;
        callbacks.attr("__delitem__")(name);
        korvane::log_info(self.attr("logger"), "Unregistered callback: " + name.cast<std::string>());
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        korvane::log_error(self.attr("logger"),
                           "Failed to unregister callback " + name.cast<std::string>() + ": " + korvane::error_text(e));
        return false;
    }
}

void trigger_impl(py::object self, py::object trigger, py::dict kwargs) {
    korvane::require(trigger, Kind::Str, "trigger");
    // The Outcome counts are discarded, so the Python method returns None.
    fire(self, trigger, kwargs);
}

// The list returned is the same object fire appends to, so changes the caller makes show up in the
// manager's history.
py::object history_impl(py::object self) { return self.attr("callback_history"); }

void clear_impl(py::object self) {
    // The list is cleared in place, so lists already handed out by get_callback_history are
    // emptied too.
    self.attr("callback_history").attr("clear")();
    korvane::log_info(self.attr("logger"), "Callback history cleared");
}

py::dict list_impl(py::object self) {
    py::dict out;
    // Each entry must be a mapping with a "trigger" key; the result maps each name to its trigger
    // only.
    for (auto kv : py::reinterpret_borrow<py::dict>(self.attr("callbacks"))) out[kv.first] = kv.second[py::str("trigger")];
    return out;
}

}  // namespace

void add_registry_ops(py::dict &ns, py::object mod) {
    // Each def stores under its name in ns what korvane::python_def builds from the parameter
    // list, call list, implementation and docstring. ns then becomes the CallbackManager class
    // body.
    auto def = [&](const char *name, const char *params, const char *call, py::object impl, const char *doc) {
        ns[name] = korvane::python_def(name, params, call, std::move(impl), py::dict(), doc, mod);
    };
    def("__init__", "self, config=None", "self, config", py::cpp_function(&init_impl),
        "Initialize the callback manager.\n\nArgs:\n    config: Configuration dictionary");
    // The default trigger 'epoch_end' exists only in this parameter text.
    def("register_callback", "self, name, callback, trigger='epoch_end'", "self, name, callback, trigger",
        py::cpp_function(&register_impl),
        "Register a callback under a unique name.\n\nArgs:\n    name: Callback name\n    callback: Callable to run\n"
        "    trigger: Event name that fires it\n\nReturns:\n    True on success, False otherwise");
    def("unregister_callback", "self, name", "self, name", py::cpp_function(&unregister_impl),
        "Remove a registered callback.\n\nReturns:\n    True when it was registered, False otherwise");
    // Extra keywords arrive as one dict and are passed on as kwargs.
    def("trigger_callbacks", "self, trigger, **kwargs", "self, trigger, kwargs", py::cpp_function(&trigger_impl),
        "Call every callback registered for a trigger with the keyword arguments.");
    def("get_callback_history", "self", "self", py::cpp_function(&history_impl),
        "Get the callback execution history (the live list).");
    def("clear_history", "self", "self", py::cpp_function(&clear_impl), "Clear the callback execution history.");
    def("list_callbacks", "self", "self", py::cpp_function(&list_impl),
        "List registered callbacks.\n\nReturns:\n    Mapping of callback name to trigger");
}

}  // namespace hooks

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "In-process callback registry with event notices and webhooks.";
    py::object mod = m.attr("__name__");
    // ns must be filled by both add_*_ops calls before new_class turns it into CallbackManager,
    // which has no base classes.
    py::dict ns;
    ns["__doc__"] = "Manage callbacks for training and evaluation.";
    hooks::add_courier_type(m);
    hooks::add_registry_ops(ns, mod);
    hooks::add_webhook_ops(m, ns, mod);
    korvane::new_class(m, "CallbackManager", py::make_tuple(), ns);
}
