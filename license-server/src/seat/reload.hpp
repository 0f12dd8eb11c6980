// The server command's configuration: its settings (server.toml joined with
// the command line, seat/settings.hpp) and its TLS identity, loaded at start
// and loaded again on a reload (SIGHUP). A reload that fails anywhere keeps
// everything as it was; one that succeeds keeps the session ticket keys (while
// the CA stays the same) so that clients go on resuming their sessions.
//
// Reading is a few small regular files (at most 1 MiB each; a FIFO in their
// place is refused without waiting), so a reload runs on the server's strand.
// A Configuration is used by one thread at a time.
#pragma once

#include "license_core/error.hpp"
#include "license_core/tls.hpp"
#include "seat/settings.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace license_server::seat {

class LiveContext;

class Configuration {
public:
    // Reads the settings file (when there is one) and the identity in
    // `tls_dir`; either failing is a start-up error. `flags` are the command
    // line's settings.
    static std::expected<Configuration, license_core::ErrorChain> load(settings::ServerSettings flags,
                                                                       std::filesystem::path settings_path,
                                                                       std::filesystem::path tls_dir);

    // What a successful reload changed.
    struct Changes {
        // "tls" when the certificates changed, then the settings applied live.
        std::vector<std::string> applied;
        // Settings that changed but keep their running value until a restart.
        std::vector<std::string> need_restart;
        // The ticket keys were replaced (the CA changed): resumed sessions end.
        bool new_ticket_keys = false;
    };

    // Reads the settings file and the identity again and puts in force what
    // may change while running. On any error nothing changes.
    std::expected<Changes, license_core::ErrorChain> reload();

    // The settings in force (settings::resolve): every setting has a value or
    // is unset only where it has no default.
    [[nodiscard]] const settings::ServerSettings& settings() const { return settings_; }
    [[nodiscard]] const license_core::tls::ServerTlsConfig& tls() const { return tls_; }
    // The settings file's path when the last load read one, else "none".
    [[nodiscard]] std::string source() const;

private:
    Configuration(settings::ServerSettings flags, std::filesystem::path settings_path, std::filesystem::path tls_dir,
                  bool file_read, settings::ServerSettings in_force, license_core::tls::ServerTlsConfig tls)
        : flags_(std::move(flags)),
          settings_path_(std::move(settings_path)),
          tls_dir_(std::move(tls_dir)),
          file_read_(file_read),
          settings_(std::move(in_force)),
          tls_(std::move(tls)) {}

    settings::ServerSettings flags_;
    std::filesystem::path settings_path_;
    std::filesystem::path tls_dir_;
    bool file_read_ = false;
    settings::ServerSettings settings_;
    license_core::tls::ServerTlsConfig tls_;
};

// Reloads `config` and, on success, puts the new identity and the live
// settings into `live` for the connections accepted from now on. Logs the
// outcome: "configuration reloaded" (INFO) with the changes, the settings
// that need a restart (WARN), or the error with the configuration kept (ERROR).
void reload_and_log(Configuration& config, LiveContext& live);

// Logs the settings in force and where they came from at start.
void log_settings(const Configuration& config);

}  // namespace license_server::seat
