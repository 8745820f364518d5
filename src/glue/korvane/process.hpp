// What a forked child may do with what it inherited from its parent.
//
// A child inherits the parent's memory: pools holding the parent's
// connections, thread objects whose threads it does not have, and the
// parent's atexit list.  None of it is the child's.  A connection belongs to
// the process that opened it: using it mixes two conversations on one socket,
// and closing it (or rolling back on it) sends on the socket the parent still
// uses.  So every pool, thread and exit handler records the process that owns
// it (this_process(), cached and refreshed by one at-fork hook) and any other
// process leaves it alone: inherited connections are kept referenced and never
// closed (abandon).  One freed with an object the child drops is not closed
// either: psycopg2 closes on dealloc only in the process that opened it.
#pragma once

#include "common/process.hpp"

#include <pybind11/pybind11.h>

namespace korvane {

using core::this_process;

// atexit.register(fn), acting for this process only: a forked child inherits
// the registration but skips it (state the child owns registers its own).
void at_exit(pybind11::object fn);

// Keeps `obj` (an inherited connection, or a pool of them) referenced for the
// rest of the process, so it is never closed here.
void abandon(pybind11::handle obj);

}  // namespace korvane
