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

// Native threads of this process when no one chose them: KORVANE_AI_NUM_THREADS
// when it is a positive count, else the CPUs this process may use.
unsigned default_process_threads();

// The OpenMP team of each thread that calls torch (and of any other library
// reading OMP_NUM_THREADS) when no one chose it: KORVANE_AI_NUM_THREADS when
// set, else a quarter of the CPUs this process may use.  The package's networks
// and the agent's are small: their parallel calls last microseconds, so a wide
// team gains little on an idle machine and, on a busy one, makes each call wait
// for threads the scheduler has parked (PPO took 11x longer beside busy loops
// with 8 threads, 3x with 2).
unsigned default_torch_threads();

// Writes the package's wait policy and thread count where the user set none:
// OMP_WAIT_POLICY=PASSIVE (unless the user set OMP_WAIT_POLICY, GOMP_SPINCOUNT
// or KMP_BLOCKTIME) and
// OMP_NUM_THREADS (unless OMP_NUM_THREADS or MKL_NUM_THREADS is the user's).
// `threads` replaces default_torch_threads() when not 0.  Plain C, no
// Python: it runs when a module of the package loads.
void settle_openmp_env(unsigned threads = 0);

// The OMP_NUM_THREADS the package wrote before its current one (a forked
// child pinned to fewer CPUs writes a smaller one when a module loads, while
// torch still runs the count it read); 0 when none.
unsigned replaced_threads();

// The OMP_NUM_THREADS the package wrote in this process; 0 when none.
unsigned written_threads();

}  // namespace korvane::core
