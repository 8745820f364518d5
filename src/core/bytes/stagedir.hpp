// Staging folders outside a store (in the system temporary folder): a writer
// holds its folder (flock, shared) from creation until it removes it, so a
// folder of the kind whose lock is free belongs to a writer that died, and the
// next writer of the kind removes it.
#pragma once

#include "bytes/beneath.hpp"
#include "bytes/fileio.hpp"

#include <string>
#include <vector>

namespace korvane::core::bytes {

class StagingDir {
public:
    // A new folder `prefix` + 16 hex digits in `parent` (mode 0700 less the umask),
    // held from here on.  A sweep that removes it before it is held is noticed,
    // and another folder is made.
    StagingDir(const Dir &parent, const std::string &prefix);
    StagingDir(const StagingDir &) = delete;
    StagingDir &operator=(const StagingDir &) = delete;
    ~StagingDir() = default;  // lets the folder go without removing it
    const std::string &path() const { return path_; }  // shown form: parent's shown form / name
    const std::string &name() const { return name_; }
    // Whether the folder no longer stands under its name.
    bool gone() const;
    // Removes the folder with what it holds, then lets it go.
    void remove();

private:
    Dir parent_;  // a handle of our own
    Fd held_;
    std::string name_, path_;
};

// Removes the folders named `prefix`... directly in `parent` that belong to this
// user and whose lock is free; folders held by a live writer, links and other
// entries are left alone, and one that cannot be removed is left for the next
// sweep.  `removed` gets the names removed.
void remove_dead_staging_dirs(const Dir &parent, const std::string &prefix, std::vector<std::string> &removed);

}  // namespace korvane::core::bytes
