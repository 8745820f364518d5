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

#include <initializer_list>
#include <utility>

namespace korvane {

using core::this_process;

// atexit.register(fn), acting for this process only: a forked child inherits
// the registration but skips it (state the child owns registers its own).
void at_exit(pybind11::object fn);

// Keeps `obj` (an inherited connection, or a pool of them) referenced for the
// rest of the process, so it is never closed here.
void abandon(pybind11::handle obj);

// Objects whose attributes hold per-process state (a thread pool, a lock, a
// native wait object) record the process that made it in `_owner`.  A forked
// child checks that at each use and, at the first one, puts fresh state in
// place of the inherited one, which it never uses, closes nor frees: a parent
// thread may have held the lock at the fork, the pool's bookkeeping counts
// workers the child does not have, and a condition variable's waiters are
// the parent's (broadcasting on it or destroying it can block for good).
//
//     if (!korvane::owned_here(self)) take_over(self);   // at each use
//
// where take_over builds the fresh objects and hands them to adopt().

// Records this process as the owner of `self`'s per-process state.
void own(pybind11::handle self);

// The process recorded by own() (0 when none).
pid_t owner_of(pybind11::handle self);

// Whether `self`'s per-process state is this process's: one attribute read, no
// system call.  An object that records no owner has nothing to take over.
bool owned_here(pybind11::handle self);

// Installs `fresh` (attribute name, value) in `self.__dict__` and records this
// process as its owner, unless another thread of this process did so first;
// answers whether this call did.  Between its check and the install nothing
// can let the GIL go, so of two threads making their first call at once one
// installs and the other drops what it built.  The values replaced are kept
// referenced for good (abandon).
bool adopt(pybind11::handle self, std::initializer_list<std::pair<const char *, pybind11::handle>> fresh);

// The check at each use: a forked child's first use hands `self` to
// `take_over`, which builds the fresh state and gives it to adopt().
inline void own_at_use(pybind11::handle self, void (*take_over)(pybind11::handle)) {
    if (!owned_here(self)) take_over(self);
}

// `self.name`, once `self`'s per-process state is this process's.
inline pybind11::object owned_attr(pybind11::handle self, pybind11::handle name,
                                   void (*take_over)(pybind11::handle)) {
    own_at_use(self, take_over);
    return self.attr(name);
}

// A property for the class namespace that serves `self.__dict__[name]` after
// the check above (reading, setting or deleting it), so a forked child that
// reads the attribute directly, before any method call, gets its own state.
pybind11::object owned_property(const char *name, void (*take_over)(pybind11::handle), const char *doc);

}  // namespace korvane
