#include "bytes/pipeline.hpp"

#include "bytes/fileio.hpp"
#include "bytes/scramble.hpp"
#include "bytes/sha256.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace korvane::core::bytes {

namespace {

constexpr std::size_t kBlock = std::size_t(1) << 20;
// Written bytes handed to writeback at a time while a durable file is written.
constexpr std::uint64_t kWriteback = std::uint64_t(8) << 20;

// Writes a durable file's bytes on a thread of its own, which also starts their
// disk writes a window at a time (sync_file_range), so the caller's pipeline
// (reading, compressing, hashing) never waits on the copy into the page cache
// nor on the device, and the final flush has little left.  The caller's bytes
// are copied into a few block buffers; the thread starts once one is full and
// touches nothing but the descriptor and these buffers.  A write error is
// thrown by the next put or by finish.
class AsyncWriter {
public:
    AsyncWriter(int fd, const std::string &shown) : fd_(fd), shown_(shown) {}
    AsyncWriter(const AsyncWriter &) = delete;
    AsyncWriter &operator=(const AsyncWriter &) = delete;
    ~AsyncWriter() { stop(); }

    void put(const std::uint8_t *p, std::size_t n) {
        while (n > 0) {
            if (fill_.empty()) fill_ = take_free();
            std::size_t k = std::min(n, kBlock - fill_.size());
            fill_.insert(fill_.end(), p, p + k);
            p += k;
            n -= k;
            if (fill_.size() == kBlock) hand_over();
        }
    }

    // Everything put is written; throws the writer's error.
    void finish() {
        if (!fill_.empty()) hand_over();
        std::unique_lock<std::mutex> lk(m_);
        done_cv_.wait(lk, [&] { return queue_.empty() || error_; });
        if (error_) std::rethrow_exception(error_);
    }

private:
    static constexpr std::size_t kBuffers = 4;

    std::vector<std::uint8_t> take_free() {
        std::unique_lock<std::mutex> lk(m_);
        done_cv_.wait(lk, [&] { return !free_.empty() || made_ < kBuffers || error_; });
        if (error_) std::rethrow_exception(error_);
        std::vector<std::uint8_t> b;
        if (!free_.empty()) {
            b = std::move(free_.back());
            free_.pop_back();
        } else {
            ++made_;
        }
        b.clear();
        b.reserve(kBlock);
        return b;
    }

    void hand_over() {
        {
            std::lock_guard<std::mutex> g(m_);
            if (error_) std::rethrow_exception(error_);
            queue_.push_back(std::move(fill_));
        }
        fill_ = {};
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::system_error &) {
                run_inline();  // no thread to be had: write it here
                return;
            }
        }
        work_cv_.notify_one();
    }

    void run_inline() {
        std::lock_guard<std::mutex> g(m_);
        for (auto &b : queue_) write_all(fd_, b.data(), b.size(), shown_);
        for (auto &b : queue_) free_.push_back(std::move(b));
        queue_.clear();
    }

    void run() {
        std::uint64_t written = 0, started = 0;
        std::unique_lock<std::mutex> lk(m_);
        for (;;) {
            work_cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            std::vector<std::uint8_t> &b = queue_.front();
            lk.unlock();
            std::exception_ptr err;
            try {
                write_all(fd_, b.data(), b.size(), shown_);
                written += b.size();
                if (written - started >= kWriteback) {
                    ::sync_file_range(fd_, off_t(started), off_t(written - started), SYNC_FILE_RANGE_WRITE);
                    started = written;
                }
            } catch (...) {
                err = std::current_exception();
            }
            lk.lock();
            free_.push_back(std::move(queue_.front()));
            queue_.pop_front();
            if (err) {
                error_ = err;
                queue_.clear();
            }
            done_cv_.notify_all();
            if (err) return;
        }
    }

    void stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        work_cv_.notify_one();
        thread_.join();
    }

    int fd_;
    std::string shown_;
    std::vector<std::uint8_t> fill_;  // the caller's side
    std::mutex m_;
    std::condition_variable work_cv_, done_cv_;
    std::deque<std::vector<std::uint8_t>> queue_;  // guarded by m_, like the rest below
    std::vector<std::vector<std::uint8_t>> free_;
    std::size_t made_ = 0;
    std::exception_ptr error_;
    bool stop_ = false;
    std::thread thread_;
};

// Hands `in` to `f` block by block.
template <class F>
void each_block(int in, const std::string &shown, F &&f) {
    std::vector<std::uint8_t> buf(kBlock);
    for (;;) {
        std::size_t n = read_full(in, buf.data(), buf.size(), shown);
        if (n == 0) break;
        f(buf.data(), n);
    }
}

std::optional<Scrambler> scrambler_for(const Codec &codec) {
    std::optional<Scrambler> s;
    if (codec.scramble) s.emplace(codec.key, codec.chunk);
    return s;
}

// The source's status; a directory, or the target itself, is refused.
struct stat check_source(int in, const std::string &in_shown, const Target &out) {
    struct stat st = fstat_checked(in, in_shown);
    if (S_ISDIR(st.st_mode)) throw IoError(EISDIR, in_shown);
    struct stat dst {};
    if (::fstatat(out.dir, out.name.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0 && dst.st_dev == st.st_dev &&
        dst.st_ino == st.st_ino) {
        throw DataError("'" + in_shown + "' and '" + out.shown + "' are the same file");
    }
    return st;
}

// Plain copies carry the source's times (and its mode when the target asks for it).
void finish_copy(const TempFile &tmp, const struct stat &st, const Target &out, const Codec &codec) {
    if (codec.gzip || codec.scramble) return;
    if (out.copy_mode) {
        copy_stat(tmp.fd(), st, tmp.path());
    } else {
        copy_times(tmp.fd(), st, tmp.path());
    }
}

}  // namespace

std::string encode(int in, const std::string &in_shown, const Sink &out, const Codec &codec) {
    std::optional<Scrambler> scr = scrambler_for(codec);
    Sha256 hash;
    Sink emit = [&](std::uint8_t *p, std::size_t n) {
        if (scr) scr->apply(p, n);
        hash.update(p, n);
        out(p, n);
    };
    std::unique_ptr<GzipWriter> gz;
    if (codec.gzip) gz = std::make_unique<GzipWriter>(emit, 9);
    each_block(in, in_shown, [&](std::uint8_t *p, std::size_t n) {
        if (gz) {
            gz->write(p, n);
        } else {
            emit(p, n);
        }
    });
    if (gz) gz->finish();
    return hash.hexdigest();
}

std::string decode(int in, const std::string &in_shown, const Sink &out, const Codec &codec) {
    std::optional<Scrambler> scr = scrambler_for(codec);
    Sha256 hash;
    std::unique_ptr<GunzipReader> gz;
    if (codec.gzip) gz = std::make_unique<GunzipReader>(out);
    each_block(in, in_shown, [&](std::uint8_t *p, std::size_t n) {
        hash.update(p, n);
        if (scr) scr->apply(p, n);
        if (gz) {
            gz->feed(p, n);
        } else {
            out(p, n);
        }
    });
    if (gz) gz->finish();
    return hash.hexdigest();
}

Staged store_staged(int in, const std::string &in_shown, const Target &out, const Codec &codec) {
    struct stat st = check_source(in, in_shown, out);
    Staged s;
    s.file = std::make_unique<TempFile>(out.dir, dir_of(out.shown), out.mode);
    TempFile &tmp = *s.file;
    const int fd = tmp.fd();
    if (out.durable) {
        AsyncWriter writer(fd, tmp.path());
        s.digest = encode(in, in_shown, [&](std::uint8_t *p, std::size_t n) { writer.put(p, n); }, codec);
        writer.finish();
    } else {
        s.digest = encode(in, in_shown, [&](std::uint8_t *p, std::size_t n) { write_all(fd, p, n, tmp.path()); },
                          codec);
    }
    finish_copy(tmp, st, out, codec);
    if (out.durable) tmp.sync();
    return s;
}

std::string store(int in, const std::string &in_shown, const Target &out, const Codec &codec) {
    Staged s = store_staged(in, in_shown, out, codec);
    s.commit(out.name);
    return s.digest;
}

std::string fetch(int in, const std::string &in_shown, const Target &out, const Codec &codec,
                  const std::string &expected_sha) {
    struct stat st = check_source(in, in_shown, out);
    TempFile tmp(out.dir, dir_of(out.shown), out.mode);  // beside the destination, in its directory
    const int fd = tmp.fd();
    std::string digest = decode(in, in_shown, [&](std::uint8_t *p, std::size_t n) {
        write_all(fd, p, n, tmp.path());
    }, codec);
    if (!expected_sha.empty() && digest != expected_sha) {
        throw ChecksumError("Checksum mismatch: stored file does not match its recorded checksum");
    }
    finish_copy(tmp, st, out, codec);
    tmp.commit(out.name);
    return digest;
}

}  // namespace korvane::core::bytes
