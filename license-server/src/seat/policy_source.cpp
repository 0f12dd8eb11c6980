/*
 * Keeps one immutable policy behind an atomic pointer and replaces it whole when its file changes.
 * open() does the first load and returns a bad file as an error. Later loads go through refresh(),
 * which current() calls on a possible change and reload() calls unconditionally; there a bad file
 * leaves the pointer as it was. The mutex covers the watch and the last stamp, while readers need
 * only the pointer.
 */
#include "seat/policy_source.hpp"

#include "license_core/log.hpp"

#include <sys/stat.h>

namespace license_server::seat::policy {

namespace {

namespace log = license_core::log;
using log::field;

constexpr std::string_view TARGET = "license_server::seat";

}  // namespace

PolicySource::PolicySource(std::filesystem::path path, bool watch)
    : path_(std::move(path)),
      name_(path_.filename().string()),
      watch_(path_.has_parent_path() ? path_.parent_path() : std::filesystem::path("."), watch),
      use_watch_(watch) {}

std::expected<std::shared_ptr<PolicySource>, std::string> PolicySource::open(std::filesystem::path path, bool watch) {
    auto source = std::make_shared<PolicySource>(std::move(path), watch);
    std::lock_guard lock(source->mu_);
    source->watch_.poll();  // sets the watch: changes from now on are seen
    // Stamped before the load, so a write that lands between the two leaves an older stamp here
    // and the next refresh() reads the file again.
    source->read_ = source->stamp();
    if (!source->read_.exists) return source;
    auto loaded = load_policy(source->path_);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    source->policy_.store(std::make_shared<const Policy>(std::move(*loaded)));
    return source;
}

PolicySource::Stamp PolicySource::stamp() const {
    struct stat st{};
    if (::stat(path_.c_str(), &st) != 0) return {};
    return Stamp{true, static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                 st.st_mtim.tv_sec * 1'000'000'000ll + st.st_mtim.tv_nsec,
                 st.st_ctim.tv_sec * 1'000'000'000ll + st.st_ctim.tv_nsec};
}

std::shared_ptr<const Policy> PolicySource::current() {
    // A thread that finds the lock taken skips the check and returns the policy in force, so a
    // checkout does not wait for another thread's file read.
    if (std::unique_lock lock(mu_, std::try_to_lock); lock.owns_lock()) {
        bool changed = !use_watch_;
        if (use_watch_) {
            const auto changes = watch_.poll();
            // A watch that is not running counts as a change every time, which leaves the decision
            // to the stamp comparison in refresh().
            changed = changes.all || !watch_.watching();
            for (const auto& name : changes.names) changed = changed || name == name_;
        }
        if (changed) refresh(false);
    }
    return policy_.load();
}

void PolicySource::reload() {
    std::lock_guard lock(mu_);
    watch_.poll();  // what it reports is read now
    refresh(true);
}

void PolicySource::refresh(bool force) {
    const Stamp now = stamp();
    if (!force && now == read_) return;
    // Recorded before the load and kept when it fails: a bad file is parsed and logged once, then
    // not again until its stamp changes or reload() forces it.
    read_ = now;
    const bool had = policy_.load() != nullptr;
    if (!now.exists) {
        if (!had) return;
        policy_.store(nullptr);
        log::info(TARGET, "seat policy removed; seats are granted without a policy", {field("file", path_.string())});
        return;
    }
    auto loaded = load_policy(path_);
    if (!loaded) {
        log::error(TARGET, had ? "seat policy not reloaded; keeping the policy in force"
                               : "seat policy not loaded; seats are granted without a policy",
                   {field("error", loaded.error())});
        return;
    }
    const auto rules = loaded->rules.size();
    policy_.store(std::make_shared<const Policy>(std::move(*loaded)));
    log::info(TARGET, "seat policy loaded", {field("file", path_.string()), field("rules", rules)});
}

}  // namespace license_server::seat::policy
