/*
 * Adds the policy subcommands to the parser and carries out the check. Parsing only records the
 * chosen file in the caller's options; run() later loads that file or the default, then writes a
 * summary and one line for each description it gets.
 */
#include "policy_command.hpp"

#include "seat/policy.hpp"

#include <fmt/format.h>

#include <memory>

namespace license_server::policy_command {

CLI::App* add_to(CLI::App& app, Options& into) {
    auto* policy = app.add_subcommand("policy", "Work with the seat policy file (policy.toml)");
    policy->require_subcommand(1);
    auto* check = policy->add_subcommand("check", "Validate a seat policy file and print what each rule means");
    // The option's value outlives the parse: it lives as long as the app.
    auto file = std::make_shared<std::string>();
    check->add_option("FILE", *file, "Policy file [default: the data directory's policy.toml]")->option_text("[FILE]");
    // The callback shares ownership of the string and holds `into` by reference, so `into` must
    // outlive the parse. An empty FILE leaves the default in force.
    check->callback([file, &into] {
        if (!file->empty()) into.file = std::filesystem::path(*file);
    });
    return policy;
}

std::expected<void, license_core::ErrorChain> run(const Options& options, const std::filesystem::path& default_file,
                                                  std::ostream& out) {
    const auto path = options.file ? *options.file : default_file;
    auto policy = seat::policy::load_policy(path);
    if (!policy) return std::unexpected(license_core::ErrorChain(policy.error()));
    // Reached only with a loaded policy, so a failure prints nothing here. Only a count of 1 is
    // singular: "1 group, 0 rules".
    out << fmt::format("{}: valid; {} group{}, {} rule{}\n", path.string(), policy->groups.size(),
                       policy->groups.size() == 1 ? "" : "s", policy->rules.size(),
                       policy->rules.size() == 1 ? "" : "s");
    if (policy->empty()) out << "no rules: every client may take any free seat\n";
    for (const auto& line : seat::policy::describe(*policy)) out << line << '\n';
    return {};
}

}  // namespace license_server::policy_command
