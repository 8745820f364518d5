// korvane_ai.database.connection: DatabaseConnection's pool (pool.cpp) and calls.
#pragma once

#include "korvane/glue.hpp"

namespace dbconn {

void init_impl(py::object self, py::object host, py::object port, py::object database, py::object user,
               py::object password, py::object min_connections, py::object max_connections);
// Opens the pool of this process (once); a forked child opens its own.
void connect(py::object self);
void close_pool(py::object self);

}  // namespace dbconn
