// save_data / load_data: the monitor's six data attributes as one JSON object.
// A save replaces the file as a whole (replace_file), so a failed or killed
// save keeps the previous file; a load checks the whole
// file before it replaces anything.
#include "tracker.hpp"

namespace tracker {

namespace {

// The order here is the key order save_data writes and the order load_data assigns the attributes
// in; a loaded file must hold all six.
const char *const kMembers[] = {"initial_balance", "current_balance", "equity_curve",
                                "trades",          "daily_returns",   "metrics_history"};

// True for int and float objects and their subclasses, but not for bool, which Python makes a
// subclass of int, so True as a balance or a daily return is refused.
bool is_number(py::handle v) {
    return (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) && !PyBool_Check(v.ptr());
}

// Raises TypeError unless state[name] is a list whose every entry is a dict (of_maps) or a number;
// an empty list passes.
void check_list(py::handle state, const char *name, bool of_maps) {
    py::object v = state[py::str(name)];
    if (!PyList_Check(v.ptr()))
        throw py::type_error(std::string("state member '") + name + "' must be a list, not " + Py_TYPE(v.ptr())->tp_name);
    for (auto e : v) {
        bool ok = of_maps ? PyDict_Check(e.ptr()) : is_number(e);
        if (!ok)
            throw py::type_error(std::string("state member '") + name + "' must hold " +
                                 (of_maps ? "objects" : "numbers") + ", not " + Py_TYPE(e.ptr())->tp_name);
    }
}

}  // namespace

void save_data(py::object self, py::object file_path) {
    korvane::require(file_path, korvane::Kind::Str, "file_path");
    py::dict state;
    // Attributes are taken as they stand; values json cannot encode are written as their str()
    // through the default hook.
    for (const char *name : kMembers) state[name] = self.attr(name);
    // The whole text is made before the file is touched.
    py::object text = korvane::imp("json").attr("dumps")(state, py::arg("indent") = 2,
                                                         py::arg("default") = korvane::builtin("str"));
    // json.dumps escapes non-ASCII characters by default, so this ASCII encode does not fail.
    replace_file(file_path, text.attr("encode")("ascii").cast<std::string>());
    korvane::log_info(self.attr("logger"), "Performance data saved to " + file_path.cast<std::string>());
}

void load_data(py::object self, py::object file_path) {
    korvane::require(file_path, korvane::Kind::Str, "file_path");
    py::object fh = korvane::builtin("open")(file_path, "r", py::arg("encoding") = "utf-8");
    py::object text;
    // The handle is closed on both paths; a failed read closes it and then re-raises its own
    // error.
    try {
        text = fh.attr("read")();
    } catch (...) {
        fh.attr("close")();
        throw;
    }
    fh.attr("close")();
    py::object state = korvane::imp("json").attr("loads")(text);
    if (!PyDict_Check(state.ptr()))
        throw py::type_error(std::string("state file must hold a JSON object, not ") + Py_TYPE(state.ptr())->tp_name);
    // Every check below runs before any attribute is assigned, so a file lacking one member or
    // holding one wrong value leaves the monitor as it was.
    for (const char *name : kMembers)
        if (!py::reinterpret_borrow<py::dict>(state).contains(name)) throw py::key_error(name);
    for (const char *name : {"initial_balance", "current_balance"}) {
        py::object v = state[py::str(name)];
        if (!is_number(v))
            throw py::type_error(std::string("state member '") + name + "' must be a number, not " +
                                 Py_TYPE(v.ptr())->tp_name);
    }
    check_list(state, "equity_curve", true);
    check_list(state, "trades", true);
    check_list(state, "daily_returns", false);
    check_list(state, "metrics_history", true);
    for (const char *name : kMembers) self.attr(name) = state[py::str(name)];
    korvane::log_info(self.attr("logger"), "Performance data loaded from " + file_path.cast<std::string>());
}

}  // namespace tracker
