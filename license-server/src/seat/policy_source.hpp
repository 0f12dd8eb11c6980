// The seat policy a running server enforces: "policy.toml" in the data
// directory, read at start, again on request (SIGHUP) and whenever the
// directory watch reports that the file changed (checked at each checkout,
// as the licence store and the OAuth settings are). A bad file at start is
// a start-up error; a bad file later keeps the policy in force and logs an
// ERROR; a removed file drops the policy. No file is no policy: checkout
// then works exactly as without this source.
//
// Thread rules: current() may be called from any number of threads; the
// policy it returns is immutable and swapped as a whole. At most one thread
// reads the file at a time; the others meanwhile keep the policy in force.
#pragma once

#include "license_core/dir_watch.hpp"
#include "seat/policy.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace license_server::seat::policy {

class PolicySource {
public:
    // Reads the file at `path`: no file is no policy; a file that cannot be
    // read or parsed is the one-line error of load_policy(). Logs nothing.
    // With `watch` false the file is compared by its status at each check in
    // place of the directory watch.
    static std::expected<std::shared_ptr<PolicySource>, std::string> open(std::filesystem::path path,
                                                                          bool watch = true);

    // The policy in force (null: none), after reading the file again when
    // the watch reports a change.
    std::shared_ptr<const Policy> current();
    // The policy in force, without looking at the file.
    std::shared_ptr<const Policy> loaded() const { return policy_.load(); }
    // Reads the file again now (a reload request) and logs what changed.
    void reload();

    const std::filesystem::path& path() const { return path_; }

    PolicySource(std::filesystem::path path, bool watch);

private:
    // The file's identity and status; equal while it is unchanged.
    struct Stamp {
        bool exists = false;
        std::uint64_t inode = 0, size = 0;
        std::int64_t mtime_ns = 0, ctime_ns = 0;
        bool operator==(const Stamp&) const = default;
    };
    Stamp stamp() const;
    // With mu_ held: reads the file when its stamp differs from the last
    // one read (or always, with `force`), swaps the policy in and logs.
    void refresh(bool force);

    std::filesystem::path path_;
    std::string name_;
    std::atomic<std::shared_ptr<const Policy>> policy_;
    std::mutex mu_;
    license_core::dir_watch::DirWatch watch_;  // guarded by mu_
    bool use_watch_;
    Stamp read_;  // guarded by mu_: the stamp of the file last read
};

}  // namespace license_server::seat::policy
