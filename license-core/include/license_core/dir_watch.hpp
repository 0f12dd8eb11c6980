// Change notice for one directory's entries, for the readers that keep what
// they parsed (the licence store, the OAuth settings of the seat server) and
// must still see every change with their next call.
//
// Built on inotify: a watch on the directory (its entries created, written,
// replaced, removed, their permissions changed, and the directory itself
// removed or moved) and one on its parent (the directory's own name created,
// removed or renamed, for example a symbolic link pointed elsewhere). Events
// are queued by the kernel within the system call that causes them, so a
// change made before a call to poll() is reported by it.
//
// Not thread-safe: the owner serialises its calls to poll().
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace license_core::dir_watch {

struct Changes {
    // Anything in the directory may have changed: no watch was in place (never
    // set, or just set again), the kernel's queue overflowed, or the directory
    // itself was replaced, moved, removed or changed.
    bool all = false;
    // Entries named by events since the last poll, when not `all`; repeats possible.
    std::vector<std::string> names;

    bool any() const { return all || !names.empty(); }
};

class DirWatch {
public:
    // `dir` need not exist yet. With `enabled` false no watch is ever set and
    // every poll reports `all`.
    explicit DirWatch(std::filesystem::path dir, bool enabled = true);
    ~DirWatch();
    DirWatch(const DirWatch&) = delete;
    DirWatch& operator=(const DirWatch&) = delete;

    // Drains the queued events without waiting. While no watch is in place it
    // tries to set one, and reports `all` until it has: a missing directory is
    // noticed once it is created.
    Changes poll();
    // Whether a watch on the directory is in place (as of the last poll).
    bool watching() const { return dir_wd_ >= 0; }
    const std::filesystem::path& dir() const { return dir_; }

private:
    void set_watches();
    void drop_watches();

    std::filesystem::path dir_;
    std::filesystem::path parent_;
    std::string name_;  // the directory's name in its parent
    int fd_ = -1;
    int dir_wd_ = -1;
    int parent_wd_ = -1;
};

}  // namespace license_core::dir_watch
