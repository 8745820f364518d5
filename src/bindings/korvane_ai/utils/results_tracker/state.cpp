// save_data / load_data: the monitor's six data attributes as one JSON object.
// A save writes a temporary file beside the target and renames it over the
// target, so a failed save keeps the previous file; a load checks the whole
// file before it replaces anything.
#include "tracker.hpp"

#include <fcntl.h>

namespace tracker {

namespace {

const char *const kMembers[] = {"initial_balance", "current_balance", "equity_curve",
                                "trades",          "daily_returns",   "metrics_history"};

py::object os() { return korvane::imp("os"); }

void write_replacing(py::str path, py::bytes data) {
    py::object osm = os();
    py::object ospath = osm.attr("path");
    py::object target = py::bool_(ospath.attr("islink")(path)) ? ospath.attr("realpath")(path) : py::object(path);
    py::object dir = ospath.attr("dirname")(target);
    py::object base = ospath.attr("basename")(target);
    std::string tmp_name = "." + base.cast<std::string>() + ".tmp-" +
                           py::str(korvane::imp("secrets").attr("token_hex")(6)).cast<std::string>();
    py::object tmp = ospath.attr("join")(dir, tmp_name);
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_TRUNC;
    py::object fd = osm.attr("open")(tmp, flags, 0666);
    try {
        try {
            py::object view = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(data.ptr()));
            Py_ssize_t left = py::len(data), off = 0;
            while (left > 0) {
                Py_ssize_t n = osm.attr("write")(fd, view[py::slice(off, off + left, 1)]).cast<Py_ssize_t>();
                off += n;
                left -= n;
            }
            osm.attr("fsync")(fd);
        } catch (...) {
            osm.attr("close")(fd);
            throw;
        }
        osm.attr("close")(fd);
        // Keep the permissions of the file being replaced.
        if (py::bool_(ospath.attr("exists")(target)))
            osm.attr("chmod")(tmp, korvane::imp("stat").attr("S_IMODE")(osm.attr("stat")(target).attr("st_mode")));
        osm.attr("replace")(tmp, target);
    } catch (...) {
        try {
            osm.attr("unlink")(tmp);
        } catch (py::error_already_set &) {
        }
        throw;
    }
}

bool is_number(py::handle v) {
    return (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) && !PyBool_Check(v.ptr());
}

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
    for (const char *name : kMembers) state[name] = self.attr(name);
    // The whole text is made before the file is touched.
    py::object text = korvane::imp("json").attr("dumps")(state, py::arg("indent") = 2,
                                                         py::arg("default") = korvane::builtin("str"));
    write_replacing(file_path, text.attr("encode")("ascii"));
    korvane::log_info(self.attr("logger"), "Performance data saved to " + file_path.cast<std::string>());
}

void load_data(py::object self, py::object file_path) {
    korvane::require(file_path, korvane::Kind::Str, "file_path");
    py::object fh = korvane::builtin("open")(file_path, "r", py::arg("encoding") = "utf-8");
    py::object text;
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
