// Work folders of one operation each, kept inside a folder of such folders.
// A work folder is made with its lock file (flock, exclusive) while its parent is
// held shared, and stays locked by its maker until it is removed, so a folder
// whose lock is free belongs to a process that has gone: the folder-sized sibling of
// TempFile, for work that needs several files.
#pragma once

#include "bytes/beneath.hpp"

#include <string>
#include <vector>

namespace korvane::core::bytes {

class WorkDir {
public:
    // Makes the folder `name` (one component, mode 0700) in `parent`.
    WorkDir(const Dir &parent, const std::string &name);
    WorkDir(WorkDir &&) noexcept = default;
    WorkDir(const WorkDir &) = delete;
    WorkDir &operator=(const WorkDir &) = delete;
    ~WorkDir();  // removes the folder unless removed or released before

    const std::string &name() const { return name_; }
    const std::string &path() const { return path_; }
    // Removes the folder's tree, then lets its lock go.
    void remove();
    // Lets the lock go and leaves the folder as it is.
    void release();

    // The folders in `parent` whose names begin with `prefix` and whose maker has
    // gone (lock free), each now locked by the caller, so no other sweep takes it.
    static std::vector<WorkDir> claim_dead(const Dir &parent, const std::string &prefix);

private:
    WorkDir() = default;
    Dir parent_;  // a description of the parent of our own
    Fd lock_;     // the folder's lock file, locked
    std::string name_, path_;
};

}  // namespace korvane::core::bytes
