#include "korvane/cli.hpp"

#include "korvane/errors.hpp"

namespace korvane::cli {

py::object parser(const char *prog, const char *description) {
    return imp("argparse").attr("ArgumentParser")(py::arg("prog") = prog, py::arg("description") = description);
}

py::object parse(py::handle parser, py::handle argv, int &status) {
    status = 0;
    try {
        return parser.attr("parse_args")(argv);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_SystemExit)) throw;
        py::object code = e.value().attr("code");
        if (code.is_none()) {
            status = 0;
        } else if (PyLong_Check(code.ptr())) {
            status = code.cast<int>();
        } else {
            py::print(code, py::arg("file") = imp("sys").attr("stderr"));
            status = 1;
        }
        return py::object();
    }
}

py::object int_in(const char *name, long lo, long hi) {
    return py::cpp_function(
        [lo, hi](py::str text) -> py::object {
            py::object v = builtin("int")(text);  // ValueError for anything but an integer
            if (v < py::int_(lo) || v > py::int_(hi)) throw py::value_error("out of range");
            return v;
        },
        py::name(name));
}

int fail(const char *prog, const std::string &reason) {
    py::print(std::string(prog) + ": " + reason, py::arg("file") = imp("sys").attr("stderr"));
    return 1;
}

std::string first_line(py::error_already_set &e) {
    std::string text = error_text(e);
    size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

}  // namespace korvane::cli
