/*
 * Builds the running configuration from the settings file, the flags and the TLS directory, and
 * swaps in a new one on request. Loading and reloading share two readers, one for the settings and
 * one for the identity, and the identity is read second because its options come from the
 * settings. A reload prepares everything in locals, compares it with the members still in force,
 * and assigns the members last. The logging wrapper hands the result to the live context only
 * after that succeeded.
 */
#include "seat/reload.hpp"

#include "license_core/log.hpp"
#include "seat/context.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace license_server::seat {

namespace {

namespace log = license_core::log;
namespace tls = license_core::tls;
using license_core::ErrorChain;
using log::field;

constexpr std::string_view TARGET = "license_server::seat";

struct Read {
    settings::ServerSettings wanted;  // file and flags over the defaults
    bool file_read = false;
};

// A missing file is no error: it counts as empty settings, so the defaults and flags alone decide,
// and file_read stays false. A file that fails to load is an error.
std::expected<Read, ErrorChain> read_settings(const settings::ServerSettings& flags, const std::filesystem::path& path) {
    auto file = settings::load_settings(path);
    if (!file) return std::unexpected(ErrorChain(std::move(file.error())));
    const auto from_file = file->value_or(settings::ServerSettings{});
    return Read{settings::resolve(settings::defaults(), from_file, flags), file->has_value()};
}

// `in_force` must have a value for resumption, since it is dereferenced unchecked; pass settings
// that went through resolve.
std::expected<tls::ServerTlsConfig, ErrorChain> read_identity(const std::filesystem::path& dir,
                                                              const settings::ServerSettings& in_force) {
    tls::ServerTlsOptions options;
    options.resumption = *in_force.resumption;
    auto built = tls::ServerTlsConfig::from_dir(dir, options);
    if (!built) return std::unexpected(ErrorChain(built.error().display()));
    return std::move(*built);
}

}  // namespace

std::expected<Configuration, ErrorChain> Configuration::load(settings::ServerSettings flags,
                                                             std::filesystem::path settings_path,
                                                             std::filesystem::path tls_dir) {
    auto read = read_settings(flags, settings_path);
    if (!read) return std::unexpected(std::move(read.error()));
    auto identity = read_identity(tls_dir, read->wanted);
    if (!identity) return std::unexpected(std::move(identity.error()));
    return Configuration(std::move(flags), std::move(settings_path), std::move(tls_dir), read->file_read,
                         std::move(read->wanted), std::move(*identity));
}

std::string Configuration::source() const { return file_read_ ? settings_path_.string() : std::string("none"); }

std::expected<Configuration::Changes, ErrorChain> Configuration::reload() {
    auto read = read_settings(flags_, settings_path_);
    if (!read) return std::unexpected(std::move(read.error()));
    // `next` is what will run, while `read->wanted` is what was asked for; they differ in settings
    // that need a restart. The identity is built from `next`, so its resumption option matches the
    // running value.
    auto next = settings::apply_live(settings_, read->wanted);
    auto identity = read_identity(tls_dir_, next);
    if (!identity) return std::unexpected(std::move(identity.error()));

    Changes changes;
    // Only the report depends on this comparison: the identity read above replaces the old one
    // even when both fingerprints are equal.
    if (identity->chain_fingerprint() != tls_.chain_fingerprint() ||
        identity->ca_fingerprint() != tls_.ca_fingerprint()) {
        changes.applied.emplace_back("tls");
    }
    // Tickets carry client certificates verified against the CA of their
    // full handshake: under another CA, clients verify again.
    if (*next.resumption && *settings_.resumption) {
        // Must come before tls_ is overwritten below, as the keys are taken from the old identity.
        if (identity->ca_fingerprint() == tls_.ca_fingerprint()) {
            identity->share_ticket_keys(tls_);
        } else {
            changes.new_ticket_keys = true;
        }
    }
    // Compares with the old settings_, so it has to run before the assignment. A setting waiting
    // for a restart keeps its old value there and is listed again on each later reload until the
    // two agree.
    for (const auto& difference : settings::differences(settings_, read->wanted)) {
        auto& list = difference.apply == settings::Apply::Live ? changes.applied : changes.need_restart;
        list.emplace_back(difference.key);
    }

    // Nothing from here on returns an error, so the three members change together; keep any new
    // step that can fail above this line.
    settings_ = std::move(next);
    tls_ = std::move(*identity);
    file_read_ = read->file_read;
    return changes;
}

void reload_and_log(Configuration& config, LiveContext& live) {
    auto changes = config.reload();
    if (!changes) {
        log::error(TARGET, "configuration reload failed; keeping the running configuration",
                   {field("error", changes.error().render())});
        return;
    }
    // Reads the members reload() has just assigned, so it must follow the error return above.
    live.replace(config.tls(), *config.settings().per_peer_connections);
    std::vector<log::Field> fields{
        field("changed", changes->applied.empty() ? std::string("none") : fmt::format("{}", fmt::join(changes->applied, ","))),
        field("not_after", config.tls().not_after()),
        field("settings", config.source()),
    };
    if (changes->new_ticket_keys) fields.push_back(field("ticket_keys", "new"));
    log::emit(log::Level::Info, TARGET, "configuration reloaded", std::move(fields));
    if (!changes->need_restart.empty()) {
        log::warn(TARGET, "changed settings take effect after a restart",
                  {field("settings", fmt::format("{}", fmt::join(changes->need_restart, ",")))});
    }
}

void log_settings(const Configuration& config) {
    std::vector<log::Field> fields{field("settings", config.source())};
    for (auto& [name, value] : settings::describe(config.settings())) fields.push_back(log::Field{name, value});
    log::emit(log::Level::Info, TARGET, "server settings", std::move(fields));
}

}  // namespace license_server::seat
