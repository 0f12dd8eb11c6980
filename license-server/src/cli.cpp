#include "cli.hpp"

#include "client.hpp"
#include "import.hpp"
#include "license_core/config.hpp"
#include "license_core/log.hpp"
#include "license_core/tls.hpp"
#include "seat/server.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <iostream>

#ifdef LICENSE_SERVER_HAS_GUI
#include "gui/gui.hpp"
#endif

namespace license_server::cli {

namespace {

// CLI11's formatter keeps the usage line to itself; this exposes it for the
// short usage shown after a command-line error.
class UsageFormatter : public CLI::Formatter {
public:
    std::string usage(const CLI::App* app) const { return make_usage(app, full_name(app)); }
    // CLI11's App::help() shows the selected subcommand instead of the app asked.
    std::string help_of(const CLI::App* app) const { return make_help(app, full_name(app), CLI::AppFormatMode::Normal); }

    // CLI11 shows a default after the type name ("TEXT=zantu"), which the
    // value names set with option_text() replace; the default goes after the
    // description instead: "Seat server host:port [default: 127.0.0.1:9847]".
    std::string make_option_desc(const CLI::Option* opt) const override {
        std::string desc = CLI::Formatter::make_option_desc(opt);
        const std::string value = opt->get_default_str();
        if (opt->get_type_size() == 0 || value.empty()) return desc;
        if (!desc.empty()) desc += ' ';
        return desc + "[default: " + value + "]";
    }

private:
    static std::string full_name(const CLI::App* app) {
        std::string name = app->get_name();
        for (const auto* p = app->get_parent(); p != nullptr; p = p->get_parent()) name = p->get_name() + " " + name;
        return name;
    }
};

const std::string& default_check_server() {
    static const std::string addr = fmt::format("127.0.0.1:{}", license_core::config::DEFAULT_PORT);
    return addr;
}

}  // namespace

ParseOutcome parse(int argc, const char* const* argv) {
    CLI::App app("Zantu license seat server", PROGRAM_NAME);
    auto formatter = std::make_shared<UsageFormatter>();
    app.formatter(formatter);
    app.require_subcommand(1);
    app.set_version_flag("-v,--version", fmt::format("{} {}", PROGRAM_NAME, VERSION), "Print version");

    std::string config;
    app.add_option("-c,--config", config, "License paths for check (default: license-server data dir / license.toml)")
        ->option_text("<CONFIG>");

    auto* gui = app.add_subcommand("gui", "Open GUI: import .lic to the default agent directory");

    commands::Import import_cmd;
    std::vector<std::string> import_paths;
    auto* import_app = app.add_subcommand("import", "Import license files into the store without the GUI");
    import_app->add_option("PATHS", import_paths, "License files (.lic / .json) to import")
        ->required()
        ->option_text("<PATHS>...");

    commands::Server server_cmd;
    auto* server = app.add_subcommand(
        "server", "Run seat enforcement TCP service (deploy on this machine or a remote host)");
    server->add_option("--per-peer-connections", server_cmd.per_peer_connections,
                       "Connections one peer address may hold at once (0: no limit)")
        // The conversion alone would take "-1" for the largest count.
        ->check(CLI::Validator(
            [](std::string& value) { return value.starts_with('-') ? "must not be negative: " + value : std::string(); },
            "", "non-negative"))
        ->option_text("<N>")
        ->capture_default_str();
    bool no_resumption = false;
    server->add_flag("--no-resumption", no_resumption,
                     "Make every client connection do a full TLS handshake (no session tickets)");

    commands::Check check_cmd;
    check_cmd.server = default_check_server();
    auto* check = app.add_subcommand("check", "One-shot connectivity and license check");
    check->add_option("--product", check_cmd.product)->option_text("<PRODUCT>")->capture_default_str();
    check->add_option("--server", check_cmd.server, "Seat server host:port")
        ->option_text("<SERVER>")
        ->capture_default_str();
    check->add_flag("--json", check_cmd.json);

    std::vector<std::string> help_topic;
    auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help->add_option("COMMAND", help_topic)->option_text("[COMMAND]...");

    if (argc <= 1) {
        std::cerr << formatter->help_of(&app);
        return 2;
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Parse errors name the innermost command that failed to parse.
        const CLI::App* failed = &app;
        for (const auto* sub : app.get_subcommands()) failed = sub;
        std::cerr << "error: " << e.what() << "\n\n"
                  << formatter->usage(failed) << "\nFor more information, try '--help'.\n";
        return 2;
    }

    if (help->parsed()) {
        const CLI::App* topic = &app;
        for (const auto& name : help_topic) {
            try {
                topic = const_cast<const CLI::App*>(topic)->get_subcommand(name);
            } catch (const CLI::OptionNotFound&) {
                std::cerr << fmt::format("error: unrecognized subcommand '{}'\n", name);
                return 2;
            }
        }
        std::cout << formatter->help_of(topic);
        return 0;
    }

    Cli cli;
    if (!config.empty()) cli.config = std::filesystem::path(config);
    if (gui->parsed()) {
        cli.command = commands::Gui{};
    } else if (import_app->parsed()) {
        for (auto& p : import_paths) import_cmd.paths.emplace_back(p);
        cli.command = std::move(import_cmd);
    } else if (server->parsed()) {
        server_cmd.resumption = !no_resumption;
        cli.command = server_cmd;
    } else {
        cli.command = std::move(check_cmd);
    }
    return cli;
}

std::expected<void, license_core::ErrorChain> run(const Cli& cli) {
    using license_core::ErrorChain;
    return std::visit(
        [&](const auto& cmd) -> std::expected<void, ErrorChain> {
            using T = std::decay_t<decltype(cmd)>;
            if constexpr (std::is_same_v<T, commands::Gui>) {
#ifdef LICENSE_SERVER_HAS_GUI
                return gui::run_gui();
#else
                return std::unexpected(ErrorChain("gui: this build has no GUI (configured with LICENSE_SERVER_GUI=OFF)"));
#endif
            } else if constexpr (std::is_same_v<T, commands::Import>) {
                auto imported = import::import_license_paths(cmd.paths);
                if (!imported) return std::unexpected(ErrorChain(imported.error()));
                for (const auto& entry : *imported) std::cout << "Imported " << entry << '\n';
                std::cout << "Done. Store: " << (license_core::config::default_license_data_dir() / "licenses").string()
                          << '\n';
                return {};
            } else if constexpr (std::is_same_v<T, commands::Server>) {
                seat::Limits limits;
                limits.per_peer_connections = cmd.per_peer_connections;
                return seat::run_server_command(limits, {.resumption = cmd.resumption});
            } else {
                const auto config_path =
                    cli.config ? *cli.config : license_core::config::default_license_data_dir() / "license.toml";
                auto config = license_core::config::load_client_config(config_path);
                if (!config) return std::unexpected(ErrorChain(config.error()));
                return client::run_check(cmd.product, cmd.server, cmd.json);
            }
        },
        cli.command);
}

int main(int argc, const char* const* argv) {
    license_core::tls::install_crypto_provider();
    auto parsed = parse(argc, argv);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    license_core::log::install_default_subscriber();
    auto result = run(std::get<Cli>(parsed));
    std::cout.flush();
    if (!result) {
        std::cerr << result.error().render() << '\n';
        return 1;
    }
    return 0;
}

}  // namespace license_server::cli
