#include "bytes/pairs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>

namespace korvane::core::bytes {

namespace {

constexpr const char *kData = ".kvnew";    // + suffix index + '-' + key
constexpr const char *kSide = ".kvmeta-";  // + key
constexpr std::size_t kPrefix = 8;         // both prefixes are 8 bytes long

std::string pending_data(std::size_t index, const std::string &key) {
    return std::string(kData) + char('0' + index) + "-" + key;
}

std::string pending_side(const std::string &key) { return kSide + key; }

bool data_name(const std::string &n, std::size_t &index, std::string &key) {
    if (n.size() <= kPrefix || n.compare(0, 6, kData) != 0 || n[6] < '0' || n[6] > '9' || n[7] != '-') return false;
    index = std::size_t(n[6] - '0');
    key = n.substr(kPrefix);
    return true;
}

bool side_name(const std::string &n, std::string &key) {
    if (n.size() <= kPrefix || n.compare(0, kPrefix, kSide) != 0) return false;
    key = n.substr(kPrefix);
    return true;
}

bool is_file(const Dir &dir, const std::string &name) {
    struct stat st {};
    return ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

void unlink_if(const Dir &dir, const std::string &name) {
    if (::unlinkat(dir.fd(), name.c_str(), 0) != 0 && errno != ENOENT) throw IoError(errno, dir.shown_of(name));
}

struct Pending {
    bool side = false;
    std::vector<std::size_t> data;
};

// The pending members of pairs in `dir`, by key (regular files only: a folder
// someone made under such a name is no member).
std::map<std::string, Pending> scan(const Dir &dir) {
    std::map<std::string, Pending> out;
    int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw IoError(errno, dir.shown());
    struct Closer {
        void operator()(DIR *d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, Closer> d(::fdopendir(fd));
    if (!d) {
        int e = errno;
        ::close(fd);
        throw IoError(e, dir.shown());
    }
    while (dirent *e = ::readdir(d.get())) {
        std::string n = e->d_name, key;
        std::size_t index = 0;
        if (side_name(n, key)) {
            if (is_file(dir, n)) out[key].side = true;
        } else if (data_name(n, index, key)) {
            if (is_file(dir, n)) out[key].data.push_back(index);
        }
    }
    return out;
}

// A decided pair moves forward: its data (when still pending) goes in and is
// durable before the side file that vouches for it takes its place.
void complete(const Dir &dir, const PairLayout &layout, const std::string &key, const std::vector<std::size_t> &data) {
    bool moved = false;
    for (std::size_t i : data) {
        if (i < layout.data_suffixes.size()) {
            dir.rename(pending_data(i, key), key + layout.data_suffixes[i]);
            moved = true;
        } else {
            unlink_if(dir, pending_data(i, key));  // not of this layout: nothing to put it in as
        }
    }
    if (moved) dir.sync();
    dir.rename(pending_side(key), key + layout.side_suffix);
}

}  // namespace

bool is_pending_name(const std::string &name) {
    std::string key;
    std::size_t index = 0;
    return side_name(name, key) || data_name(name, index, key);
}

void settle_pairs(const Dir &dir, const PairLayout &layout) {
    for (const auto &[key, p] : scan(dir)) {
        if (p.side) {
            complete(dir, layout, key, p.data);
        } else {
            // Its side file never became pending: the pair was not decided.
            for (std::size_t i : p.data) unlink_if(dir, pending_data(i, key));
        }
    }
}

bool pair_pending(const Dir &dir, const std::string &key) { return is_file(dir, pending_side(key)); }

std::exception_ptr commit_pair(const Dir &dir, const PairLayout &layout, const std::string &key, std::size_t index,
                               TempFile &data, TempFile &side) {
    const std::string pd = pending_data(index, key), ps = pending_side(key);
    const std::string final_data = key + layout.data_suffixes.at(index), final_side = key + layout.side_suffix;
    long name_max = ::fpathconf(dir.fd(), _PC_NAME_MAX);
    if (name_max > 0 && final_side.size() > std::size_t(name_max)) {
        // No such side file can exist, nor be written; the pending names would fit and
        // then never settle.
        commit_alone(dir, final_data, data);
        return std::make_exception_ptr(IoError(ENAMETOOLONG, dir.shown_of(final_side)));
    }
    // Each barrier keeps a later rename from reaching the disk before an earlier
    // one (a power loss keeps some prefix of the steps, whatever the file system).
    // A failed barrier does not stop the pair half-way: it is reported at the end.
    std::exception_ptr sync_error;
    auto barrier = [&] {
        try {
            dir.sync();
        } catch (...) {
            if (!sync_error) sync_error = std::current_exception();
        }
    };
    data.commit(pd);  // 1: throws with nothing changed
    barrier();        // pending data alone is undone, so it must be on disk before the side file turns pending
    try {
        side.commit(ps);  // 2
    } catch (...) {
        std::exception_ptr side_error = std::current_exception();
        try {
            if (is_file(dir, final_side)) {
                dir.unlink(final_side);
                barrier();  // gone before the new data is in
            }
            dir.rename(pd, final_data);
        } catch (...) {
            unlink_if(dir, pd);
            throw;
        }
        barrier();
        if (sync_error) std::rethrow_exception(sync_error);
        return side_error;
    }
    barrier();  // the pair is decided once both are pending on disk, before either final name changes
    try {
        dir.rename(pd, final_data);  // 3
    } catch (...) {
        unlink_if(dir, ps);  // undone: the side file first, as pending data alone is undone
        barrier();
        unlink_if(dir, pd);
        throw;
    }
    barrier();  // the data is in before the side file: pending data left alone would be undone
    try {
        dir.rename(ps, final_side);  // 4
    } catch (...) {
        std::exception_ptr side_error = std::current_exception();
        unlink_if(dir, final_side);  // the old one would refuse the new data
        barrier();
        unlink_if(dir, ps);
        if (sync_error) std::rethrow_exception(sync_error);
        return side_error;
    }
    if (sync_error) std::rethrow_exception(sync_error);
    return nullptr;
}

void commit_alone(const Dir &dir, const std::string &name, TempFile &data, const std::string &drop_side) {
    if (!drop_side.empty() && is_file(dir, drop_side)) {
        dir.unlink(drop_side);
        dir.sync();  // gone before the new data is in
    }
    data.commit(name);
    data.sync_dir();
}

}  // namespace korvane::core::bytes
