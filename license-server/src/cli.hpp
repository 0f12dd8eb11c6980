// The command line of the license-server executable: parsing into a Cli record,
// and the dispatcher that runs exactly one command.
#pragma once

#include "admin.hpp"
#include "policy_command.hpp"
#include "run_command.hpp"
#include "license_core/error.hpp"
#include "paths.hpp"
#include "seat/server.hpp"
#include "usage_report.hpp"
#include "vendor.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace license_server::cli {

inline constexpr const char* PROGRAM_NAME = "license-server";
// From the build's project version (one source for the program and its packages).
inline constexpr const char* VERSION = LICENSE_SERVER_VERSION;

namespace commands {
struct Gui {
    // The whole command line, handed on to the GUI executable.
    std::vector<std::string> argv;
};
struct Import {
    std::vector<std::filesystem::path> paths;
};
struct Server {
    // The settings given as options (checked while parsing); they override
    // the settings file's.
    seat::settings::ServerSettings flags;
};
struct Check {
    std::string product = "zantu";
    std::string server;
    bool json = false;
};
struct List {
    bool json = false;
};
struct Remove {
    std::vector<std::string> license_ids;
};
struct OauthShow {
    bool json = false;
};
struct OauthSet {
    admin::OauthSettings settings;
};
struct OauthDiscover {
    std::string issuer;
    bool json = false;
};
struct OauthClear {};
// Administration over the seat port, with the administrator's pair.
struct Status {
    std::string server;
    bool json = false;
    // What the status request asks for (licence, product, limit).
    license_core::protocol::StatusRequest request;
};
struct Release {
    std::string server;
    // Exactly one of the two.
    std::optional<std::string> token_prefix;
    std::optional<std::string> license_id;
};
// A command run under a seat (liblicense-client).
struct Run {
    run_command::Options options;
};
// The usage report from the data directory's journal.
struct Report {
    usage_report::Command report;
};
// The vendor's key and signing tools.
struct Vendor {
    vendor::Command command;
};
// `policy check`: the seat policy file's meaning, or why it is invalid.
struct Policy {
    policy_command::Options options;
};
}  // namespace commands

using Commands = std::variant<commands::Gui, commands::Import, commands::Server, commands::Check, commands::List,
                              commands::Remove, commands::OauthShow, commands::OauthSet, commands::OauthDiscover,
                              commands::OauthClear, commands::Status, commands::Release, commands::Report,
                              commands::Vendor, commands::Run, commands::Policy>;

struct Cli {
    std::optional<std::filesystem::path> config;
    Commands command;
};

// The outcome of parsing: a Cli to run, or an exit status after the parser has
// printed help, version or a usage error.
using ParseOutcome = std::variant<Cli, int>;

ParseOutcome parse(int argc, const char* const* argv);

// Runs the chosen command. ErrorChain::already_reported() stands for a
// failure the command has reported itself (the process exits 1 and prints
// nothing more).
// `gui` runs the window through `gui` when given; otherwise it replaces the
// process with the separately installed GUI executable.
using GuiRunner = std::expected<void, license_core::ErrorChain> (*)();
// `paths` are the command's files, resolved once at its start.
std::expected<void, license_core::ErrorChain> run(const Cli& cli, const Paths& paths, GuiRunner gui = nullptr);

// True for the commands whose standard output is their result (a table, JSON,
// status lines); their log events go to standard error.
bool logs_to_stderr(const Commands& command);

// The whole process: crypto provider, parsing, logging, dispatch, exit status.
// The GUI executable passes its window as `gui`.
int main(int argc, const char* const* argv, GuiRunner gui = nullptr);

}  // namespace license_server::cli
