/*
 * Resolves relative names below an open directory handle without following symbolic links or
 * leaving the directory, and builds directory operations and staging-file cleanup on that.
 * open_beneath is the single lookup path. It uses openat2 with RESOLVE_BENEATH and
 * RESOLVE_NO_SYMLINKS when the one-time probe behind uses_openat2 succeeds. Otherwise it walks the
 * name one component at a time with O_NOFOLLOW opens and turns any link it meets into EscapeError.
 * Dir methods hand their handle to it and turn failures into IoError carrying the shown path.
 * walk, probe_hold and remove_dead_staging let sweep_staging find staging files at any depth and
 * remove only those whose lock is free, each directory under its exclusive DirLock.
 */
#include "bytes/beneath.hpp"

#include "bytes/pairs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

namespace korvane::core::bytes {

namespace {

// Deleter for std::unique_ptr<DIR>: closedir also closes the descriptor that fdopendir took over,
// so callers never close that descriptor themselves once fdopendir has succeeded.
struct DirCloser {
    void operator()(DIR *d) const { ::closedir(d); }
};

// Splits on '/' and drops empty components, so leading, trailing and doubled slashes vanish:
// "a//b/" gives {"a", "b"}, and "" or "/" gives an empty vector. The loop runs up to i == size so
// the last component is taken, then i passes size and the loop ends.
std::vector<std::string> components(const std::string &rel) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= rel.size()) {
        std::size_t j = rel.find('/', i);
        if (j == std::string::npos) j = rel.size();
        if (j > i) out.push_back(rel.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
// Calls openat2 through syscall. The mode is passed only with O_CREAT because openat2, unlike
// openat, rejects a nonzero mode when no file is being created. EINTR and EAGAIN are both retried,
// so the caller sees only other failures.
int raw_openat2(int dirfd, const char *path, int flags, mode_t mode, std::uint64_t resolve) {
    struct open_how how {};
    how.flags = std::uint64_t(unsigned(flags));
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = resolve;
    int fd;
    do {
        fd = int(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    return fd;
}

// Any non-empty value of the variable other than "0" turns openat2 off ("1" turns it off; "0" or
// an empty value keeps probing). Otherwise an O_PATH open of "/" must succeed.
bool probe_openat2() {
    const char *off = std::getenv("KORVANE_AI_DISABLE_OPENAT2");
    if (off != nullptr && *off != '\0' && std::string(off) != "0") return false;
    int fd = raw_openat2(AT_FDCWD, "/", O_PATH | O_CLOEXEC, 0, 0);
    if (fd < 0) return false;  // ENOSYS on old kernels, EPERM under some seccomp filters
    ::close(fd);
    return true;
}
#else
// Build without openat2 or RESOLVE_BENEATH: the call fails as an absent system call and the probe
// answers false, so only the component walk is used.
int raw_openat2(int, const char *, int, mode_t, std::uint64_t) {
    errno = ENOSYS;
    return -1;
}
bool probe_openat2() { return false; }
#endif

// True only when the entry itself is a symbolic link; any fstatat failure answers false.
bool is_link_at(int dirfd, const std::string &name) {
    struct stat st {};
    return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// One component below `dirfd`, never following a link: -1 with errno on failure,
// EscapeError when the component is a link.
int open_one(int dirfd, const std::string &name, int flags, mode_t mode, const std::string &rel) {
    int fd;
    do {
        fd = ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    // Under O_NOFOLLOW a final link gives ELOOP, but it gives ENOTDIR when O_DIRECTORY is also
    // set, and EMLINK on some systems. Those two codes can also mean a plain non-directory, so the
    // entry is checked with lstat before it is called an escape. errno is saved and restored
    // because is_link_at may overwrite it.
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR || errno == EMLINK)) {
        int e = errno;
        if (e == ELOOP || is_link_at(dirfd, name)) throw EscapeError(rel);
        errno = e;
    }
    return fd;
}

// Opens `rel` (clean, relative) below `dirfd`: -1 with errno, or EscapeError.
int open_beneath(int dirfd, const std::string &rel, int flags, mode_t mode) {
    // An empty name means the directory itself, opened as "."; this also gives the walk below at
    // least one component.
    const std::string target = rel.empty() ? "." : rel;
    if (uses_openat2()) {
#if defined(RESOLVE_BENEATH)
        // RESOLVE_BENEATH refuses absolute names and ".." that would leave dirfd (EXDEV).
        // RESOLVE_NO_SYMLINKS refuses any link on the way (ELOOP). Both errors become EscapeError
        // below.
        const std::uint64_t how = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
#else
        // Not taken at run time: without RESOLVE_BENEATH the probe answers false, so uses_openat2
        // is false in such a build.
        const std::uint64_t how = 0;
#endif
        // No O_NOFOLLOW here: with O_DIRECTORY it would turn a trailing link into ENOTDIR,
        // while RESOLVE_NO_SYMLINKS already refuses it with ELOOP.
        int fd = raw_openat2(dirfd, target.c_str(), (flags & ~O_NOFOLLOW) | O_CLOEXEC, mode, how);
        if (fd < 0 && (errno == ELOOP || errno == EXDEV)) throw EscapeError(rel);
        return fd;
    }
    // Walk fallback: every component but the last is opened as an O_PATH directory through
    // open_one, and each handle replaces the previous one, so no link is ever followed. For
    // "a/b/c", a and b are O_PATH opens and c is opened with the caller's flags below b.
    auto parts = components(target);
    Fd cur;  // empty: still at dirfd
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        int fd = open_one(cur ? cur.get() : dirfd, parts[i], O_PATH | O_DIRECTORY, 0, rel);
        if (fd < 0) return -1;
        cur = Fd(fd);
    }
    return open_one(cur ? cur.get() : dirfd, parts.back(), flags, mode, rel);
}

// ENOTDIR counts as absent: a file where a directory of the path should be means the name cannot
// exist.
bool absent(int e) { return e == ENOENT || e == ENOTDIR; }

// Removes the entry name below dirfd, recursing into directories. The entry is first opened as a
// directory with O_NOFOLLOW, so a link (ELOOP) or a file (ENOTDIR) is unlinked as an entry and a
// link's target is never touched. `shown` only labels errors.
void remove_at(int dirfd, const std::string &name, const std::string &shown) {
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOTDIR || errno == ELOOP) {
            if (::unlinkat(dirfd, name.c_str(), 0) != 0) throw IoError(errno, shown);
            return;
        }
        throw IoError(errno, shown);
    }
    // On success fdopendir owns fd and DirCloser closes it; on failure it does not, hence the
    // explicit close below.
    std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd));
    if (!d) {
        int e = errno;
        ::close(fd);
        throw IoError(e, shown);
    }
    // Names are collected first and removed afterwards, so readdir never runs over a directory
    // that is being changed under it.
    std::vector<std::string> names;
    while (dirent *e = ::readdir(d.get())) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    for (const auto &n : names) remove_at(::dirfd(d.get()), n, shown + "/" + n);
    // The stream is closed before the directory itself is removed; AT_REMOVEDIR fails with an
    // IoError if an entry was added meanwhile.
    d.reset();
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) throw IoError(errno, shown);
}

// Prefix test: rfind from position 0 can only match at the start.
bool is_staging(const std::string &n) { return n.rfind(kStagingPrefix, 0) == 0; }

// What the provider keeps beside stored files and never lists as one.
bool is_leftover(const std::string &n) { return is_staging(n) || is_pending_name(n); }

// fsync of the directory `fd` (which may be an O_PATH handle).
void sync_dir_fd(int fd, const std::string &shown) {
    int d;
    do {
        // fsync refuses an O_PATH descriptor, so "." is reopened read-only through the handle and
        // that descriptor is synced.
        d = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (d < 0 && errno == EINTR);
    if (d < 0) throw IoError(errno, shown);
    Fd guard(d);
    if (::fsync(d) != 0) throw IoError(errno, shown);
}

// Regular files below `dirfd`: the stored ones (leftovers and names ending in
// `hide` left out), or with `staging` only the leftovers.
void walk(int dirfd, const std::string &rel, const std::string &hide, std::vector<std::string> &out,
          bool staging = false) {
    // A fresh descriptor for "." is needed because fdopendir takes ownership of its descriptor,
    // and closedir would otherwise close dirfd. Any failure here makes this directory contribute
    // nothing.
    int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd));
    if (!d) {
        ::close(fd);
        return;
    }
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent *e = ::readdir(d.get())) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st {};
        // Entries are classified with lstat, so links count as neither files nor directories and
        // are skipped; an entry gone since readdir is skipped too. Directories are always kept for
        // descent, while a regular file is kept only when its leftover status equals `staging`.
        if (::fstatat(::dirfd(d.get()), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            entries.emplace_back(n, true);
        } else if (S_ISREG(st.st_mode) && is_leftover(n) == staging) {
            entries.emplace_back(n, false);
        }
    }
    // Descent happens after readdir has finished, and rel grows by one component per level: rel
    // "x" and entry "y" give "x/y".
    for (const auto &[n, is_dir] : entries) {
        std::string r = rel.empty() ? n : rel + "/" + n;
        if (is_dir) {
            int sub = ::openat(::dirfd(d.get()), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;  // unreadable, or swapped for a link meanwhile
            Fd guard(sub);
            walk(sub, r, hide, out, staging);
        } else if (staging || hide.empty() || n.size() < hide.size() ||
                   n.compare(n.size() - hide.size(), hide.size(), hide) != 0) {
            // Outside staging mode a name ending in hide is dropped: with hide ".part", "x.part"
            // is left out while "part" stays, being shorter than the suffix.
            out.push_back(r);
        }
    }
}

// Outcomes of probe_hold: Gone when the name no longer names the file that was examined, Free when
// a shared lock was obtained, Held when a conflicting lock blocks it, and Unknown for any other
// failure.
enum class Hold { Gone, Free, Held, Unknown };

// Whether the writer of the staging file `name` still holds it; on Free the
// probe's own shared lock is kept in `fd` until the caller has removed the file.
Hold probe_hold(int dirfd, const std::string &name, const struct stat &seen, Fd &fd) {
    int f;
    do {
        // O_NONBLOCK keeps the open from waiting, for instance on a FIFO put in the file's place;
        // O_NOFOLLOW refuses a link.
        f = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (f < 0 && errno == EINTR);
    if (f < 0) return absent(errno) ? Hold::Gone : Hold::Unknown;
    fd = Fd(f);
    struct stat st {};
    // Device and inode must match the earlier lstat. A different file under the same name is not
    // the one whose age was judged, so it is treated as Gone and left alone.
    if (::fstat(f, &st) != 0 || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) return Hold::Gone;
    int r;
    do {
        // A shared flock conflicts only with an exclusive one, so it succeeds exactly when no
        // exclusive flock is held on the file. LOCK_NB turns that conflict into EWOULDBLOCK
        // instead of waiting.
        r = ::flock(f, LOCK_SH | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r == 0) return Hold::Free;
    return errno == EWOULDBLOCK ? Hold::Held : Hold::Unknown;
}

}  // namespace

EscapeError::EscapeError(std::string p)
    : std::runtime_error("symbolic link or parent reference below the directory"), path(std::move(p)) {}

bool uses_openat2() {
    // A function-local static: the probe, and with it the environment variable, runs only on the
    // first call, and its initialisation is thread-safe.
    static const bool on = probe_openat2();
    return on;
}

// Example: "./a//b/." gives "a/b", "a/../b" answers false, and a leading slash is dropped, so
// "/etc" gives "etc". out is cleared first and may hold a partial name after a false answer.
bool clean_relative(const std::string &in, std::string &out) {
    out.clear();
    for (const auto &c : components(in)) {
        if (c == ".") continue;
        if (c == "..") return false;
        if (!out.empty()) out += '/';
        out += c;
    }
    return true;
}

// Example: "a/b/c" gives parent "a/b" and name "c"; "c" gives an empty parent and name "c".
void split_last(const std::string &rel, std::string &parent, std::string &name) {
    auto pos = rel.find_last_of('/');
    if (pos == std::string::npos) {
        parent.clear();
        name = rel;
    } else {
        parent = rel.substr(0, pos);
        name = rel.substr(pos + 1);
    }
}

Dir Dir::open_path(const std::string &path) {
    int fd;
    do {
        // A plain open, so links in `path` are followed; EINTR is retried.
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw IoError(errno, path);
    return Dir(Fd(fd), path);
}

std::string Dir::shown_of(const std::string &rel) const {
    if (rel.empty()) return shown_;
    // Avoids a doubled slash for the root: shown "/" with rel "x" gives "/x", and shown "/srv"
    // with rel "a/b" gives "/srv/a/b".
    return (shown_ == "/" ? "" : shown_) + "/" + rel;
}

Fd Dir::open(const std::string &rel, int flags, mode_t mode) const {
    // An EscapeError from the lookup passes through unchanged; any other failure becomes an
    // IoError with errno as open_beneath left it.
    int fd = open_beneath(fd_.get(), rel, flags, mode);
    if (fd < 0) throw IoError(errno, shown_of(rel));
    return Fd(fd);
}

Fd Dir::open_if(const std::string &rel, int flags, mode_t mode) const {
    int fd = open_beneath(fd_.get(), rel, flags, mode);
    if (fd < 0) {
        if (absent(errno)) return Fd();
        throw IoError(errno, shown_of(rel));
    }
    return Fd(fd);
}

Dir Dir::sub_if(const std::string &rel) const {
    Fd fd = open_if(rel, O_RDONLY | O_DIRECTORY);
    if (!fd) return Dir();
    return Dir(std::move(fd), shown_of(rel));
}

Dir Dir::sub(const std::string &rel) const { return Dir(open(rel, O_RDONLY | O_DIRECTORY), shown_of(rel)); }

Dir Dir::make_dirs(const std::string &rel, mode_t mode) const {
    auto parts = components(rel);
    // No components (for "" or "/") opens this directory again as a new handle.
    if (parts.empty()) return sub("");
    Fd cur;
    std::string done;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Each step works below the handle of the previous component, starting from this
        // directory. done accumulates the relative name for messages, e.g. "a" and then "a/b".
        int at = cur ? cur.get() : fd_.get();
        done += (done.empty() ? "" : "/") + parts[i];
        if (::mkdirat(at, parts[i].c_str(), mode) == 0) {
            // Durable before anything is stored in it: a power loss must not take
            // the folder of an upload that was answered.
            sync_dir_fd(at, shown_of(done));
        } else if (errno != EEXIST) {
            // EEXIST alone is no error: whether the existing entry is a usable directory is
            // decided by the open below.
            throw IoError(errno, shown_of(done));
        }
        const bool last = i + 1 == parts.size();
        // The open checks what sits at the name without following links: a link is an EscapeError
        // from open_one, and a file gives ENOTDIR, reported as EEXIST. Intermediate handles are
        // O_PATH; the last is opened read-only so the returned Dir can be listed and synced.
        int fd = open_one(at, parts[i], (last ? O_RDONLY : O_PATH) | O_DIRECTORY, 0, done);
        if (fd < 0) throw IoError(errno == ENOTDIR ? EEXIST : errno, shown_of(done));
        cur = Fd(fd);
    }
    return Dir(std::move(cur), shown_of(rel));
}

Kind Dir::kind(const std::string &name) const {
    struct stat st {};
    // Uses the member stat, so a link is reported as Link rather than followed.
    if (!stat(name, st)) return Kind::Missing;
    if (S_ISLNK(st.st_mode)) return Kind::Link;
    if (S_ISREG(st.st_mode)) return Kind::File;
    if (S_ISDIR(st.st_mode)) return Kind::Dir;
    return Kind::Other;
}

bool Dir::stat(const std::string &name, struct stat &st) const {
    if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (absent(errno) || errno == ENAMETOOLONG) return false;  // no entry can have a name that long
    throw IoError(errno, shown_of(name));
}

void Dir::rename(const std::string &from, const std::string &to) const {
    // Errors name the destination path.
    if (::renameat(fd_.get(), from.c_str(), fd_.get(), to.c_str()) != 0) throw IoError(errno, shown_of(to));
}

void Dir::sync() const {
    // Needs a handle that fsync accepts. Dirs from open_path, sub, sub_if and make_dirs are opened
    // read-only rather than with O_PATH, so they qualify.
    if (::fsync(fd_.get()) != 0) throw IoError(errno, shown_);
}

void Dir::unlink(const std::string &name) const {
    if (::unlinkat(fd_.get(), name.c_str(), 0) != 0) throw IoError(errno, shown_of(name));
}

void Dir::remove_tree(const std::string &name) const { remove_at(fd_.get(), name, shown_of(name)); }

std::vector<std::string> Dir::names_starting(const std::string &prefix) const {
    // A fresh descriptor because fdopendir takes ownership of it. Unlike walk and staging_here, a
    // failure here throws.
    int fd = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw IoError(errno, shown_);
    std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd));
    if (!d) {
        int e = errno;
        ::close(fd);
        throw IoError(e, shown_);
    }
    std::vector<std::string> names;
    while (dirent *e = ::readdir(d.get())) {
        std::string n = e->d_name;
        if (n != "." && n != ".." && n.rfind(prefix, 0) == 0) names.push_back(std::move(n));
    }
    return names;
}

std::vector<std::string> Dir::list_files(const std::string &prefix, const std::string &hide_suffix) const {
    std::vector<std::string> out;
    // walk starts at this directory itself; `prefix` only becomes the first component of each
    // returned path, e.g. prefix "m" and file "a/b" give "m/a/b".
    walk(fd_.get(), prefix, hide_suffix, out);
    return out;
}

std::vector<std::string> Dir::leftover_files() const {
    std::vector<std::string> out;
    // Staging mode: only staging files and pending pair members, with no prefix and no hidden
    // suffix.
    walk(fd_.get(), "", "", out, /*staging=*/true);
    return out;
}

std::vector<std::string> Dir::staging_here() const {
    std::vector<std::string> out;
    // A failure answers an empty list instead of throwing. Only this directory is read, and entry
    // types are not checked here.
    int fd = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return out;
    std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd));
    if (!d) {
        ::close(fd);
        return out;
    }
    while (dirent *e = ::readdir(d.get())) {
        if (is_staging(e->d_name)) out.emplace_back(e->d_name);
    }
    return out;
}

void Dir::remove_dead_staging(const std::vector<std::string> &names, double cutoff, bool unknown_is_dead,
                              std::vector<std::string> &removed, const std::string &prefix) const {
    for (const auto &n : names) {
        struct stat st {};
        // A name gone since it was listed, or now anything but a regular file, is skipped; this
        // includes a link, because stat does not follow it.
        if (!stat(n, st) || !S_ISREG(st.st_mode)) continue;
        // Modification time in seconds with a fraction. Only files strictly older than cutoff go
        // on: with cutoff 1000.0, an mtime of 999.5 is a candidate and 1000.0 is not.
        double mtime = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) * 1e-9;
        if (!(mtime < cutoff)) continue;
        Fd probe;
        // probe lives until the end of this iteration, so on Free its shared lock stays held
        // across the unlinkat below and is released when probe closes.
        Hold h = probe_hold(fd_.get(), n, st, probe);
        if (h == Hold::Gone || h == Hold::Held || (h == Hold::Unknown && !unknown_is_dead)) continue;
        if (::unlinkat(fd_.get(), n.c_str(), 0) != 0) {
            // Another remover got there first: this is not an error, and the name is not reported
            // as removed.
            if (absent(errno)) continue;
            throw IoError(errno, shown_of(n));
        }
        // removed grows only after a successful unlink, so it lists what this call deleted up to
        // any throw.
        removed.push_back(prefix.empty() ? n : prefix + "/" + n);
    }
}

void sweep_staging(const Dir &base, double cutoff, std::vector<std::string> &removed, const PairLayout *pairs) {
    // Groups leftovers by parent directory; std::map orders the parents, so "" (the top) is
    // handled first.
    std::map<std::string, std::vector<std::string>> by_dir;
    for (const auto &rel : base.leftover_files()) {
        std::string parent, name;
        split_last(rel, parent, name);
        // The map entry is created before the staging test, so a directory holding only pending
        // pair members is still visited and settled, with nothing to remove.
        auto &names = by_dir[parent];
        if (is_staging(name)) names.push_back(name);
    }
    for (const auto &[parent, names] : by_dir) {
        Dir dir;
        try {
            dir = base.sub_if(parent);
        } catch (const std::exception &) {
            continue;  // gone, unreadable or swapped for a link meanwhile: not ours to touch
        }
        if (!dir) continue;
        // The exclusive DirLock, released at the end of each iteration, covers both settling and
        // removal in that directory.
        DirLock lock(dir.fd(), /*exclusive=*/true);
        if (pairs != nullptr) settle_pairs(dir, *pairs);  // before the sweep: a pending pair is no staging file
        // With unknown_is_dead, a staging file whose lock state cannot be learned is removed once
        // it is old enough; parent prefixes each removed name.
        dir.remove_dead_staging(names, cutoff, /*unknown_is_dead=*/true, removed, parent);
    }
}

}  // namespace korvane::core::bytes
