// Helpers for modules whose operations log and answer rather than raise:
// message text built from Python objects, logging through an object's own
// `logger`, the text of the error being handled, file-system names, class
// methods with real signatures, and URLs made safe for logs.
#pragma once

#include "korvane/pyclass.hpp"

#include <initializer_list>
#include <string>

namespace korvane {

// "".join(str(p) for p in parts): the message stays Python text.
py::str join_text(std::initializer_list<py::handle> parts);

// bool(o), raising what __bool__ raises.
bool truthy(py::handle o);

// obj.logger.<level>(message) while obj.logger is true; silent otherwise.
void log_via(py::handle obj, const char *level, py::handle message);

// Inside a catch block: str(exc) of a Python error, what() of a C++ one.
py::str handled_error_text();

// os.fsencode / os.fsdecode for str, and os.fspath(...) of a str or PathLike
// as raw file-system bytes; an embedded NUL is a ValueError.
std::string fs_encode(py::handle text);
py::str fs_decode(const std::string &raw);
std::string fs_path_bytes(py::handle path);

// A `def` for a class namespace, with __module__ and __qualname__ set.
py::object class_def(const char *module, const char *cls, const char *name, const std::string &params,
                     const std::string &call, py::object impl, const char *doc);

// str or os.PathLike, else TypeError naming the argument.
void require_path(py::handle p, const char *arg);

// The URL with its user:password part and its query replaced by "***", so
// signed URLs and SAS tokens never reach a log line or an error text.
py::str redact_url(py::handle url);
// Every URL inside a text (an error message quoting one) redacted as above, and
// the query of every path in it ("url: /m.bin?sig=..." -> "url: /m.bin?***").
py::str redact_urls_in(py::handle text);

}  // namespace korvane
