/*
 * Sends one administration request to a seat server and turns the reply into a value or text for
 * the terminal. The commands hand a coroutine to a blocking runner; that coroutine wraps its
 * request in the protocol's message variant, passes it through the shared exchange and picks the
 * one reply type it expects. Failures at each stage travel back as an ErrorChain, so the commands
 * print only after success. The formatting functions work on a reply already received and do no
 * network work.
 */
#include "seat_admin.hpp"

#include "license_core/text.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <iostream>
#include <vector>

namespace license_server::admin {

namespace {

namespace protocol = license_core::protocol;
namespace tls = license_core::tls;

// One administration exchange; an error reply is the request's failure.
asio::awaitable<std::expected<protocol::ServerMessage, ErrorChain>> exchange(std::string addr,
                                                                             protocol::ClientMessage message,
                                                                             std::optional<tls::ClientTlsConfig> config,
                                                                             client::Limits limits) {
    // Failing to load the identity ends the exchange before a message is sent.
    if (!config) {
        auto admin = tls::ClientTlsConfig::admin();
        if (!admin) co_return std::unexpected(ErrorChain(admin.error().display()));
        config = std::move(*admin);
    }
    auto reply = co_await client::send_message(std::move(addr), std::move(message), std::move(config), limits);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // An error reply arrives as a successful exchange, so it must be caught here; otherwise
    // callers would report it as an unexpected response.
    if (const auto* e = std::get_if<protocol::ErrorResponse>(&*reply)) {
        co_return std::unexpected(ErrorChain(fmt::format("{}: {}", e->code, e->message)));
    }
    co_return std::move(*reply);
}

// Reached for a reply that is neither an error, which exchange has already turned into a failure,
// nor the type the caller asked for.
ErrorChain unexpected_reply(const protocol::ServerMessage& reply) {
    return ErrorChain(fmt::format("unexpected response: {}", protocol::debug(reply)));
}

// Runs one coroutine of this module to its end on a private I/O context.
template <typename T>
std::expected<T, ErrorChain> run_sync(asio::awaitable<std::expected<T, ErrorChain>> task) {
    asio::io_context io;
    std::optional<std::expected<T, ErrorChain>> outcome;
    // The handler writes to a local by reference, which holds because run() below finishes before
    // this frame ends. If the coroutine threw, Asio passes a default-constructed result, which
    // would read as success, so the exception has to replace it.
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, std::expected<T, ErrorChain> result) {
        if (error) result = std::unexpected(ErrorChain::from_exception(error));
        outcome = std::move(result);
    });
    // Blocks the calling thread until the context has no work left, by which time the handler has
    // normally stored the outcome.
    io.run();
    if (!outcome) return std::unexpected(ErrorChain("request ended unexpectedly"));
    return std::move(*outcome);
}

// Characters, not bytes, so that names outside ASCII keep the columns straight
// as far as a terminal shows one cell per character.
std::size_t width(std::string_view text) {
    std::size_t n = 0;
    // Steps from one character's first byte to the next: "Zoë" is four bytes in UTF-8 but counts
    // as 3.
    for (std::size_t i = 0; i < text.size(); i += license_core::text::char_length(text, i)) ++n;
    return n;
}

}  // namespace

// Parameters are taken by value because an Asio awaitable starts only when awaited or spawned, and
// its frame must own them until then and across each suspension.
asio::awaitable<std::expected<protocol::StatusResponse, ErrorChain>> fetch_status(
    std::string addr, std::optional<tls::ClientTlsConfig> config, client::Limits limits,
    protocol::StatusRequest request) {
    protocol::ClientMessage message = std::move(request);
    auto reply = co_await exchange(std::move(addr), std::move(message), std::move(config), limits);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto* status = std::get_if<protocol::StatusResponse>(&*reply);
    if (status == nullptr) co_return std::unexpected(unexpected_reply(*reply));
    co_return std::move(*status);
}

asio::awaitable<std::expected<std::uint32_t, ErrorChain>> release(std::string addr, protocol::ReleaseRequest request,
                                                                  std::optional<tls::ClientTlsConfig> config,
                                                                  client::Limits limits) {
    protocol::ClientMessage message = std::move(request);
    auto reply = co_await exchange(std::move(addr), std::move(message), std::move(config), limits);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    const auto* released = std::get_if<protocol::ReleaseResponse>(&*reply);
    if (released == nullptr) co_return std::unexpected(unexpected_reply(*reply));
    // Zero is a result like any other here, not an error.
    co_return released->released;
}

std::string format_time(std::int64_t unix_seconds) {
    const std::chrono::sys_seconds t{std::chrono::seconds(unix_seconds)};
    // Floor rather than truncation keeps the time of day non-negative before 1970: -1 gives
    // 1969-12-31 and 23:59:59, where truncating would pick 1970-01-01. Likewise 90061 gives
    // 1970-01-02T01:01:01Z.
    const auto day = std::chrono::floor<std::chrono::days>(t);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{t - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count());
}

namespace {

// The seat policy's reservations and limits with their use, one line each.
std::string format_policy(const std::vector<protocol::PolicyStatus>& policy) {
    std::string out = "\nSeat policy:\n";
    for (const auto& p : policy) {
        // A rule that names no licence is shown as covering its product.
        const auto scope = p.license.empty() ? "product " + p.product : "licence " + p.license;
        const std::string who = p.for_whom.empty() ? "everyone" : p.for_whom;
        const auto seats = fmt::format("{} seat{}", p.number, p.number == 1 ? "" : "s");
        if (p.kind == "reserve") {
            out += fmt::format("  rule {}, {}: {} reserved for {}, {} in use\n", p.rule, scope, seats, who, p.in_use);
        } else if (p.kind == "max") {
            out += fmt::format("  rule {}, {}: at most {} for {}, {} in use\n", p.rule, scope, seats, who, p.in_use);
        } else {
            // Any other kind gets the per-client wording, where in_use is read as the largest
            // count held by one client, not a total.
            out += fmt::format("  rule {}, {}: at most {} per client, {} held by the busiest client\n", p.rule, scope,
                               seats, p.in_use);
        }
    }
    return out;
}

// The documents and their sessions.
std::string format_licences(const protocol::StatusResponse& status, bool filtered) {
    std::string out = fmt::format("Server time: {}\n", format_time(status.server_time));
    if (status.licenses.empty()) return out + (filtered ? "No matching licenses.\n" : "No licenses imported.\n");
    constexpr std::size_t COLUMNS = 7;
    using Row = std::array<std::string, COLUMNS>;
    // Headings and session values are paired by position only, so this order must match the
    // initialiser of each session row below.
    const Row header{"TOKEN", "PEER", "LAST PEER", "SUBJECT", "CHECKED OUT", "LAST HEARTBEAT", "EXPIRES"};
    for (const auto& license : status.licenses) {
        out += fmt::format("\n{} (product {}): {} of {} seats in use{}\n", license.license_id, license.product_id,
                           license.seats_in_use, license.max_seats,
                           license.not_after ? ", valid until " + *license.not_after : std::string());
        // A document with no sessions keeps its summary line and gets no table.
        if (license.sessions.empty()) continue;
        // The header goes in as the first row, so it is measured and padded like the sessions.
        std::vector<Row> rows{header};
        for (const auto& s : license.sessions) {
            rows.push_back({s.token_prefix, s.peer, s.last_peer, s.subject.empty() ? "-" : s.subject,
                            format_time(s.checked_out_at), format_time(s.last_heartbeat), format_time(s.expires_at)});
        }
        // Starts at zero for the maximum below, and afresh for each document, so column positions
        // can differ between tables.
        std::array<std::size_t, COLUMNS> widths{};
        for (const auto& row : rows) {
            for (std::size_t c = 0; c < COLUMNS; ++c) widths[c] = std::max(widths[c], width(row[c]));
        }
        for (const auto& row : rows) {
            std::string line = "  ";
            for (std::size_t c = 0; c < COLUMNS; ++c) {
                if (c > 0) line += "  ";
                line += row[c];
                // The last column is left unpadded to avoid trailing spaces. The unsigned
                // subtraction cannot wrap, as widths[c] is the maximum over these same rows: with
                // SUBJECT (7) the widest cell, "ann" gets 4 spaces.
                if (c + 1 < COLUMNS) line.append(widths[c] - width(row[c]), ' ');
            }
            out += line + '\n';
        }
    }
    // A reply without this count is treated as having left nothing out.
    if (const auto omitted = status.sessions_omitted.value_or(0); omitted != 0) {
        out += fmt::format("\n{} more session{} not listed (--limit, --license, --product).\n", omitted,
                           omitted == 1 ? "" : "s");
    }
    return out;
}

}  // namespace

std::string format_status(const protocol::StatusResponse& status, bool filtered) {
    std::string out = format_licences(status, filtered);
    // An empty policy is skipped like an absent one, so the heading never stands without rules.
    if (status.policy && !status.policy->empty()) out += format_policy(*status.policy);
    return out;
}

std::expected<void, ErrorChain> run_status(const std::string& server, bool json,
                                           const protocol::StatusRequest& request) {
    auto status = run_sync(fetch_status(server, std::nullopt, {}, request));
    if (!status) return std::unexpected(std::move(status.error()));
    if (json) {
        std::cout << protocol::to_json_pretty(*status) << '\n';
    } else {
        // Only a licence or product id counts as a filter; with just a limit, an empty reply still
        // reads "No licenses imported."
        std::cout << format_status(*status, request.license_id || request.product_id);
    }
    return {};
}

std::expected<void, ErrorChain> run_release(const std::string& server, const protocol::ReleaseRequest& request) {
    // No TLS configuration is passed, so exchange loads the administrator's identity for this
    // call.
    auto released = run_sync(release(server, request));
    if (!released) return std::unexpected(std::move(released.error()));
    std::cout << fmt::format("Released {} session(s)\n", *released);
    return {};
}

}  // namespace license_server::admin
