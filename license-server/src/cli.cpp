/*
 * Turns the command line into one Commands value and carries it out. parse() builds a CLI11 app,
 * lets the small command classes register their subcommands, and afterwards asks each in turn
 * whether one of its own was parsed. Its outcome is either a Cli or an exit status for which the
 * output has already been printed. main() parses first, picks the log stream from the command,
 * prepares paths and vendor trust, and passes the Cli to run(), which visits the variant and calls
 * the module that does the work. CLI11 writes into variables bound by reference, so the objects
 * that hold them must stay in place from add_to() until parsed().
 */
#include "cli.hpp"

#include "admin.hpp"
#include "client.hpp"
#include "gui_launch.hpp"
#include "import.hpp"
#include "license_core/config.hpp"
#include "license_core/log.hpp"
#include "license_core/tls.hpp"
#include "oauth_form.hpp"
#include "seat_admin.hpp"
#include "paths.hpp"
#include "seat/server_command.hpp"
#include "seat/settings.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <iostream>

namespace license_server::cli {

namespace {

// CLI11's formatter keeps the usage line to itself; this exposes it for the
// short usage shown after a command-line error.
class UsageFormatter : public CLI::Formatter {
public:
    // make_usage() prints the name it is handed, so the whole command path is passed; a failing
    // nested command then shows "oauth set" after the program's name and not just "set".
    std::string usage(const CLI::App* app) const { return make_usage(app, full_name(app)); }
    // CLI11's App::help() shows the selected subcommand instead of the app asked.
    std::string help_of(const CLI::App* app) const { return make_help(app, full_name(app), CLI::AppFormatMode::Normal); }

    // CLI11 shows a default after the type name ("TEXT=zantu"), which the
    // value names set with option_text() replace; the default goes after the
    // description instead: "Seat server host:port [default: 127.0.0.1:9847]".
    std::string make_option_desc(const CLI::Option* opt) const override {
        std::string desc = CLI::Formatter::make_option_desc(opt);
        const std::string value = opt->get_default_str();
        // A type size of 0 marks a flag, which takes no value, so it never gets a default suffix.
        if (opt->get_type_size() == 0 || value.empty()) return desc;
        // An option may have no description, as with `check --product`; the default then stands
        // alone without a leading space.
        if (!desc.empty()) desc += ' ';
        return desc + "[default: " + value + "]";
    }

private:
    // Walks up the parents and puts each name in front: "set" becomes "oauth set", then the root's
    // name is added before that. The root app has a null parent, which ends the loop.
    static std::string full_name(const CLI::App* app) {
        std::string name = app->get_name();
        for (const auto* p = app->get_parent(); p != nullptr; p = p->get_parent()) name = p->get_name() + " " + name;
        return name;
    }
};

// The text is built on the first call and lives until the program ends, so the reference stays
// valid. `check`, `status` and `release` share it as their default.
const std::string& default_check_server() {
    static const std::string addr = fmt::format("127.0.0.1:{}", license_core::config::DEFAULT_PORT);
    return addr;
}

// The administration commands (list, remove, oauth and its four commands):
// what they parse into, and the subcommands that were parsed.
class AdminCommands {
public:
    // Must run once before parsing, and before parsed() is called. The options are bound to
    // members of this object, so it must not be moved or copied in between.
    void add_to(CLI::App& app) {
        list_ = app.add_subcommand("list", "List the stored license documents");
        list_->add_flag("--json", list_cmd_.json, "Print a JSON array");

        remove_ = app.add_subcommand("remove", "Remove license documents from the store");
        // The target is a vector, so one option collects every id given; required() makes an empty
        // list a usage error.
        remove_->add_option("LICENSE_ID", remove_cmd_.license_ids, "Ids of the documents to remove")
            ->required()
            ->option_text("<LICENSE_ID>...");

        auto* oauth = app.add_subcommand("oauth", "Show or change the OAuth / SSO settings (oauth.json)");
        // A bare `oauth` is a parse error: exactly one of its subcommands has to follow.
        oauth->require_subcommand(1);
        show_ = oauth->add_subcommand("show", "Print the saved provider; the client secret shows only as (set)");
        show_->add_flag("--json", show_cmd_.json, "Print the file's JSON, the client secret replaced by \"(set)\"");

        set_ = oauth->add_subcommand(
            "set", "Replace the saved settings with one provider; options not given take the GUI form's defaults");
        // The two required options and the flag are bound straight into the settings. The others
        // go through Optional holders, because the settings must show whether they were given at
        // all.
        auto& s = set_cmd_.settings;
        set_->add_option("--issuer", s.issuer, "Issuer URL")->required()->option_text("<URL>");
        set_->add_option("--client-id", s.client_id, "Client id")->required()->option_text("<ID>");
        add_optional(set_, "--id", id_, "<ID>", "Provider id", oauth_form::DEFAULT_PROVIDER_ID);
        add_optional(set_, "--name", name_, "<NAME>", "Display name", oauth_form::DEFAULT_DISPLAY_NAME);
        add_optional(set_, "--client-secret-file", secret_file_, "<PATH>",
                     "File holding the client secret, - for standard input (one trailing newline is dropped)");
        add_optional(set_, "--scopes", scopes_, "<SCOPES>", "Space or comma separated", oauth_form::DEFAULT_SCOPES);
        add_optional(set_, "--auth-endpoint", auth_endpoint_, "<URL>", "Authorization endpoint");
        add_optional(set_, "--token-endpoint", token_endpoint_, "<URL>", "Token endpoint");
        add_optional(set_, "--audience", audience_, "<AUDIENCE>", "Audience");
        add_optional(set_, "--resource", resource_, "<RESOURCE>", "Resource");
        set_->add_flag("--discover", s.discover,
                       "Fill in the issuer and endpoints from <issuer>/.well-known/openid-configuration first; "
                       "--auth-endpoint and --token-endpoint still win");

        discover_ = oauth->add_subcommand("discover", "Print the authorization and token endpoints an issuer publishes");
        discover_->add_option("ISSUER", discover_cmd_.issuer, "Issuer URL")->required()->option_text("<ISSUER>");
        discover_->add_flag("--json", discover_cmd_.json, "Print a JSON object");

        clear_ = oauth->add_subcommand("clear", "Save an empty provider list");
    }

    // The parsed command, if it is one of these.
    std::optional<Commands> parsed() const {
        // Call this only after app.parse(). At most one of these subcommands can have been parsed,
        // since both the app and `oauth` require exactly one, so the order of the tests does not
        // affect the result.
        if (list_->parsed()) return list_cmd_;
        if (remove_->parsed()) return remove_cmd_;
        if (show_->parsed()) return show_cmd_;
        if (discover_->parsed()) return discover_cmd_;
        if (clear_->parsed()) return commands::OauthClear{};
        if (!set_->parsed()) return std::nullopt;
        // Works on a copy, so this const method leaves the bound members as the parser filled
        // them.
        auto cmd = set_cmd_;
        auto& s = cmd.settings;
        for (const auto& [option, target] : {std::pair{&id_, &s.id}, std::pair{&name_, &s.name},
                                             std::pair{&secret_file_, &s.client_secret_file},
                                             std::pair{&scopes_, &s.scopes},
                                             std::pair{&auth_endpoint_, &s.authorization_endpoint},
                                             std::pair{&token_endpoint_, &s.token_endpoint},
                                             std::pair{&audience_, &s.audience}, std::pair{&resource_, &s.resource}}) {
            // The test is on how often the option occurred, not on its text. `--scopes ""`
            // therefore sets an engaged optional holding an empty string, while leaving `--scopes`
            // out keeps it nullopt and the form's default applies later.
            if (option->option->count() > 0) *target = option->value;
        }
        return cmd;
    }

private:
    // An option of `oauth set` whose absence is told apart from an empty value.
    struct Optional {
        // CLI11 writes the argument here while parsing; it means nothing unless the option's count
        // is above 0.
        std::string value;
        // Owned by the CLI11 app and null until add_optional() has run.
        CLI::Option* option = nullptr;
    };

    // `into` is kept by reference inside the option, so it has to outlive the parse. An empty
    // shown_default means the help shows no default.
    static void add_optional(CLI::App* app, const std::string& name, Optional& into, const std::string& value_name,
                             const std::string& help, std::string_view shown_default = {}) {
        into.option = app->add_option(name, into.value, help)->option_text(value_name);
        // Sets only the text shown in the help. The bound value stays empty, so a displayed
        // default never reaches the settings as if the user had typed it.
        if (!shown_default.empty()) into.option->default_str(std::string(shown_default));
    }

    // Non-owning pointers into the app passed to add_to(). parsed() dereferences them without a
    // null check, so add_to() has to come first and the app must still exist.
    CLI::App* list_ = nullptr;
    CLI::App* remove_ = nullptr;
    CLI::App* show_ = nullptr;
    CLI::App* set_ = nullptr;
    CLI::App* discover_ = nullptr;
    CLI::App* clear_ = nullptr;
    commands::List list_cmd_;
    commands::Remove remove_cmd_;
    commands::OauthShow show_cmd_;
    commands::OauthSet set_cmd_;
    commands::OauthDiscover discover_cmd_;
    Optional id_, name_, secret_file_, scopes_, auth_endpoint_, token_endpoint_, audience_, resource_;
};

// The administration commands over the seat port (status, release): what
// they parse into, and the subcommand that was parsed.
class SeatAdminCommands {
public:
    void add_to(CLI::App& app) {
        // Assigned before the option is added, because capture_default_str() records the value the
        // variable holds at that moment for the help text.
        status_cmd_.server = default_check_server();
        status_ = app.add_subcommand("status", "Show the live seats of a running seat server (admin certificate)");
        status_->add_option("--server", status_cmd_.server, "Seat server host:port")
            ->option_text("<SERVER>")
            ->capture_default_str();
        status_->add_flag("--json", status_cmd_.json, "Print the status as JSON");
        // The filters are parsed into separate variables and not into the request, so that
        // parsed() can leave a request field untouched when its option is absent.
        status_license_ = status_->add_option("--license", status_license_value_, "Show only this licence")
                              ->option_text("<ID>");
        status_product_ = status_->add_option("--product", status_product_value_, "Show only this product")
                              ->option_text("<PRODUCT>");
        // The default limit appears only in the description. Nothing is captured as the option's
        // default, and without `--limit` the request keeps the limit it was constructed with.
        status_limit_ =
            status_->add_option("--limit", status_limit_value_,
                                fmt::format("List at most N sessions (default {}); seat counts are always complete",
                                            license_core::protocol::STATUS_DEFAULT_LIMIT))
                ->option_text("<N>");

        release_cmd_.server = default_check_server();
        release_ = app.add_subcommand(
            "release", "End seat sessions on a running seat server by token prefix or licence (admin certificate)");
        release_->add_option("--server", release_cmd_.server, "Seat server host:port")
            ->option_text("<SERVER>")
            ->capture_default_str();
        prefix_ = release_->add_option("TOKEN_PREFIX", prefix_value_,
                                       "The first characters (at least 8) of one session's token")
                      ->option_text("[TOKEN_PREFIX]");
        // excludes() rejects the licence and the prefix together, and the callback below rejects
        // neither being given, so a parsed `release` has exactly one of them.
        license_ = release_->add_option("--license", license_value_, "End every session of this licence")
                       ->option_text("<ID>")
                       ->excludes(prefix_);
        // A usage error like any other: the parser reports it with the usage line.
        release_->callback([this] {
            // Runs inside app.parse(), once the options of `release` have been read. It captures
            // `this`, which is one more reason the object must stay where it is.
            if (prefix_->count() == 0 && license_->count() == 0) {
                // ValidationError is a ParseError, so throwing it here ends in the general handler
                // of parse(), with the usage line of `release` and status 2.
                throw CLI::ValidationError("a TOKEN_PREFIX or --license <ID> is required",
                                           CLI::ExitCodes::ValidationError);
            }
        });
    }

    // The parsed command, if it is one of these.
    std::optional<Commands> parsed() const {
        if (status_->parsed()) {
            // Starts from a copy that already holds the server and the JSON flag, then adds only
            // the filters that were given. An explicit `--limit 0` is passed on as 0, unlike a
            // missing one.
            auto cmd = status_cmd_;
            if (status_license_->count() > 0) cmd.request.license_id = status_license_value_;
            if (status_product_->count() > 0) cmd.request.product_id = status_product_value_;
            if (status_limit_->count() > 0) cmd.request.limit = status_limit_value_;
            return cmd;
        }
        // nullopt tells parse() that the command belongs to another group, and it goes on to the
        // next.
        if (!release_->parsed()) return std::nullopt;
        auto cmd = release_cmd_;
        if (prefix_->count() > 0) cmd.token_prefix = prefix_value_;
        if (license_->count() > 0) cmd.license_id = license_value_;
        return cmd;
    }

private:
    // These pointers are set by add_to() and owned by the app; the option pointers serve to ask
    // for the count after parsing.
    CLI::App* status_ = nullptr;
    CLI::Option* status_license_ = nullptr;
    CLI::Option* status_product_ = nullptr;
    CLI::Option* status_limit_ = nullptr;
    std::string status_license_value_;
    std::string status_product_value_;
    // The 0 is only an initial value and is copied into the request solely when `--limit` was
    // given.
    std::uint32_t status_limit_value_ = 0;
    CLI::App* release_ = nullptr;
    CLI::Option* prefix_ = nullptr;
    CLI::Option* license_ = nullptr;
    commands::Status status_cmd_;
    commands::Release release_cmd_;
    std::string prefix_value_;
    std::string license_value_;
};

// `report`: its options, checked while parsing so that bad dates are usage errors.
class ReportCommand {
public:
    void add_to(CLI::App& app) {
        app_ = app.add_subcommand(
            "report",
            "Print seats used per period, product and licence from the usage journal (UTC). A session ends at its "
            "checkin, admin release, server shutdown or reclaim; heartbeats are not journalled, so a reclaimed seat "
            "counts as used until its reclaim: 90 s or more after its last heartbeat, as stale seats are reclaimed "
            "with the server's next request");
        // A CLI11 validator reports success with an empty string and failure with the message to
        // show. It may also rewrite its argument, but this one leaves it alone, so the members
        // keep the date as typed.
        auto date = CLI::Validator(
            [](std::string& value) {
                auto day = usage_report::parse_date(value);
                return day ? std::string() : day.error();
            },
            "", "date");
        from_ = app_->add_option("--from", from_value_, "First day of the report (YYYY-MM-DD, UTC)")
                    ->check(date)
                    ->option_text("<YYYY-MM-DD>");
        to_ = app_->add_option("--to", to_value_, "Last day of the report, included (YYYY-MM-DD, UTC)")
                  ->check(date)
                  ->option_text("<YYYY-MM-DD>");
        product_ = app_->add_option("--product", product_value_, "Only this product")->option_text("<P>");
        // parsed() dereferences the result of granularity_from_name() without testing it, so each
        // name accepted here, and the initial value of by_value_, must be one that function knows.
        app_->add_option("--by", by_value_, "Period of each row")
            ->check(CLI::IsMember({"hour", "day", "month"}))
            ->option_text("<hour|day|month>")
            ->capture_default_str();
        auto* json = app_->add_flag("--json", json_, "Print a JSON array");
        // With JSON and CSV excluding each other, at most one of the two flags can be true when
        // parsed() chooses the format.
        app_->add_flag("--csv", csv_, "Print CSV with a header line")->excludes(json);
        app_->add_flag("--by-code", by_code_,
                       "Add a column with each denial row's denials by error code (JSON always has them)");
        app_->callback([this] {
            // Each date has passed its own check by the time this callback runs, so both results
            // can be dereferenced. The comparison is strict: 2024-05-02 to 2024-05-01 is refused,
            // while the same day twice is a valid report of one day.
            if (from_->count() > 0 && to_->count() > 0 &&
                *usage_report::parse_date(from_value_) > *usage_report::parse_date(to_value_)) {
                throw CLI::ValidationError("--from must not be after --to", CLI::ExitCodes::ValidationError);
            }
        });
    }

    // The parsed command, if it is this one.
    std::optional<Commands> parsed() const {
        if (!app_->parsed()) return std::nullopt;
        commands::Report cmd;
        auto& r = cmd.report;
        // A bound that was not given is left unset in the report and not replaced by a date here.
        if (from_->count() > 0) r.from = from_value_;
        if (to_->count() > 0) r.to = to_value_;
        if (product_->count() > 0) r.product = product_value_;
        r.by = *usage_report::granularity_from_name(by_value_);
        // Table is the result when neither flag is set.
        r.format = json_ ? usage_report::Format::Json : csv_ ? usage_report::Format::Csv : usage_report::Format::Table;
        r.by_code = by_code_;
        return cmd;
    }

private:
    CLI::App* app_ = nullptr;
    CLI::Option* from_ = nullptr;
    CLI::Option* to_ = nullptr;
    CLI::Option* product_ = nullptr;
    std::string from_value_, to_value_, product_value_;
    std::string by_value_ = "day";
    bool json_ = false;
    bool by_code_ = false;
    bool csv_ = false;
};

// The innermost command that was parsed ("oauth set" rather than "oauth").
const CLI::App* innermost_parsed(const CLI::App* app) {
    for (;;) {
        // Without arguments, get_subcommands() returns the subcommands that were parsed, not all
        // that exist. For `oauth set` with a missing option the loop goes from the app to `oauth`
        // to `set`; for a bare `oauth` it stops at `oauth`.
        const auto subs = app->get_subcommands();
        if (subs.empty()) return app;
        app = subs.back();
    }
}

}  // namespace

// Returns a Cli to run, or an int that is the process's exit status: 2 for usage errors, otherwise
// that of a help or version request. In the int case everything has been printed, so the caller
// only has to return it.
ParseOutcome parse(int argc, const char* const* argv) {
    CLI::App app("Zantu license seat server", PROGRAM_NAME);
    auto formatter = std::make_shared<UsageFormatter>();
    // Subcommands take over their parent's formatter when they are created, so this has to precede
    // every add_subcommand() call, or their help would lack the rewritten defaults.
    app.formatter(formatter);
    app.require_subcommand(1);
    app.set_version_flag("-v,--version", fmt::format("{} {}", PROGRAM_NAME, VERSION), "Print version");

    std::string config;
    app.add_option("-c,--config", config, "License paths for check (default: license-server data dir / license.toml)")
        ->option_text("<CONFIG>");

    auto* gui = app.add_subcommand("gui", "Open GUI: import .lic to the default agent directory");

    commands::Import import_cmd;
    // Collected as strings and turned into paths only once `import` is known to be the command.
    std::vector<std::string> import_paths;
    auto* import_app = app.add_subcommand("import", "Import license files into the store without the GUI");
    import_app->add_option("PATHS", import_paths, "License files (.lic / .json) to import")
        ->required()
        ->option_text("<PATHS>...");

    commands::Server server_cmd;
    auto* server = app.add_subcommand(
        "server", "Run seat enforcement TCP service (deploy on this machine or a remote host)");
    // Only options given set a setting: they override the settings file.
    seat::settings::add_options(*server, server_cmd.flags);

    commands::Check check_cmd;
    // Set before capture_default_str() below, which reads the current value.
    check_cmd.server = default_check_server();
    auto* check = app.add_subcommand("check", "One-shot connectivity and license check");
    check->add_option("--product", check_cmd.product)->option_text("<PRODUCT>")->capture_default_str();
    check->add_option("--server", check_cmd.server, "Seat server host:port")
        ->option_text("<SERVER>")
        ->capture_default_str();
    check->add_flag("--json", check_cmd.json);

    // These objects, like the option structs around them, are bound to the app by reference and
    // are locals of parse(), so they live through app.parse() and the reading of results after it.
    AdminCommands admin_cmds;
    admin_cmds.add_to(app);
    SeatAdminCommands seat_admin_cmds;
    seat_admin_cmds.add_to(app);
    ReportCommand report_cmd;
    report_cmd.add_to(app);
    vendor::Parser vendor_cmds;
    vendor_cmds.add_to(app);
    commands::Run run_cmd;
    auto* run_app = run_command::add_to(app, run_cmd.options);
    commands::Policy policy_cmd;
    auto* policy_app = policy_command::add_to(app, policy_cmd.options);

    std::vector<std::string> help_topic;
    auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help->add_option("COMMAND", help_topic)->option_text("[COMMAND]...");

    // Without arguments the full help goes to stderr with status 2, where the parser would report
    // only a missing subcommand. This comes after all registrations so that the help lists every
    // command.
    if (argc <= 1) {
        std::cerr << formatter->help_of(&app);
        return 2;
    }

    // Has to run before the parse: CLI11 is given the argument count returned here in place of
    // argc, and the command member of run's options is filled by this call, not by a bound option.
    const int parsed_argc = run_command::split_command(argc, argv, run_cmd.options.command);
    try {
        app.parse(parsed_argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // The help and version exceptions derive from CLI::ParseError, so their handlers must come
        // before the general one, which would report them as errors with status 2. exit() prints
        // the text and returns the status.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Parse errors name the innermost command that failed to parse.
        const CLI::App* failed = innermost_parsed(&app);
        std::cerr << "error: " << e.what() << "\n\n"
                  << formatter->usage(failed) << "\nFor more information, try '--help'.\n";
        return 2;
    }

    if (help->parsed()) {
        // The names are followed as a path from the app: `help oauth set` goes to `oauth`, then to
        // `set`. With no names the topic stays the app itself, and an unknown name at any level
        // ends with status 2.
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
    // Left unset when the option is missing or empty; run() then falls back to license.toml in the
    // data directory.
    if (!config.empty()) cli.config = std::filesystem::path(config);
    if (gui->parsed()) {
        // Copies the complete argument list, program name included, because run() hands it to
        // exec_gui().
        cli.command = commands::Gui{std::vector<std::string>(argv, argv + argc)};
    } else if (import_app->parsed()) {
        for (auto& p : import_paths) import_cmd.paths.emplace_back(p);
        cli.command = std::move(import_cmd);
    } else if (server->parsed()) {
        cli.command = server_cmd;
    } else if (auto admin = admin_cmds.parsed()) {
        // Each group's parsed() gives an empty optional when none of its subcommands was used, so
        // the chain simply moves on to the next group.
        cli.command = std::move(*admin);
    } else if (auto seat_admin = seat_admin_cmds.parsed()) {
        cli.command = std::move(*seat_admin);
    } else if (auto report = report_cmd.parsed()) {
        cli.command = std::move(*report);
    } else if (auto vendor_cmd = vendor_cmds.parsed()) {
        cli.command = commands::Vendor{std::move(*vendor_cmd)};
    } else if (run_app->parsed()) {
        cli.command = std::move(run_cmd);
    } else if (policy_app->parsed()) {
        cli.command = std::move(policy_cmd);
    } else {
        // Only `check` is left here, because the app requires a subcommand and all the others were
        // tested above. A new subcommand needs its own branch, or it would run as `check`.
        cli.command = std::move(check_cmd);
    }
    return cli;
}

// Carries out one parsed command. Results are printed here or by the called module, while a
// failure is returned for main() to print. `gui` may be null.
std::expected<void, license_core::ErrorChain> run(const Cli& cli, const Paths& paths, GuiRunner gui) {
    using license_core::ErrorChain;
    return std::visit(
        [&](const auto& cmd) -> std::expected<void, ErrorChain> {
            using T = std::decay_t<decltype(cmd)>;
            if constexpr (std::is_same_v<T, commands::Gui>) {
                // A runner supplied by the caller takes precedence, even in a build configured
                // without the GUI.
                if (gui != nullptr) return gui();
#ifdef LICENSE_SERVER_NO_GUI
                return std::unexpected(ErrorChain("gui: this build has no GUI (configured with LICENSE_SERVER_GUI=OFF)"));
#else
                // Flushed first, since buffered output would be lost if the process image is
                // replaced. Whatever exec_gui() returns is treated as an error, so coming back
                // from it counts as failure.
                std::cout.flush();
                return std::unexpected(gui_launch::exec_gui(cmd.argv));
#endif
            } else if constexpr (std::is_same_v<T, commands::Import>) {
                auto imported = import::import_license_paths(paths, cmd.paths);
                // The "Imported" lines are printed only when the call as a whole succeeded;
                // otherwise the error is all that is returned.
                if (!imported) return std::unexpected(ErrorChain(imported.error()));
                for (const auto& entry : *imported) std::cout << "Imported " << entry << '\n';
                std::cout << "Done. Store: " << paths.licenses.string() << '\n';
                return {};
            } else if constexpr (std::is_same_v<T, commands::Server>) {
                return seat::run_server_command(paths, cmd.flags);
            } else if constexpr (std::is_same_v<T, commands::List>) {
                return admin::list_licenses(paths, cmd.json, std::cout);
            } else if constexpr (std::is_same_v<T, commands::Remove>) {
                if (admin::remove_licenses(paths, cmd.license_ids, std::cout, std::cerr) == 0) return {};
                return std::unexpected(ErrorChain::already_reported());  // each failed id has its line
            } else if constexpr (std::is_same_v<T, commands::OauthShow>) {
                return admin::oauth_show(cmd.json, std::cout);
            } else if constexpr (std::is_same_v<T, commands::OauthSet>) {
                return admin::oauth_set(cmd.settings, std::cout);
            } else if constexpr (std::is_same_v<T, commands::OauthDiscover>) {
                return admin::oauth_discover(cmd.issuer, cmd.json, std::cout);
            } else if constexpr (std::is_same_v<T, commands::OauthClear>) {
                return admin::oauth_clear(std::cout);
            } else if constexpr (std::is_same_v<T, commands::Status>) {
                return admin::run_status(cmd.server, cmd.json, cmd.request);
            } else if constexpr (std::is_same_v<T, commands::Release>) {
                // Both fields are copied as they are; the parser has already made sure that
                // exactly one was given.
                license_core::protocol::ReleaseRequest request;
                request.token_prefix = cmd.token_prefix;
                request.license_id = cmd.license_id;
                return admin::run_release(cmd.server, request);
            } else if constexpr (std::is_same_v<T, commands::Vendor>) {
                return vendor::run(cmd.command, std::cout);
            } else if constexpr (std::is_same_v<T, commands::Run>) {
                // main() passes the command's own status through; here only success or failure.
                if (run_command::run(cmd.options) == 0) return {};
                // Any nonzero status becomes a failure without a message of its own, so main()
                // prints nothing more for it.
                return std::unexpected(ErrorChain::already_reported());
            } else if constexpr (std::is_same_v<T, commands::Policy>) {
                return policy_command::run(cmd.options, paths.policy, std::cout);
            } else if constexpr (std::is_same_v<T, commands::Report>) {
                auto printed = usage_report::run_report(cmd.report, paths.usage_journal, std::cout);
                if (!printed) return std::unexpected(ErrorChain(printed.error()).context("report"));
                return {};
            } else {
                // Turns a forgotten branch into a compile error: a type added to Commands without
                // a case above would reach this point and fail the assertion.
                static_assert(std::is_same_v<T, commands::Check>, "every command has its branch");
                const auto config_path =
                    cli.config ? *cli.config : paths.data / "license.toml";
                auto config = license_core::config::load_client_config(config_path);
                // A config that cannot be loaded ends the command before run_check() is called.
                if (!config) return std::unexpected(ErrorChain(config.error()));
                return client::run_check(cmd.product, cmd.server, cmd.json);
            }
        },
        cli.command);
}

// Exit statuses are 0 for success, 1 for a command that failed, and those of parse() or of a
// wrapped command as they come.
int main(int argc, const char* const* argv, GuiRunner gui) {
    license_core::tls::install_crypto_provider();
    auto parsed = parse(argc, argv);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    const auto& cli = std::get<Cli>(parsed);
    // The stream depends on the command, so logging can only be installed after parsing.
    license_core::log::install_default_subscriber(logs_to_stderr(cli.command) ? license_core::log::Output::Stderr
                                                                              : license_core::log::Output::Stdout);
    // Returns before run(), which would reduce the status to success or failure: a wrapped command
    // that ends with 3 can be passed on as 3 here, but would become 1 there. Paths and vendor
    // trust are not set up on this route.
    if (const auto* wrapped = std::get_if<commands::Run>(&cli.command)) return run_command::run(wrapped->options);
    const auto paths = Paths::from_environment();
    // The vendor's own tools work on the files they are given, nothing else.
    if (const auto* v = std::get_if<commands::Vendor>(&cli.command);
        v == nullptr || std::holds_alternative<vendor::commands::Keys>(v->command)) {
        // `v` is null for every command outside the vendor group, so those all get the trust set
        // up; within the group only Keys does. It must happen before run() starts the command.
        vendor::install_process_trust(paths.data);
    }
    auto result = run(cli, paths, gui);
    // Pushes out the results before an error is written, so that the two appear in order when both
    // streams go to the same place.
    std::cout.flush();
    if (!result) {
        // A failure marked as already reported still gives status 1, but prints no second message.
        if (!result.error().is_already_reported()) std::cerr << result.error().render() << '\n';
        return 1;
    }
    return 0;
}

// The commands named here keep stdout for their results, so that `list --json` can be piped
// without log lines mixed in. Any command not named, such as Server, logs to stdout, so a new
// command with output meant for other programs has to be added.
bool logs_to_stderr(const Commands& command) {
    return std::holds_alternative<commands::List>(command) || std::holds_alternative<commands::Remove>(command) ||
           std::holds_alternative<commands::OauthShow>(command) || std::holds_alternative<commands::OauthSet>(command) ||
           std::holds_alternative<commands::OauthDiscover>(command) ||
           std::holds_alternative<commands::OauthClear>(command) || std::holds_alternative<commands::Report>(command) ||
           std::holds_alternative<commands::Vendor>(command) || std::holds_alternative<commands::Run>(command) ||
           std::holds_alternative<commands::Policy>(command);
}

}  // namespace license_server::cli
