// The `run` command: holds a seat through liblicense-client's C interface
// while another program runs, so that an application without library
// support is put under floating licences. It checks a seat out, starts the
// command with LICENSE_SEAT_LICENSE_ID in its environment, forwards SIGINT,
// SIGTERM and SIGHUP to it, checks in when it ends and exits with its status.
#pragma once

#include <CLI/CLI.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace license_server::run_command {

struct Options {
    std::string product;
    std::vector<std::string> servers;           // replace the settings file's servers when given
    std::optional<std::filesystem::path> config;  // default: <data dir>/client.toml when it exists
    std::optional<double> wait_seconds;         // retry while no seat is free, this long
    bool terminate_on_loss = false;             // SIGTERM to the command when the seat is lost
    std::vector<std::string> command;
};

// Adds the `run` subcommand, parsing into `into`.
CLI::App* add_to(CLI::App& app, Options& into);

// For `license-server [ROOT OPTIONS] run ... -- CMD [ARGS]...`: moves CMD and
// its arguments into `command` and returns the argument count before "--",
// which is what the parser sees; any other command line is left whole.
int split_command(int argc, const char* const* argv, std::vector<std::string>& command);

// Runs the command under a seat. Returns the command's exit status (128 + N
// when a signal N ended it), 1 when no seat could be had (with one line on
// standard error), 126 or 127 when the command cannot be started.
int run(const Options& options);

}  // namespace license_server::run_command
