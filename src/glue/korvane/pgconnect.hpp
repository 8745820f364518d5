// Opening PostgreSQL connections.  Every connection the package opens takes
// the keywords below, so a database that accepts and never answers, or a peer
// that vanishes, ends a call with an error instead of holding it for good:
//
//   KORVANE_AI_DB_CONNECT_TIMEOUT (seconds, default 5): libpq's connect_timeout,
//     applied to each address a host name resolves to, in turn;
//   KORVANE_AI_DB_DEAD_CONNECTION_TIMEOUT (seconds, default 30): TCP keepalives
//     and TCP_USER_TIMEOUT, so an established connection whose peer stopped
//     acknowledging is dropped within about that time.
//
// 0 leaves libpq's own behaviour (no limit).  The settings are read at each
// new connection; a bad value raises ValueError naming the setting.
#pragma once

#include "korvane/pyclass.hpp"

#include <string>

namespace korvane::pg {

// The server settings of the record base and DatabaseConnection, in connect
// order: libpq keyword, setting, default.  libpq judges their values.
extern const char *const kServerSettings[5][3];

// "POSTGRES_HOST=..., POSTGRES_PORT=..., POSTGRES_DB=..., POSTGRES_USER=..."
// as read now (the password left out), to say which server a failure is about.
std::string describe_server();

// KORVANE_AI_DB_POOL_SIZE (default 40): the most connections the record base
// lends at once; a ValueError naming the setting unless a whole number from 1
// to 262143.
long pool_size();

// The server settings' form, judged now without connecting, else a ValueError
// naming the setting: each is UTF-8 text (the driver sends no other), and
// POSTGRES_PORT is what libpq reads as a port: a whole number from 1 to 65535
// (blanks around it and a sign allowed; empty for the default), or a
// comma-separated list of them with one per host of POSTGRES_HOST (of
// PGHOSTADDR when that is set).  Whether a server answers to them is left to
// the first connection.
void check_server_settings();

// The libpq keywords the two settings stand for, read now.
py::dict guard_keywords();

// A new dict: `kw`'s entries, plus each guard keyword that neither `kw` nor the
// connection string in its "dsn" entry gives (an explicit value wins).
py::dict guarded(py::handle kw);

// psycopg2.connect(**guarded(kw))
py::object connect(py::handle kw);

// psycopg2 and the submodules the package calls, imported at module import: a
// first call from many threads at once then imports nothing (importlib locks a
// submodule before its parent, which can deadlock against psycopg2's own body).
void import_driver();

}  // namespace korvane::pg
