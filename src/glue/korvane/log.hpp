// Standard-library logging from C++: one logger per module, plain-text messages.
#pragma once

#include "korvane/pyclass.hpp"

#include <string>

namespace korvane {

// logging.getLogger(name)
py::object std_logger(const std::string &name);

// korvane_ai.utils.logger.get_logger(name), for modules that take the
// package's logger (falls back to logging.getLogger when it cannot import).
py::object package_logger(const std::string &name);

void log_debug(py::handle logger, const std::string &msg);
void log_info(py::handle logger, const std::string &msg);
void log_warning(py::handle logger, const std::string &msg);
void log_error(py::handle logger, const std::string &msg);
void log_critical(py::handle logger, const std::string &msg);

// logger.isEnabledFor(level), answered from the logger's own cache of that
// answer when it has the standard method (no Python call on the hot path).
bool log_enabled(py::handle logger, int level);

// Message text helpers: "prefix" + str(value).
std::string str_of(py::handle value);

}  // namespace korvane
