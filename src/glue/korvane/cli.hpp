// Command lines of the console scripts: argparse parsers whose --help and usage
// errors come back as an exit status (main() answers it) instead of SystemExit.
#pragma once

#include "korvane/pyclass.hpp"

#include <string>

namespace korvane::cli {

// argparse.ArgumentParser(prog=..., description=...)
py::object parser(const char *prog, const char *description);

// parser.parse_args(argv), argv None meaning sys.argv[1:].  When argparse ends
// the run itself (--help: 0; a usage error: 2, after its message on stderr) the
// answer is a null object and `status` holds that exit status.
py::object parse(py::handle parser, py::handle argv, int &status);

// An argparse `type`: an integer within [lo, hi]; argparse names it `name` in
// its message ("invalid port value: '70000'").  A `hint` follows that message
// in parentheses, saying what is wanted instead.
py::object int_in(const char *name, long lo, long hi, const char *hint = nullptr);

// "<prog>: <reason>" on stderr; answers 1, the status of a failed run.
int fail(const char *prog, const std::string &reason);

// The first line of an exception's text (psycopg2's errors add detail lines).
std::string first_line(py::error_already_set &e);

}  // namespace korvane::cli
