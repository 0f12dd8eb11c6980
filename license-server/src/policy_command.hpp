// `license-server policy check [FILE]`: reads a seat policy file (by default
// the data directory's policy.toml), and prints what each rule means, one
// line per rule, or the one-line error that makes the file invalid.
#pragma once

#include "license_core/error.hpp"

#include <CLI/CLI.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>

namespace license_server::policy_command {

struct Options {
    std::optional<std::filesystem::path> file;  // default: <data dir>/policy.toml
};

// Adds `policy` and its `check` subcommand, parsing into `into`; the `policy`
// command is returned: parsed() tells whether it was chosen.
CLI::App* add_to(CLI::App& app, Options& into);

// Prints the meaning of the file (`default_file` unless the options name one)
// to `out`; the error names the file, the line and the key.
std::expected<void, license_core::ErrorChain> run(const Options& options, const std::filesystem::path& default_file,
                                                  std::ostream& out);

}  // namespace license_server::policy_command
