/*
 * Brings the seat server up, runs it to its end and hands back its outcome. The start goes through
 * the settings, the session backend, the licence store and the start-up summary, and a failure
 * there returns before a signal is awaited or a thread started. From then on one strand carries
 * the signal handlers and the server coroutine, while the calling thread and its workers drive the
 * same I/O context. The coroutine's completion stores the outcome and stops the context; the
 * outcome is read once the workers have been joined.
 */
#include "seat/server_command.hpp"

#include "license_core/log.hpp"
#include "license_core/store.hpp"
#include "seat/metrics.hpp"
#include "seat/reload.hpp"
#include "seat/server.hpp"
#include "seat/sessions_url.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <csignal>
#include <functional>
#include <optional>
#include <systemd/sd-daemon.h>
#include <thread>
#include <vector>

namespace license_server::seat {

namespace {

namespace log = license_core::log;
using license_core::ErrorChain;
using log::field;

constexpr std::string_view TARGET = "license_server::seat";

}  // namespace

std::shared_ptr<usage_journal::Journal> open_usage_journal(const std::filesystem::path& path,
                                                           std::uint32_t retention_days) {
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);  // a failure shows in the open below
    }
    usage_journal::Options options;
    options.retention_days = retention_days;
    auto journal = usage_journal::Journal::open(path, options);
    if (!journal) {
        log::error(TARGET, "usage journal off: seats are served but not recorded", {field("error", journal.error())});
        return nullptr;
    }
    // Debug only: the start-up summary stays as it was.
    log::debug(TARGET, "usage journal", {field("path", path.string()), field("retention_days", retention_days)});
    return std::shared_ptr<usage_journal::Journal>(std::move(*journal));
}

std::expected<void, ErrorChain> run_server_command(const Paths& paths, const settings::ServerSettings& flags) {
    auto config = Configuration::load(flags, paths.settings, paths.tls);
    if (!config) return std::unexpected(std::move(config.error()));
    // Resolved: every setting with a default has a value.
    const auto& in_force = config->settings();
    // A copy of its own, so the address of the start does not depend on config, which the SIGHUP
    // handler hands to reload_and_log while the server runs.
    const auto bind_addr = *in_force.bind;
    log_settings(*config);
    auto opened = session::open_session_backend(session::SessionsOptions{
        .url = *in_force.sessions,
        .prefix = *in_force.sessions_prefix,
        .password_file = in_force.sessions_password_file.value_or(""),
        .ca_file = in_force.sessions_ca.value_or(""),
    });
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto sessions = std::move(*opened);
    auto store = license_core::store::LicenseStore::open(paths.licenses, paths.license_file);
    if (!store) return std::unexpected(ErrorChain(store.error().message));
    auto shared_store = std::make_shared<const license_core::store::LicenseStore>(std::move(*store));
    if (auto summary = log_startup(bind_addr, *shared_store, *sessions); !summary) return summary;

    asio::io_context io;
    // The strand runs one handler at a time however many threads drive io, so a stop, a reload and
    // the server coroutine never run at the same moment.
    StopSignal stop(asio::make_strand(io));
    // Service managers stop services with SIGTERM; both signals stop in order.
    asio::signal_set signals(stop.strand(), SIGINT, SIGTERM);
    signals.async_wait([&stop](const std::error_code& ec, int) {
        if (ec == asio::error::operation_aborted) return;
        // The service manager learns of the ordered stop (a no-op without one).
        sd_notify(0, "STOPPING=1");
        stop.request();
    });
    // SIGHUP reloads, on the strand the accept loop runs on.
    auto live = std::make_shared<LiveContext>();
    asio::signal_set hangup(stop.strand(), SIGHUP);
    // One async_wait hears one signal, so the handler arms itself again after each reload; it is a
    // named std::function because it has to pass itself on. It captures by reference: config,
    // live, hangup and the function itself must outlive the io.run calls.
    std::function<void(const std::error_code&, int)> on_hangup = [&](const std::error_code& ec, int) {
        if (ec == asio::error::operation_aborted) return;
        reload_and_log(*config, *live);
        hangup.async_wait(on_hangup);
    };
    hangup.async_wait(on_hangup);

    std::optional<std::expected<void, ErrorChain>> outcome;
    RunOptions options;
    options.limits.per_peer_connections = *in_force.per_peer_connections;
    // MiB to bytes: 64 becomes 64 << 20 = 67108864. The value is widened first, so the shift is
    // done in std::size_t.
    options.limits.request_memory = std::size_t{*in_force.request_memory_mib} << 20;
    options.live = live;
    options.oauth = std::make_shared<license_core::oauth_config::OAuthConfigSource>(paths.oauth);
    // Type=notify: the service counts as started once clients can connect.
    options.on_listening = [](const tcp::endpoint&) { sd_notify(0, "READY=1"); };
    if (in_force.metrics) {
        options.metrics = MetricsOptions{.bind = *in_force.metrics, .metrics = std::make_shared<Metrics>(),
                                         .limits = {}, .on_listening = {}};
    }
    options.journal = open_usage_journal(paths.usage_journal, *in_force.usage_retention_days);
    // The seat policy as of the start, for the status reply.
    if (std::error_code ec; std::filesystem::exists(paths.policy, ec)) {
        // Without a policy file options.policy stays empty and no policy applies; a file that is
        // found but does not load ends the start with its error.
        auto policy = policy::load_policy(paths.policy);
        if (!policy) return std::unexpected(ErrorChain(policy.error()));
        options.policy = std::make_shared<const policy::Policy>(std::move(*policy));
    }
    asio::co_spawn(stop.strand(), run(bind_addr, config->tls(), sessions, shared_store, stop, std::move(options)),
                   [&](std::exception_ptr error, std::expected<void, ErrorChain> result) {
                       if (error) result = std::unexpected(ErrorChain::from_exception(error));
                       outcome = std::move(result);
                       // The signal waits still pending count as work, so without this the io.run
                       // calls would not return.
                       io.stop();  // connection tasks still running are not awaited
                   });

    // hardware_concurrency may return 0, hence the floor of one. The loop starts at 1 because this
    // thread runs the context as well: 8 processors give 7 workers, a single one gives none.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& w : workers) w.join();
    // Still empty when io.run returned without the coroutine's completion having run.
    if (!outcome) return std::unexpected(ErrorChain("seat server ended unexpectedly"));
    return std::move(*outcome);
}

}  // namespace license_server::seat
