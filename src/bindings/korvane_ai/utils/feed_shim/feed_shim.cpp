// Imports yfinance once, at this module's import, and answers whether that
// worked, so the rest of the package never imports yfinance itself.
#include "korvane/glue.hpp"
#include "korvane/passthrough.hpp"
#include "korvane/pysig.hpp"

namespace {

const char *kModule = "korvane_ai.utils.feed_shim";

// The module object, kept alive for the process: the two accessors read `yf`
// from it at every call.
py::handle g_module;

// Interpreters before 3.9 reject multitasking's PoolConfig declaration; give
// it an equivalent one written in the older typing forms before yfinance
// imports multitasking.
void patch_multitasking(py::module_ m) {
    py::object sys = korvane::imp("sys");
    py::object old = py::make_tuple(3, 9);
    if (!sys.attr("version_info").attr("__lt__")(old).cast<bool>()) return;
    try {
        py::object mt = korvane::imp("multitasking");
        if (!py::hasattr(mt, "PoolConfig")) return;
        py::object typing = korvane::imp("typing");
        py::object engine = typing.attr("Union")[py::make_tuple(
            typing.attr("Type")[korvane::imp("threading").attr("Thread")],
            typing.attr("Type")[korvane::imp("multiprocessing").attr("Process")])];
        py::object int_t = korvane::builtin("int");
        py::dict fields;
        fields["engine"] = engine;
        fields["max_workers"] = int_t;
        fields["chunk_size"] = int_t;
        fields["timeout"] = int_t;
        fields["retries"] = int_t;
        py::object pool = typing.attr("TypedDict")("PoolConfig", fields, py::arg("total") = false);
        pool.attr("__module__") = kModule;
        m.attr("PoolConfig") = pool;
        mt.attr("PoolConfig") = pool;
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ImportError)) return;
        if (!e.matches(PyExc_Exception)) throw;
        std::string text = korvane::error_text(e);
        korvane::imp("warnings").attr("warn")("Failed to patch multitasking for Python 3.8 compatibility: " + text);
    }
}

py::object get_yfinance() { return g_module.attr("yf"); }

bool is_yfinance_available() { return !g_module.attr("yf").is_none(); }

}  // namespace

KORVANE_MODULE_PASSTHROUGH(KORVANE_MODULE_NAME, m) {
    m.doc() = "Yahoo Finance availability: yfinance is imported once, here, and its presence can be asked.";
    g_module = korvane::leak(py::reinterpret_borrow<py::object>(m));
    patch_multitasking(m);

    py::object yf = py::none();
    try {
        // as the statement `import yfinance` does (sys.modules entries included)
        yf = korvane::imp("importlib").attr("import_module")("yfinance");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;  // any other failure fails this import
        korvane::imp("warnings").attr("warn")(
            "yfinance not available. Install with: pip install 'yfinance>=0.2.18,<0.2.60'");
    }
    m.attr("yf") = yf;

    m.def("get_yfinance", &get_yfinance,
          "Get the yfinance module with the compatibility fixes applied.\n\n"
          "Returns:\n    The yfinance module, or None when it is not available");
    m.def("is_yfinance_available", &is_yfinance_available,
          "Check whether yfinance could be imported.\n\n"
          "Returns:\n    True when yfinance is available, else False");
    korvane::sign_functions(m);  // parameter lists for inspect and help()
}
