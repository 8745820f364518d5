// The OpenMP settings the package writes into the process environment when the
// user wrote none.  The OpenMP runtimes of the learning libraries (torch's and
// xgboost's copies of libgomp) read their wait policy when they load and torch
// reads its thread count at each thread's first parallel call; left at their
// defaults, every idle pool thread spins for a while after each parallel call,
// which on a machine whose cores are busy takes the cores from the threads that
// have work, and barriers wait for threads the scheduler has parked.
//
// What the package wrote is recorded beside it (KORVANE_AI_OPENMP_SET, as
// "NAME=value;..."), so a process started from this one tells the package's
// values from its user's: the user's are never replaced, the package's are
// worked out again for the new process (its CPUs, its share).
#pragma once

namespace korvane::core {

// A positive count from an environment variable: the number, or the first
// entry of OpenMP's list form ("4,2").  0 when unset or empty, -1 when it is
// not a positive count.
long env_count(const char *name);

// Whether `name` holds a value the package did not write (the user's).
bool user_set(const char *name);

// Native threads of this process when no one chose them (each OpenMP team:
// torch's per calling thread, the boosted trees' per fit, shared among the
// members training at once): KORVANE_AI_NUM_THREADS when it is a positive
// count, else one per 8 CPUs this process may use, at least 1.  With idle
// threads asleep each parallel call of a team pays a wake-up per thread, and
// the calls of the package's networks, the agent's and the trees' last
// microseconds.  Measured on an 8-core VM: the facade's 20k-bar training took
// its trees 0.41 s with 1 thread and 1.53 s with 2, PPO learned 8x slower with
// 8 torch threads than with 1 or 2, and beside busy loops PPO was 11x slower
// with 8 threads, 3x with 2.
unsigned default_process_threads();

// Threads for the package's own pools (indicator columns, parallel gzip):
// KORVANE_AI_NUM_THREADS when it is a positive count, else the CPUs this
// process may use.  Their idle threads sleep, so unlike an OpenMP team they
// take nothing from others between jobs.
unsigned own_pool_threads();

// Writes the package's wait policy and thread count where the user set none:
// OMP_WAIT_POLICY=PASSIVE (unless the user set OMP_WAIT_POLICY, GOMP_SPINCOUNT
// or KMP_BLOCKTIME) and
// OMP_NUM_THREADS (unless OMP_NUM_THREADS or MKL_NUM_THREADS is the user's).
// `threads` replaces default_process_threads() when not 0.  Plain C, no
// Python: it runs when a module of the package loads.
void settle_openmp_env(unsigned threads = 0);

// The OMP_NUM_THREADS the package wrote before its current one (a forked
// child pinned to fewer CPUs writes a smaller one when a module loads, while
// torch still runs the count it read); 0 when none.
unsigned replaced_threads();

// The OMP_NUM_THREADS the package wrote in this process; 0 when none.
unsigned written_threads();

}  // namespace korvane::core
