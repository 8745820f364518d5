/*
 * Turns paths into absolute, symlink-free forms, checks them, and prepares the tree, working on
 * plain byte strings. resolve_path builds on split, join and make_absolute: it walks one component
 * at a time with lstat and splices each link's target back into the queue. is_within and
 * has_parent_ref compare paths as text. kind_of and make_dirs query and create directories, while
 * cleanup_dir removes aged regular files from one directory but leaves staging files and pending
 * pair members to their own cleaners.
 */
#include "bytes/fspath.hpp"

#include "bytes/fileio.hpp"
#include "bytes/pairs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <memory>

namespace korvane::core::bytes {

namespace {

// Empty components from repeated, leading or trailing slashes are dropped: "/a//b/" gives
// {"a","b"}, and "" gives none.
std::vector<std::string> split(const std::string &p) {
    std::vector<std::string> out;
    std::size_t i = 0;
    // The <= lets the loop take the last component after the final slash.
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        if (j > i) out.push_back(p.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

std::string join(const std::vector<std::string> &parts) {
    // The result is always absolute: {"a","b"} gives "/a/b", and an empty list gives the root.
    if (parts.empty()) return "/";
    std::string s;
    for (const auto &c : parts) s += "/" + c;
    return s;
}

struct DirCloser {
    void operator()(DIR *d) const { ::closedir(d); }
};

}  // namespace

std::string make_absolute(const std::string &path) {
    // An absolute path is returned unchanged, with any "." or ".." still in it.
    if (!path.empty() && path[0] == '/') return path;
    std::vector<char> buf(PATH_MAX);
    // getcwd fails with ERANGE when the buffer is too small, so the buffer doubles until the name
    // fits.
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) throw IoError(errno, ".");
        buf.resize(buf.size() * 2);
    }
    std::string cwd(buf.data());
    if (path.empty()) return cwd;
    // At the root the result is "/x" rather than "//x"; an empty path gives the working directory
    // itself.
    return (cwd == "/" ? "" : cwd) + "/" + path;
}

std::string resolve_path(const std::string &path) {
    // pending holds the components still to visit and done the resolved prefix; a link's target
    // components go to the front of pending, so they are walked next.
    std::deque<std::string> pending;
    for (auto &c : split(make_absolute(path))) pending.push_back(std::move(c));
    std::vector<std::string> done;
    int links = 0;
    bool missing = false;  // below a missing entry nothing can be a link
    while (!pending.empty()) {
        std::string c = std::move(pending.front());
        pending.pop_front();
        if (c == ".") continue;
        if (c == "..") {
            // ".." at the root stays at the root.
            if (!done.empty()) done.pop_back();
            continue;
        }
        done.push_back(c);
        // Once a prefix is missing, the remaining components are appended as written, without
        // lstat.
        if (missing) continue;
        std::string cur = join(done);
        struct stat st {};
        if (::lstat(cur.c_str(), &st) != 0) {
            // A missing or non-directory prefix ends the lookups; other errors, such as EACCES,
            // throw.
            if (errno == ENOENT || errno == ENOTDIR) {
                missing = true;
                continue;
            }
            throw IoError(errno, cur);
        }
        if (!S_ISLNK(st.st_mode)) continue;
        // More than 40 links over the whole walk count as a loop, as with a link that points at
        // itself.
        if (++links > 40) throw IoError(ELOOP, path);
        std::vector<char> buf(std::size_t(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        ssize_t n = ::readlink(cur.c_str(), buf.data(), buf.size());
        if (n < 0) throw IoError(errno, cur);
        std::string target(buf.data(), std::size_t(n));
        // The link's own name is dropped, so a relative target resolves against its parent: for
        // /a/l -> ../b, done is {a} and pending gets "..","b", which gives /b.
        done.pop_back();
        if (!target.empty() && target[0] == '/') done.clear();
        auto parts = split(target);
        pending.insert(pending.begin(), parts.begin(), parts.end());
    }
    return join(done);
}

bool is_within(const std::string &path, const std::string &base) {
    if (base == "/") return true;
    if (path.compare(0, base.size(), base) != 0) return false;
    // The match must end at a component boundary: "/ab" is not within "/a", but "/a/b" is.
    return path.size() == base.size() || path[base.size()] == '/';
}

bool has_parent_ref(const std::string &path) {
    for (const auto &c : split(path)) {
        if (c == "..") return true;
    }
    return false;
}

Kind kind_of(const std::string &path) {
    struct stat st {};
    // Any stat failure, not only ENOENT, is reported as Missing.
    if (::stat(path.c_str(), &st) != 0) return Kind::Missing;
    if (S_ISREG(st.st_mode)) return Kind::File;
    if (S_ISDIR(st.st_mode)) return Kind::Dir;
    return Kind::Other;
}

void make_dirs(const std::string &path, mode_t mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        // stat follows links, so a link to a directory also counts as existing.
        if (S_ISDIR(st.st_mode)) return;
        throw IoError(EEXIST, path);
    }
    std::string parent = dir_of(path);
    // Parents are made first; the recursion stops at "/" or ".", which dir_of maps to themselves.
    if (parent != path) make_dirs(parent, mode);
    // EEXIST is tolerated in case something else created the entry meanwhile; the stat that
    // follows confirms that what exists is a directory.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) throw IoError(errno, path);
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw IoError(EEXIST, path);
}

void cleanup_dir(const std::string &base, const std::string &sub, double cutoff, std::vector<std::string> &removed) {
    Fd bfd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (bfd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return;  // no base, so no temp folder: nothing to clean
        throw IoError(errno, base);
    }
    // O_NOFOLLOW refuses a symbolic link at sub, and that error throws rather than returning.
    int fd = ::openat(bfd.get(), sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return;
        throw IoError(errno, base + "/" + sub);
    }
    // On success fdopendir takes ownership of fd, so only the failure path closes it by hand.
    std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd));
    if (!d) {
        int e = errno;
        ::close(fd);
        throw IoError(e, base + "/" + sub);
    }
    errno = 0;
    while (dirent *e = ::readdir(d.get())) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW stats the entry itself, so a link is never seen as a regular file
        // and is skipped.
        if (::fstatat(::dirfd(d.get()), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            throw IoError(errno, base + "/" + sub + "/" + n);
        }
        if (!S_ISREG(st.st_mode)) continue;
        if (n.rfind(kStagingPrefix, 0) == 0) continue;  // a writer's staging file: Dir::remove_dead_staging decides
        if (is_pending_name(n)) continue;               // half of an unfinished pair: settle_pairs decides
        // Seconds and nanoseconds combine into one double to compare with cutoff: 100 s and
        // 500000000 ns give 100.5.
        double mtime = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) * 1e-9;
        if (mtime < cutoff) {
            if (::unlinkat(::dirfd(d.get()), n.c_str(), 0) != 0) throw IoError(errno, base + "/" + sub + "/" + n);
            removed.push_back(n);
        }
    }
}

}  // namespace korvane::core::bytes
