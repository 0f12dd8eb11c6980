// The `server` command around seat::run (seat/server.hpp): the settings in
// force, the session backend, the licence store and the usage journal made
// from the command's Paths; SIGINT and SIGTERM stop the server in order,
// SIGHUP reloads (seat/reload.hpp); the service manager hears when the server
// is ready and when it stops; one I/O thread per processor.
#pragma once

#include "license_core/error.hpp"
#include "paths.hpp"
#include "seat/settings.hpp"
#include "seat/usage_journal.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

namespace license_server::seat {

// Opens the usage journal at `path` for a server, with rows older than
// `retention_days` (0: none) removed. A journal that cannot be used is logged
// at ERROR with the reason and none is returned: seats are served without it.
std::shared_ptr<usage_journal::Journal> open_usage_journal(const std::filesystem::path& path,
                                                           std::uint32_t retention_days);

// Runs the seat server with the settings `flags` (the command line's) give
// over those of `paths.settings`, until a stop signal; fails when it cannot
// start or its sessions cannot be released.
std::expected<void, license_core::ErrorChain> run_server_command(const Paths& paths,
                                                                 const settings::ServerSettings& flags = {});

}  // namespace license_server::seat
