#include "common/openmp_env.hpp"

#include "common/cpus.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace korvane::core {

namespace {

constexpr const char *kRecord = "KORVANE_AI_OPENMP_SET";

// Idle OpenMP threads sleep at once instead of spinning (libgomp's default
// spins about a millisecond of a core after each parallel call, Intel's and
// LLVM's 200 ms).  Measured with xgboost and torch on a machine whose cores
// were all busy, spinning made a fit 3-100x slower than sleeping, even with
// the spin cut to 1000 iterations; on an idle machine sleeping costs a wake-up
// per parallel call.

// The value the package wrote for `name`, from the record; empty when none.
std::string recorded(const char *name) {
    const char *rec = std::getenv(kRecord);
    if (rec == nullptr) return {};
    std::string key = std::string(name) + "=";
    for (const char *p = rec; *p != '\0';) {
        const char *end = std::strchr(p, ';');
        std::size_t len = end ? std::size_t(end - p) : std::strlen(p);
        if (len > key.size() && std::strncmp(p, key.c_str(), key.size()) == 0)
            return std::string(p + key.size(), len - key.size());
        if (end == nullptr) break;
        p = end + 1;
    }
    return {};
}

}  // namespace

long env_count(const char *name) {
    const char *v = std::getenv(name);
    if (v == nullptr || *v == '\0') return 0;
    errno = 0;
    char *end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (errno != 0 || end == v || n <= 0 || (*end != '\0' && *end != ',')) return -1;
    return n;
}

bool user_set(const char *name) {
    const char *v = std::getenv(name);
    if (v == nullptr || *v == '\0') return false;
    std::string ours = recorded(name);
    return ours.empty() || ours != v;
}

unsigned default_process_threads() {
    long n = env_count("KORVANE_AI_NUM_THREADS");
    return n > 0 ? unsigned(n) : std::max(1u, usable_cpus() / 8);
}

unsigned own_pool_threads() {
    long n = env_count("KORVANE_AI_NUM_THREADS");
    return n > 0 ? unsigned(n) : usable_cpus();
}

unsigned replaced_threads() {
    std::string v = recorded("OMP_NUM_THREADS_BEFORE");
    return v.empty() ? 0u : unsigned(std::strtoul(v.c_str(), nullptr, 10));
}

unsigned written_threads() {
    std::string v = recorded("OMP_NUM_THREADS");
    return v.empty() || user_set("OMP_NUM_THREADS") ? 0u : unsigned(std::strtoul(v.c_str(), nullptr, 10));
}

void settle_openmp_env(unsigned threads) {
    std::string record;
    if (!user_set("OMP_WAIT_POLICY") && !user_set("GOMP_SPINCOUNT") && !user_set("KMP_BLOCKTIME")) {
        ::setenv("OMP_WAIT_POLICY", "PASSIVE", 1);
        record += "OMP_WAIT_POLICY=PASSIVE";
    }
    if (!user_set("OMP_NUM_THREADS") && !user_set("MKL_NUM_THREADS")) {
        std::string n = std::to_string(threads > 0 ? threads : default_process_threads());
        std::string was = user_set("OMP_NUM_THREADS") ? std::string() : recorded("OMP_NUM_THREADS");
        std::string before = was.empty() || was == n ? recorded("OMP_NUM_THREADS_BEFORE") : was;
        ::setenv("OMP_NUM_THREADS", n.c_str(), 1);
        record += (record.empty() ? "" : ";") + std::string("OMP_NUM_THREADS=") + n;
        if (!before.empty()) record += ";OMP_NUM_THREADS_BEFORE=" + before;
    }
    // Rewritten whole: a value the user has since replaced is no longer ours.
    ::setenv(kRecord, record.c_str(), 1);
}

}  // namespace korvane::core
