// Which process this is, for state that a forked child inherits but does not
// own: pools, threads and the connections they hold.  A child has none of its
// parent's threads, and a connection belongs to the process that opened it, so
// such state records its owner and is left alone by any other process.
#pragma once

#include <sys/types.h>

namespace korvane::core {

// This process's id without a system call per use (getpid() is one): read when
// the library loads and again in a forked child, by an at-fork hook.
pid_t this_process();

}  // namespace korvane::core
