// The default administrator "admin" with its first key, and the command line.
#include "registry.hpp"

#include "korvane/cli.hpp"

namespace registry {

namespace {

const char *const kDefaultPassword = "quartz58";

// Outcome keeps apart the two cases in which default_admin returns None, an admin that already
// exists and a failed creation; main_impl maps only Failed to exit status 1.
enum class Outcome { Created, Exists, Failed };

// Keeps the first four characters and turns each remaining one into '*', so a 32-character key is
// logged as 4 characters and 28 stars; a key of four characters or fewer comes back whole, since
// the star count clamps to 0.
std::string masked(const std::string &key) {
    return key.substr(0, 4) + std::string(key.size() > 4 ? key.size() - 4 : 0, '*');
}

// Builds an APIKeyManager from g_cls, looks up "admin" on a read-only connection, and only if
// absent creates the user and then one key with the wildcard permission and no expiry; the key is
// returned in clear only on the Created path.
py::object default_admin(Outcome &outcome) {
    outcome = Outcome::Failed;
    try {
        // Calling the class runs __init__ without db_config, so the connection settings come from
        // the POSTGRES_* environment variables.
        py::object manager = py::reinterpret_borrow<py::object>(g_cls)();
        py::object found = with_cursor(manager, false, [&](py::object cur) -> py::object {
            cur.attr("execute")("SELECT id FROM api.users WHERE username = %s", py::make_tuple("admin"));
            return cur.attr("fetchone")();
        });
        // An existing admin gets no new key: the stored hash of its old key cannot be shown again.
        if (!found.is_none()) {
            korvane::log_info(logger(), "Admin user already exists");
            outcome = Outcome::Exists;
            return py::none();
        }
        py::object env = korvane::imp("os").attr("environ");
        py::object password = env.attr("get")("KORVANE_AI_ADMIN_PASSWORD", kDefaultPassword);
        // The check compares text, so an environment value equal to the built-in password warns as
        // well.
        if (text(password) == kDefaultPassword)
            korvane::log_warning(logger(), "The built-in administrator password is in use; "
                                           "set KORVANE_AI_ADMIN_PASSWORD to choose another");
        // create_user and create_api_key each commit on their own connection, so if key creation
        // fails the admin user stays and a later run takes the Exists path.
        py::object user_id = manager.attr("create_user")(
            py::arg("username") = "admin", py::arg("email") = env.attr("get")("KORVANE_AI_ADMIN_EMAIL", "admin@korvane.ai"),
            py::arg("password") = password, py::arg("is_admin") = true);
        py::list all;
        all.append("*");
        py::object key = manager.attr("create_api_key")(py::arg("user_id") = user_id,
                                                        py::arg("key_name") = "Default Admin Key",
                                                        py::arg("permissions") = all,
                                                        py::arg("expires_in_days") = py::none());
        korvane::log_info(logger(), "Created default admin user and API key: " + masked(text(key)));
        outcome = Outcome::Created;
        return key;
    } catch (py::error_already_set &e) {
        // Only subclasses of Exception are logged and turned into None; other BaseException errors
        // such as KeyboardInterrupt propagate unchanged.
        if (!e.matches(PyExc_Exception)) throw;
        korvane::log_error(logger(), "Failed to create default admin: " + first_line(e));
        return py::none();
    }
}

int main_impl(py::object argv) {
    py::object parser = korvane::cli::parser(
        "korvane-create-admin",
        "Create the API user \"admin\" with its first key in the schema api of the database named by "
        "POSTGRES_HOST, _PORT, _DB, _USER and _PASSWORD (KORVANE_AI_ENABLE_DB=true); the password is "
        "KORVANE_AI_ADMIN_PASSWORD. The key is printed once: only its hash is stored.");
    int status = 0;
    // When parse reports that the parser has finished, the status it set becomes the exit status
    // and nothing is created.
    if (!korvane::cli::parse(parser, argv, status)) return status;
    py::object logging = korvane::imp("logging");
    logging.attr("basicConfig")(py::arg("level") = logging.attr("INFO"), py::arg("format") = "%(levelname)s %(message)s");
    Outcome outcome;
    py::object key = default_admin(outcome);
    // Both Created and Exists exit with 0, but only a new key is printed.
    if (outcome == Outcome::Created) py::print(key);
    return outcome == Outcome::Failed ? 1 : 0;
}

}  // namespace

void init_admin(py::module_ m) {
    m.attr("create_default_admin") = korvane::python_def(
        "create_default_admin", "", "", py::cpp_function([]() {
            Outcome outcome;
            return default_admin(outcome);
        }),
        py::dict(),
        "Create default admin user and API key.\n\nReturns:\n    The new key in clear (logged only masked), or None "
        "when the admin exists or could not be created.",
        m.attr("__name__"));
    m.attr("main") = korvane::python_def(
        "main", "argv=None", "argv", py::cpp_function(&main_impl), py::dict(),
        "Run as a program (korvane-create-admin): create the default admin and print its key once; the exit status.",
        m.attr("__name__"));
}

}  // namespace registry
