// Independent column tasks spread over a few threads.  The tasks touch only
// plain memory (never Python objects); every thread is joined before return.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace korvane::core::indicators {

// Runs task(i) for i in [0, n) on up to `limit` threads (the calling one
// included); small jobs (`work` below ~1M values) stay on the calling thread.
template <class Task>
void parallel_for(std::size_t n, std::size_t work, Task &&task, std::size_t limit = 8) {
    std::size_t threads = std::min<std::size_t>({n, limit, std::max(1u, std::thread::hardware_concurrency())});
    if (work < (std::size_t{1} << 20)) threads = 1;
    if (threads <= 1) {
        for (std::size_t i = 0; i < n; ++i) task(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::exception_ptr error;
    std::atomic<bool> failed{false};
    auto run = [&] {
        for (std::size_t i; !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < n;) {
            try {
                task(i);
            } catch (...) {
                if (!failed.exchange(true)) error = std::current_exception();
            }
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(run);
    run();
    for (auto &t : pool) t.join();
    if (error) std::rethrow_exception(error);
}

}  // namespace korvane::core::indicators
