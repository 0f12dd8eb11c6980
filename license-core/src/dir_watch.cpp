#include "license_core/dir_watch.hpp"

#include <cerrno>
#include <string_view>
#include <sys/inotify.h>
#include <unistd.h>

namespace license_core::dir_watch {

namespace {

// The watch is gone or no longer names the path: set it again.
constexpr std::uint32_t LOST = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
constexpr std::uint32_t NAMES = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t DIR_MASK =
    NAMES | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t PARENT_MASK = NAMES | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

DirWatch::DirWatch(std::filesystem::path dir, bool enabled) : dir_(std::move(dir)) {
    auto d = dir_.lexically_normal();
    if (!d.has_filename() && d.has_parent_path()) d = d.parent_path();  // "a/b/" is "a/b"
    name_ = d.filename().string();
    parent_ = d.has_parent_path() ? d.parent_path() : std::filesystem::path(".");
    // Created lazily: a store that is only written to never needs one.
    if (!enabled) fd_ = -2;
}

DirWatch::~DirWatch() {
    if (fd_ >= 0) ::close(fd_);
}

void DirWatch::drop_watches() {
    if (dir_wd_ >= 0) ::inotify_rm_watch(fd_, dir_wd_);
    if (parent_wd_ >= 0) ::inotify_rm_watch(fd_, parent_wd_);
    dir_wd_ = -1;
    parent_wd_ = -1;
}

void DirWatch::set_watches() {
    drop_watches();
    // The parent first: a directory replaced in between is then reported by it.
    parent_wd_ = ::inotify_add_watch(fd_, parent_.c_str(), PARENT_MASK);
    dir_wd_ = ::inotify_add_watch(fd_, dir_.c_str(), DIR_MASK);
}

Changes DirWatch::poll() {
    Changes out;
    if (fd_ == -2) {
        out.all = true;
        return out;
    }
    if (fd_ == -1) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) {
            fd_ = -2;  // no inotify (instances used up, or none at all): never watch
            out.all = true;
            return out;
        }
    }

    bool rewatch = dir_wd_ < 0;
    alignas(inotify_event) char buf[8192];
    for (;;) {
        const auto n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {  // not expected from inotify: start afresh
            rewatch = true;
            break;
        }
        for (const char* p = buf; p < buf + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            p += sizeof(inotify_event) + event->len;
            // The name is padded with NULs to an aligned length.
            const std::string_view name = event->len ? std::string_view(event->name) : std::string_view();
            if (event->mask & IN_Q_OVERFLOW) {
                out.all = true;
            } else if (event->wd == dir_wd_) {
                if (event->mask & LOST) {
                    rewatch = true;
                } else if (name.empty()) {
                    out.all = true;  // the directory's own permissions or owner
                } else if (!out.all) {
                    out.names.emplace_back(name);
                }
            } else if (event->wd == parent_wd_) {
                if ((event->mask & LOST) || name == name_) rewatch = true;
            }
            // Any other watch was dropped before: its late events mean nothing.
        }
    }
    if (rewatch) {
        set_watches();
        out.all = true;
    }
    if (out.all) out.names.clear();
    return out;
}

}  // namespace license_core::dir_watch
