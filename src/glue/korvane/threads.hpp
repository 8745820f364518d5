// How many native threads the package gives the pools it drives (xgboost's
// OpenMP team, torch's intra-op team): the CPUs this process may use (affinity
// and cgroup quota), or the package's setting, shared among the members that
// train at once.  Whatever the user set wins: their OMP_NUM_THREADS, a
// member's own thread count in the configuration, torch.set_num_threads.
#pragma once

#include <pybind11/pybind11.h>

namespace korvane::threads {

// Native threads of this process: the configuration's `num_threads` when
// `config` has one, else KORVANE_AI_NUM_THREADS, else the CPUs this process may
// use divided by 8 (at least 1).  A setting that is not a positive whole number
// is a ValueError naming it.
unsigned process_threads(pybind11::handle config);

// Checks KORVANE_AI_NUM_THREADS (ValueError naming it when it is set and is
// not a positive whole number).
void check_setting();

// Whether the user fixed the OpenMP thread count (OMP_NUM_THREADS they set).
bool user_fixed();

// Marks `count` members of this process as training at once while it lives;
// each member's share of the process's threads follows from that.  A forked
// child starts with none of its parent's.
class MembersAtOnce {
public:
    explicit MembersAtOnce(unsigned count);
    ~MembersAtOnce();
    MembersAtOnce(const MembersAtOnce &) = delete;
    MembersAtOnce &operator=(const MembersAtOnce &) = delete;

private:
    unsigned count_;
    long owner_;
};

// Threads for one member starting now: process_threads(config) divided among
// the members training at once, at least 1.  None when the user fixed the
// count through OMP_NUM_THREADS (the library then reads theirs).
pybind11::object member_threads(pybind11::handle config);

// Rewrites the package's own OpenMP settings for this process (after
// KORVANE_AI_NUM_THREADS changed in it, or for the configuration's
// `num_threads` when `config` has one), and torch's count when torch is loaded
// and still runs the package's; the user's settings stay.
void resettle(pybind11::handle config = pybind11::handle());

}  // namespace korvane::threads
