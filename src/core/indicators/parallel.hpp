// Independent column tasks spread over a few threads.  The tasks touch only
// plain memory (never Python objects).  The threads belong to one
// process-wide pool: they are started on first need, then sleep between
// jobs (starting threads costs far more than waking them), and they never
// touch Python, so they need no joining before the interpreter exits.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>

#include "common/openmp_env.hpp"

namespace korvane::core::indicators {

namespace detail {
// Runs call(ctx, i) for every i in [0, n) on `threads` threads of the pool
// (the calling one included).  Answers false, having run nothing, when the
// pool is serving another caller.
bool pool_run(std::size_t n, std::size_t threads, void (*call)(void *, std::size_t), void *ctx);
}  // namespace detail

// Runs task(i) for i in [0, n) on up to `limit` threads (the calling one
// included); small jobs (`work` below ~1M values) stay on the calling thread.
// The first exception thrown by a task is rethrown here once every thread
// has left the job; tasks not yet started are then skipped.
template <class Task>
void parallel_for(std::size_t n, std::size_t work, Task &&task, std::size_t limit = 8) {
    std::size_t threads = work < (std::size_t{1} << 20) ? 1 : std::min<std::size_t>({n, limit, own_pool_threads()});
    if (threads <= 1) {
        for (std::size_t i = 0; i < n; ++i) task(i);
        return;
    }
    struct Ctx {
        Task *task;
        std::atomic<bool> failed{false};
        std::exception_ptr error;
    } ctx{&task};
    auto call = [](void *c, std::size_t i) {
        auto &x = *static_cast<Ctx *>(c);
        if (x.failed.load(std::memory_order_relaxed)) return;
        try {
            (*x.task)(i);
        } catch (...) {
            if (!x.failed.exchange(true)) x.error = std::current_exception();
        }
    };
    if (!detail::pool_run(n, threads, call, &ctx))
        for (std::size_t i = 0; i < n; ++i) call(&ctx, i);
    if (ctx.error) std::rethrow_exception(ctx.error);
}

}  // namespace korvane::core::indicators
