/*
 * Helpers for command-line entry points built on argparse. parser makes the ArgumentParser, and
 * parse runs it, turning its SystemExit into a status instead of ending the process. int_in makes
 * a type converter for integers within a range, and fail and first_line format errors for stderr.
 * When parse returns an empty object, the caller returns `status` as the exit code rather than
 * using the result.
 */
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
        // Other Python errors propagate unchanged.
        if (!e.matches(PyExc_SystemExit)) throw;
        py::object code = e.value().attr("code");
        if (code.is_none()) {
            status = 0;
        } else if (PyLong_Check(code.ptr())) {
            // --help exits with code 0 and a usage error with 2; both come back as `status`.
            status = code.cast<int>();
        } else {
            // A non-int code, as sys.exit("text") gives, is printed to stderr and counts as status
            // 1.
            py::print(code, py::arg("file") = imp("sys").attr("stderr"));
            status = 1;
        }
        return py::object();
    }
}

py::object int_in(const char *name, long lo, long hi, const char *hint) {
    std::string what = name, why = hint == nullptr ? "" : hint;
    return py::cpp_function(
        [lo, hi, what, why](py::str text) -> py::object {
            py::object v;
            try {
                v = builtin("int")(text);
            } catch (py::error_already_set &e) {
                // A text that is not an integer leaves `v` empty, and the range test below treats
                // an empty `v` as out of range.
                if (!e.matches(PyExc_ValueError)) throw;
            }
            // With lo=1 and hi=10, "7" returns 7, while "0" and "x" fall through to the errors
            // below.
            if (v && v >= py::int_(lo) && v <= py::int_(hi)) return v;
            // argparse answers a ValueError with "invalid <name> value: '<text>'"
            if (why.empty()) throw py::value_error("not an integer in range");
            // and prints an ArgumentTypeError's text as it stands: its words, then the hint
            std::string msg = "invalid " + what + " value: " + py::repr(text).cast<std::string>() + " (" + why + ")";
            py::set_error(imp("argparse").attr("ArgumentTypeError"), msg.c_str());
            throw py::error_already_set();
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
    // Only the first line of error_text is kept; text without a line feed is returned whole.
    return end == std::string::npos ? text : text.substr(0, end);
}

}  // namespace korvane::cli
