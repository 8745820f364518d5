/*
 * Works out how many CPUs this process may use from the affinity mask, read at every call with a
 * mask grown until the kernel accepts it, and the cgroup CPU quota. read_quota matches the
 * process's cgroup paths from /proc/self/cgroup against the cgroup mounts in /proc/self/mountinfo,
 * and for each takes the tightest quota from the process's folder up to the mount. quota_cpus
 * caches that result tagged with the pid from this_process, so a forked child reads again;
 * usable_cpus takes the smaller of the two.
 */
#include "common/cpus.hpp"

#include "common/process.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace korvane::core {

namespace {

std::string first_line(const std::string &path) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    return line;
}

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep)) out.push_back(part);
    return out;
}

// CPUs allowed by quota/period, rounded up; 0 for no limit or an unreadable pair.
unsigned cpus_of(long long quota, long long period) {
    // Example: quota 150000 and period 100000 give (150000 + 99999) / 100000 = 2; a v1 quota of -1
    // gives 0.
    if (quota <= 0 || period <= 0) return 0;
    return unsigned((quota + period - 1) / period);
}

unsigned quota_v2(const std::string &dir) {
    std::istringstream in(first_line(dir + "/cpu.max"));
    std::string quota;
    long long period = 0;
    // cpu.max holds the quota and the period; "max" in place of the quota means none, and an
    // unreadable file means none too.
    if (!(in >> quota >> period) || quota == "max") return 0;
    return cpus_of(std::atoll(quota.c_str()), period);
}

unsigned quota_v1(const std::string &dir) {
    std::string q = first_line(dir + "/cpu.cfs_quota_us"), p = first_line(dir + "/cpu.cfs_period_us");
    if (q.empty() || p.empty()) return 0;
    return cpus_of(std::atoll(q.c_str()), std::atoll(p.c_str()));
}

// The tightest quota from the cgroup's own folder up to the hierarchy's mount.
unsigned tightest(const std::string &mount, std::string rel, bool v2) {
    unsigned best = 0;
    for (;;) {
        unsigned q = v2 ? quota_v2(mount + rel) : quota_v1(mount + rel);
        if (q > 0 && (best == 0 || q < best)) best = q;
        // Stops after the mount's own folder: rel "/a/b" reads /a/b, then /a, then the mount root
        // with rel empty.
        if (rel.empty() || rel == "/") break;
        std::size_t cut = rel.find_last_of('/');
        rel = cut == std::string::npos || cut == 0 ? std::string() : rel.substr(0, cut);
    }
    return best;
}

// The process's cgroup folder relative to a mount whose root is `root`.
std::string relative(const std::string &path, const std::string &root) {
    if (root == "/" ) return path;
    // A mount of a sub-folder: root "/x" and path "/x/y" give "/y".
    if (path.compare(0, root.size(), root) == 0) return path.substr(root.size());
    return path;  // a cgroup namespace already shows the path from the mount's root
}

unsigned read_quota() {
    // /proc/self/cgroup: "hierarchy:controllers:path"; "0::path" is the unified one.
    std::string v1_path, v2_path;
    bool have_v1 = false, have_v2 = false;
    {
        std::ifstream f("/proc/self/cgroup");
        std::string line;
        while (std::getline(f, line)) {
            std::size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
            if (b == std::string::npos) continue;
            std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
            // Only hierarchy id 0 with an empty controller list marks the unified v2 hierarchy.
            if (line.compare(0, a, "0") == 0 && controllers.empty()) {
                v2_path = path;
                have_v2 = true;
            }
            for (const auto &c : split(controllers, ','))
                if (c == "cpu") {
                    v1_path = path;
                    have_v1 = true;
                }
        }
    }
    // /proc/self/mountinfo: "id parent dev root mountpoint options ... - fstype source superoptions".
    unsigned best = 0;
    std::ifstream f("/proc/self/mountinfo");
    std::string line;
    while (std::getline(f, line)) {
        std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::vector<std::string> head = split(line.substr(0, dash), ' '), tail = split(line.substr(dash + 3), ' ');
        if (head.size() < 5 || tail.size() < 3) continue;
        const std::string &root = head[3], &mount = head[4], &fstype = tail[0];
        unsigned q = 0;
        if (fstype == "cgroup2" && have_v2) {
            q = tightest(mount, relative(v2_path, root), true);
        } else if (fstype == "cgroup" && have_v1) {
            bool cpu = false;
            // A v1 mount counts only when its super options name the cpu controller.
            for (const auto &o : split(tail[2], ',')) cpu |= o == "cpu";
            if (cpu) q = tightest(mount, relative(v1_path, root), false);
        }
        if (q > 0 && (best == 0 || q < best)) best = q;
    }
    return best;
}

// The quota is read once per process (a forked child reads its own).
std::atomic<long long> g_quota{-1};  // (pid << 20) | cpus, -1 before the first read
// The low 20 bits hold the CPU count, the bits above them the pid.
constexpr long long kCpuBits = 20;

}  // namespace

unsigned affinity_cpus() {
    // Tries masks of 1024, 4096, 16384 and 65536 CPUs.
    for (int n = 1024; n <= (1 << 16); n *= 4) {
        cpu_set_t *set = CPU_ALLOC(n);
        if (set == nullptr) break;
        std::size_t size = CPU_ALLOC_SIZE(n);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) == 0) {
            int count = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return count > 0 ? unsigned(count) : 1u;
        }
        CPU_FREE(set);
        // Any other failure, or CPU_ALLOC failing, falls back to hardware_concurrency, raised to
        // at least 1.
        if (errno != EINVAL) break;  // EINVAL: the kernel's mask is larger than ours
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

unsigned quota_cpus() {
    long long pid = this_process();
    long long cached = g_quota.load(std::memory_order_relaxed);
    // A cache written by the parent carries the parent's pid, so a forked child misses and reads
    // its own cgroup.
    if (cached >= 0 && (cached >> kCpuBits) == pid) return unsigned(cached & ((1LL << kCpuBits) - 1));
    // Clamped so the count stays within its 20 bits; concurrent first calls may each read the
    // files, and the later store wins.
    unsigned q = std::min(read_quota(), unsigned((1LL << kCpuBits) - 1));
    g_quota.store((pid << kCpuBits) | q, std::memory_order_relaxed);
    return q;
}

unsigned usable_cpus() {
    unsigned n = affinity_cpus(), q = quota_cpus();
    // Example: 8 CPUs in the mask and a quota of 2 give 2; with no quota, 8.
    return std::max(1u, q > 0 ? std::min(n, q) : n);
}

}  // namespace korvane::core
