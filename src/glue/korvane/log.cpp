#include "korvane/log.hpp"

namespace korvane {

py::object std_logger(const std::string &name) { return imp("logging").attr("getLogger")(name); }

py::object package_logger(const std::string &name) {
    try {
        return imp("korvane_ai.utils.logger").attr("get_logger")(name);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return std_logger(name);
    }
}

// Pass the message as a %s argument so '%' in values is never a format directive.
static void emit(py::handle logger, const char *level, const std::string &msg) {
    logger.attr(level)(py::str(msg));
}

void log_debug(py::handle logger, const std::string &msg) { emit(logger, "debug", msg); }
void log_info(py::handle logger, const std::string &msg) { emit(logger, "info", msg); }
void log_warning(py::handle logger, const std::string &msg) { emit(logger, "warning", msg); }
void log_error(py::handle logger, const std::string &msg) { emit(logger, "error", msg); }
void log_critical(py::handle logger, const std::string &msg) { emit(logger, "critical", msg); }

std::string str_of(py::handle value) { return py::str(value).cast<std::string>(); }

}  // namespace korvane
