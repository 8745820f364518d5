// How many CPUs this process may actually use: the CPUs of its affinity mask,
// capped by the CPU quota of its cgroup (v1 or v2).  The core count alone
// overstates it in a container with a quota, under taskset, and in a worker
// that its parent pinned; a pool sized from it oversubscribes what it has.
#pragma once

namespace korvane::core {

// CPUs in this process's affinity mask (at least 1).  Read at every call: a
// process may change its mask.
unsigned affinity_cpus();

// The cgroup's CPU quota rounded up to whole CPUs, the tightest along the
// cgroup's path to the root; 0 when no quota is set.
unsigned quota_cpus();

// min(affinity_cpus(), quota_cpus() when set); at least 1.
unsigned usable_cpus();

}  // namespace korvane::core
