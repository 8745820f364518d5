// get_logger(name): the package's loggers are plain standard-library loggers
// named after their module.  As a library it configures no handlers: the
// application decides where records go (warnings still reach stderr through
// logging's last-resort handler).
#include "korvane/glue.hpp"
#include "korvane/pysig.hpp"

namespace {

py::object get_logger(const std::string &name, py::object level) {
    py::object logger = korvane::std_logger(name);
    if (!level.is_none()) logger.attr("setLevel")(level);
    return logger;
}

}  // namespace

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Package loggers: standard-library loggers, one per module.";
    m.def("get_logger", &get_logger, py::arg("name"), py::arg("level") = py::none(),
          "Return the standard-library logger named `name`, optionally setting its level.");
    korvane::sign_functions(m);  // parameter lists for inspect and help()
}
