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
constexpr const char *kDrop = ".kvdrop-";  // + key: the record of a decided delete
constexpr std::size_t kPrefix = 8;         // all three prefixes are 8 bytes long

std::string pending_data(std::size_t index, const std::string &key) {
    return std::string(kData) + char('0' + index) + "-" + key;
}

std::string pending_side(const std::string &key) { return kSide + key; }
std::string drop_record(const std::string &key) { return kDrop + key; }

bool data_name(const std::string &n, std::size_t &index, std::string &key) {
    if (n.size() <= kPrefix || n.compare(0, 6, kData) != 0 || n[6] < '0' || n[6] > '9' || n[7] != '-') return false;
    index = std::size_t(n[6] - '0');
    key = n.substr(kPrefix);
    return true;
}

bool prefixed(const std::string &n, const char *prefix, std::string &key) {
    if (n.size() <= kPrefix || n.compare(0, kPrefix, prefix) != 0) return false;
    key = n.substr(kPrefix);
    return true;
}

bool side_name(const std::string &n, std::string &key) { return prefixed(n, kSide, key); }
bool drop_name(const std::string &n, std::string &key) { return prefixed(n, kDrop, key); }

bool is_file(const Dir &dir, const std::string &name) {
    struct stat st {};
    return ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

void unlink_if(const Dir &dir, const std::string &name) {
    if (::unlinkat(dir.fd(), name.c_str(), 0) != 0 && errno != ENOENT) throw IoError(errno, dir.shown_of(name));
}

struct Pending {
    bool side = false;
    bool drop = false;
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
        } else if (drop_name(n, key)) {
            if (is_file(dir, n)) out[key].drop = true;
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

// An entry of `dir` gone, whatever it is (a directory with everything below it).
void remove_entry(const Dir &dir, const std::string &name) {
    struct stat st {};
    if (!dir.stat(name, st)) return;
    if (S_ISDIR(st.st_mode)) {
        dir.remove_tree(name);
    } else {
        unlink_if(dir, name);
    }
}

// The names a complete record lists (each ends in NUL, and an empty one closes
// the list); false for a record whose writer died before it was complete.
bool read_record(const Dir &dir, const std::string &record, std::vector<std::string> &names) {
    Fd fd = dir.open(record, O_RDONLY | O_NONBLOCK);
    std::string text;
    char buf[4096];
    while (std::size_t n = read_some(fd.get(), buf, sizeof buf, dir.shown_of(record))) text.append(buf, n);
    if (text.size() < 2 || text.compare(text.size() - 2, 2, std::string(2, '\0')) != 0) return false;
    std::size_t at = 0;
    for (;;) {
        std::size_t end = text.find('\0', at);
        if (end == at) break;
        std::string n = text.substr(at, end - at);
        if (n != "." && n != ".." && n.find('/') == std::string::npos) names.push_back(std::move(n));
        at = end + 1;
    }
    return true;
}

// A decided delete carried out: its entries go, then its record.
void finish_drop(const Dir &dir, const std::string &key) {
    const std::string record = drop_record(key);
    std::vector<std::string> names;
    if (read_record(dir, record, names)) {
        for (const auto &n : names) remove_entry(dir, n);
        dir.sync();  // the entries are gone before the record that would remove them again
    }
    unlink_if(dir, record);
    dir.sync();
}

}  // namespace

bool is_pending_name(const std::string &name) {
    std::string key;
    std::size_t index = 0;
    return side_name(name, key) || drop_name(name, key) || data_name(name, index, key);
}

void settle_pairs(const Dir &dir, const PairLayout &layout) {
    for (const auto &[key, p] : scan(dir)) {
        if (p.drop) finish_drop(dir, key);
        if (p.side) {
            complete(dir, layout, key, p.data);
        } else {
            // Its side file never became pending: the pair was not decided.
            for (std::size_t i : p.data) unlink_if(dir, pending_data(i, key));
        }
    }
}

bool pair_pending(const Dir &dir, const std::string &key) {
    return is_file(dir, pending_side(key)) || is_file(dir, drop_record(key));
}

void commit_drop(const Dir &dir, const std::string &key, const std::vector<std::string> &names, mode_t mode) {
    std::vector<std::string> present;
    bool tree = false;
    for (const auto &n : names) {
        struct stat st {};
        if (!dir.stat(n, st)) continue;
        present.push_back(n);
        tree = tree || S_ISDIR(st.st_mode);
    }
    if (present.empty()) return;
    const std::string record = drop_record(key);
    long name_max = ::fpathconf(dir.fd(), _PC_NAME_MAX);
    if ((present.size() == 1 && !tree) || (name_max > 0 && record.size() > std::size_t(name_max))) {
        // One unlink is atomic by itself.  (A name too long for a record has no side
        // file either: only its stored forms go, one by one.)
        for (const auto &n : present) remove_entry(dir, n);
        dir.sync();
        return;
    }
    std::string text;
    for (const auto &n : present) text += n + '\0';
    text += '\0';
    {
        int fd = ::openat(dir.fd(), record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) throw IoError(errno, dir.shown_of(record));
        Fd f(fd);
        write_all(f.get(), text.data(), text.size(), dir.shown_of(record));
        if (::fdatasync(f.get()) != 0) throw IoError(errno, dir.shown_of(record));
        f.close_checked(dir.shown_of(record));
    }
    dir.sync();  // from here the delete is decided
    finish_drop(dir, key);
}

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
