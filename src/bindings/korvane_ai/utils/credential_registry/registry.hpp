// korvane_ai.utils.credential_registry: APIKeyManager, the API key store of the
// schema api.  Keys are stored as their SHA-256 (hex) in api.api_keys.api_key
// and answered in clear only by the call that creates them.  Each operation
// opens its own connection and closes cursor and connection on every path,
// rolling back on failure.
#pragma once

#include "korvane/glue.hpp"
#include "korvane/pydef.hpp"

#include <string>

namespace registry {

extern py::handle g_logger, g_cls;

py::object logger();
std::string text(py::handle v);
// First line of an error: server DETAIL lines can quote row values (password hashes).
std::string first_line(py::error_already_set &e);
py::str key_hash(py::handle key);

// Run body(cursor) on a new connection from self._get_connection(); commits
// when `commit`; cursor and connection are closed on every path, and a
// failure rolls back before it propagates.
template <typename F>
py::object with_cursor(py::handle self, bool commit, F &&body) {
    py::object conn = self.attr("_get_connection")();
    py::object out;
    try {
        py::object cur = conn.attr("cursor")();
        try {
            out = body(cur);
            if (commit) conn.attr("commit")();
        } catch (...) {
            try {
                cur.attr("close")();
            } catch (py::error_already_set &) {
            }
            throw;
        }
        cur.attr("close")();
    } catch (...) {
        try {
            conn.attr("rollback")();
        } catch (py::error_already_set &) {
        }
        try {
            conn.attr("close")();
        } catch (py::error_already_set &) {
        }
        throw;
    }
    conn.attr("close")();
    return out;
}

void def(py::module_ m, py::dict ns, const char *name, const char *params, const char *call, py::object impl,
         const char *doc);
void init_users(py::module_ m, py::dict ns);
void init_keys(py::module_ m, py::dict ns);
void init_admin(py::module_ m);

}  // namespace registry
