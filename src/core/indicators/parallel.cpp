#include "indicators/parallel.hpp"

#include "common/process.hpp"

#include <condition_variable>
#include <cstdint>
#include <system_error>
#include <vector>

namespace korvane::core::indicators::detail {

namespace {

class Pool {
   public:
    bool run(std::size_t n, std::size_t threads, void (*call)(void *, std::size_t), void *ctx) {
        bool idle = false;
        if (!in_use_.compare_exchange_strong(idle, true)) return false;  // another caller, or a task of ours
        struct Release {
            std::atomic<bool> &flag;
            ~Release() { flag.store(false); }
        } release{in_use_};
        std::unique_lock<std::mutex> lock(m_);
        while (workers_ + 1 < threads) {
            try {
                std::thread([this, seen = gen_] { work(seen); }).detach();
                ++workers_;
            } catch (const std::system_error &) {
                break;  // no more threads: run with those there are
            }
        }
        call_ = call, ctx_ = ctx, n_ = n;
        next_.store(0);
        seats_ = std::min(threads - 1, workers_);
        ++gen_;
        lock.unlock();
        wake_.notify_all();
        for (std::size_t i; (i = next_.fetch_add(1)) < n;) call(ctx, i);
        lock.lock();
        seats_ = 0;  // late risers stay out
        done_.wait(lock, [this] { return busy_ == 0; });
        return true;
    }

   private:
    void work(std::uint64_t seen) {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            wake_.wait(lock, [&] { return seats_ > 0 && gen_ != seen; });
            seen = gen_;
            --seats_;
            ++busy_;
            auto *call = call_;
            void *ctx = ctx_;
            const std::size_t n = n_;
            lock.unlock();
            for (std::size_t i; (i = next_.fetch_add(1)) < n;) call(ctx, i);
            lock.lock();
            if (--busy_ == 0) done_.notify_all();
        }
    }

    std::atomic<bool> in_use_{false};
    std::mutex m_;
    std::condition_variable wake_, done_;
    std::size_t workers_ = 0, seats_ = 0, busy_ = 0, n_ = 0;
    std::uint64_t gen_ = 0;
    void (*call_)(void *, std::size_t) = nullptr;
    void *ctx_ = nullptr;
    std::atomic<std::size_t> next_{0};

   public:
    const pid_t owner = this_process();
};

// Never destroyed: sleeping workers may outlive every static destructor.  A
// forked child has none of the parent's threads, so it starts a pool of its own
// (the parent's copy is left as it is: its lock may be held, its threads absent).
std::atomic<Pool *> g_pool{nullptr};

Pool &pool() {
    Pool *p = g_pool.load();
    while (p == nullptr || p->owner != this_process()) {
        auto *fresh = new Pool();
        if (g_pool.compare_exchange_strong(p, fresh)) return *fresh;
        delete fresh;  // another thread of this process got there first: p is its pool now
    }
    return *p;
}

}  // namespace

bool pool_run(std::size_t n, std::size_t threads, void (*call)(void *, std::size_t), void *ctx) {
    return pool().run(n, threads, call, ctx);
}

}  // namespace korvane::core::indicators::detail
