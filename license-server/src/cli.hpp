// The command line of the license-server executable: parsing into a Cli record,
// and the dispatcher that runs exactly one command.
#pragma once

#include "license_core/error.hpp"
#include "seat/server.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace license_server::cli {

inline constexpr const char* PROGRAM_NAME = "license-server";
inline constexpr const char* VERSION = "0.1.3";

namespace commands {
struct Gui {};
struct Import {
    std::vector<std::filesystem::path> paths;
};
struct Server {
    // Connections one peer address may hold at once; 0: no share.
    std::size_t per_peer_connections = seat::MAX_CONNECTIONS_PER_PEER;
    // TLS session resumption (--no-resumption turns it off).
    bool resumption = true;
};
struct Check {
    std::string product = "zantu";
    std::string server;
    bool json = false;
};
}  // namespace commands

using Commands = std::variant<commands::Gui, commands::Import, commands::Server, commands::Check>;

struct Cli {
    std::optional<std::filesystem::path> config;
    Commands command;
};

// The outcome of parsing: a Cli to run, or an exit status after the parser has
// printed help, version or a usage error.
using ParseOutcome = std::variant<Cli, int>;

ParseOutcome parse(int argc, const char* const* argv);

// Runs the chosen command.
std::expected<void, license_core::ErrorChain> run(const Cli& cli);

// The whole process: crypto provider, parsing, logging, dispatch, exit status.
int main(int argc, const char* const* argv);

}  // namespace license_server::cli
