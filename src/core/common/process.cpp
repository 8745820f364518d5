#include "common/process.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace korvane::core {

namespace {

std::atomic<pid_t> g_pid{0};

void note_pid() { g_pid.store(::getpid(), std::memory_order_relaxed); }

// Installed when the library loads, before anything can fork.  Each module
// links its own copy of this file, and so installs its own hook.
[[maybe_unused]] const bool hooked = [] {
    note_pid();
    return pthread_atfork(nullptr, nullptr, &note_pid) == 0;
}();

}  // namespace

pid_t this_process() {
    pid_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {  // asked by another file's static initialiser, before ours ran
        note_pid();
        pid = g_pid.load(std::memory_order_relaxed);
    }
    return pid;
}

}  // namespace korvane::core
