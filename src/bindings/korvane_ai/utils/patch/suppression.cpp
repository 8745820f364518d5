// setup_comprehensive_warning_suppression: process environment, warning
// filters, the learning stack's loggers and, when installed, tensorflow.
#include "patch.hpp"

namespace korvane::patch {
namespace {

// Name and value pairs written into os.environ by setup_suppression. Each one replaces any value
// already set, and only code that reads the environment after that write sees it, including child
// processes started later.
const char *const kEnv[][2] = {
    {"PYTHONWARNINGS", "ignore"},
    {"PYTHONDONTWRITEBYTECODE", "1"},
    {"GYMNASIUM_NO_DEPRECATION_WARNINGS", "1"},
    {"GYM_IGNORE_DEPRECATION_WARNINGS", "1"},
    {"GYM_DEPRECATION_WARNINGS", "0"},
    {"TF_CPP_MIN_LOG_LEVEL", "3"},
    {"TF_ENABLE_ONEDNN_OPTS", "0"},
    {"TF_ENABLE_DEPRECATION_WARNINGS", "0"},
    {"TF_ENABLE_GPU_GARBAGE_COLLECTION", "0"},
    {"TF_DISABLE_SEGMENT_REDUCTION_OP_DETERMINISM_EXCEPTIONS", "1"},
    {"TF_DETERMINISTIC_OPS", "0"},
    {"TF_FORCE_GPU_ALLOW_GROWTH", "true"},
    {"CUDA_VISIBLE_DEVICES", ""},
    {"PYTORCH_DISABLE_PER_WORKER_INIT", "1"},
};

// Each name is looked up on the builtins module for every filter. Every message and module pattern
// below is paired with all six, so each pair adds one filter.
const char *const kCategories[] = {"UserWarning",        "FutureWarning", "DeprecationWarning",
                                   "PendingDeprecationWarning", "ImportWarning", "ResourceWarning"};

// logging.getLogger creates a logger that does not exist yet, so each of these is set to ERROR and
// disabled even before its library is imported.
const char *const kLoggers[] = {"tensorflow", "tensorflow.python", "tensorflow.python.util.deprecation",
                                "absl",       "absl.logging",      "tensorboard",
                                "keras"};

// warnings matches a message pattern, case-insensitively, from the start of the warning text,
// hence the leading .*; 20 patterns times 6 categories add 120 filters.
const char *const kMessages[] = {
    ".*Gym has been unmaintained.*",
    ".*upgrade to Gymnasium.*",
    ".*maintained drop-in replacement.*",
    ".*gymnasium.farama.org.*",
    ".*support NumPy 2.*",
    ".*Please upgrade to Gymnasium.*",
    ".*unmaintained since 2022.*",
    ".*contact the authors.*",
    ".*simply replace.*import gym.*",
    ".*oneDNN custom operations.*",
    ".*slightly different numerical results.*",
    ".*floating-point round-off errors.*",
    ".*TF_ENABLE_ONEDNN_OPTS.*",
    ".*tf.losses.sparse_softmax_cross_entropy is deprecated.*",
    ".*tf.compat.v1.losses.sparse_softmax_cross_entropy.*",
    ".*deprecated.*",
    ".*pkg_resources is deprecated.*",
    ".*setuptools.pypa.io.*",
    ".*slated for removal.*",
    ".*Refrain from using.*",
};

// Matched from the start of the warning's module name, so the leading .* lets the name appear
// anywhere in it; 8 patterns times 6 categories add 48 filters.
const char *const kModules[] = {".*gym.*",      ".*stable_baselines3.*", ".*tensorflow.*",     ".*keras.*",
                                ".*absl.*",     ".*tensorboard.*",       ".*pkg_resources.*", ".*setuptools.*"};

// Runs f; an exception of one of `types` is swallowed, anything else passes.
template <typename F>
void guarded(std::initializer_list<PyObject *> types, F &&f) {
    try {
        f();
    } catch (py::error_already_set &e) {
        // matches also accepts subclasses, so listing ImportError swallows ModuleNotFoundError
        // too.
        for (PyObject *t : types)
            if (e.matches(t)) return;
        // Any other type leaves the original Python error in place for the caller.
        throw;
    }
}

// Raises ModuleNotFoundError when tensorflow is not installed; the caller's guard swallows it, so
// nothing below runs.
void quiet_tensorflow() {
    py::object tf = py::module_::import("tensorflow");
    tf.attr("get_logger")().attr("setLevel")("ERROR");
    py::object v1_logging = tf.attr("compat").attr("v1").attr("logging");
    v1_logging.attr("set_verbosity")(v1_logging.attr("ERROR"));
    // Guarded apart from the logging calls, so an AttributeError or RuntimeError from the
    // optimizer options keeps the two level changes above.
    guarded({PyExc_AttributeError, PyExc_RuntimeError}, [&] {
        py::dict opts;
        opts["disable_meta_optimizer"] = true;
        tf.attr("config").attr("optimizer").attr("set_experimental_options")(opts);
    });
}

}  // namespace

py::object setup_suppression() {
    py::object logging = imp("logging");
    py::object environ = imp("os").attr("environ");
    for (const auto &kv : kEnv) environ[py::str(kv[0])] = py::str(kv[1]);

    py::object warnings = imp("warnings");
    py::object filter = warnings.attr("filterwarnings");
    py::object builtins = imp("builtins");
    // Both add a catch-all ignore filter; the per-category and per-pattern filters that follow are
    // narrower filters with the same ignore action.
    warnings.attr("simplefilter")("ignore");
    filter("ignore");
    for (const char *c : kCategories) filter("ignore", py::arg("category") = builtins.attr(c));

    // An ImportError in this block ends the logger work and is swallowed; the message and module
    // filters below are still added.
    guarded({PyExc_ImportError}, [&] {
        py::object error = logging.attr("ERROR");
        for (const char *name : kLoggers) {
            py::object lg = logging.attr("getLogger")(name);
            lg.attr("setLevel")(error);
            lg.attr("disabled") = true;
        }
        guarded({PyExc_ImportError}, quiet_tensorflow);
    });

    for (const char *msg : kMessages)
        for (const char *c : kCategories)
            filter("ignore", py::arg("message") = msg, py::arg("category") = builtins.attr(c));
    for (const char *mod : kModules)
        for (const char *c : kCategories)
            filter("ignore", py::arg("category") = builtins.attr(c), py::arg("module") = mod);
    return py::none();
}

}  // namespace korvane::patch
