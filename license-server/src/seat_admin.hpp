// The administration commands' client side: asking a running seat server for
// its live seats (`status`) and ending sessions (`release`). Each request is
// one exchange of the check command's client code (client.hpp), with its time
// limits, made with the administrator's pair of the TLS identity directory
// (admin.pem, admin.key): the server answers these requests only for that
// certificate. Coroutines run on any Asio executor; nothing is shared between
// calls.
#pragma once

#include "client.hpp"
#include "license_core/error.hpp"
#include "license_core/protocol.hpp"
#include "license_core/tls.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace license_server::admin {

using license_core::ErrorChain;

// The live seats of every stored document (or those `request` names, with at
// most its limit of sessions listed). Without `tls` the administrator's pair
// is read for this request. An error reply becomes "{code}: {message}",
// another kind of reply "unexpected response: {debug}".
asio::awaitable<std::expected<license_core::protocol::StatusResponse, ErrorChain>> fetch_status(
    std::string addr, std::optional<license_core::tls::ClientTlsConfig> tls = std::nullopt,
    client::Limits limits = {}, license_core::protocol::StatusRequest request = {});

// Ends the sessions the request names; the number ended. Errors as fetch_status.
asio::awaitable<std::expected<std::uint32_t, ErrorChain>> release(
    std::string addr, license_core::protocol::ReleaseRequest request,
    std::optional<license_core::tls::ClientTlsConfig> tls = std::nullopt, client::Limits limits = {});

// "2026-12-16T09:30:05Z": a Unix time as RFC 3339 UTC, whole seconds.
std::string format_time(std::int64_t unix_seconds);

// The text form of a status reply: one line per document ("{id} (product
// {product}): {n} of {max} seats in use"), and under it a table of its
// sessions; "No licenses imported." when there is no document ("No matching
// licenses." when `filtered`). A line then counts the sessions not listed.
// From a server with a seat policy, then "Seat policy:" and one line per
// reservation or limit with its use ("rule 1, product zantu: 5 seats
// reserved for group:design, 3 in use").
std::string format_status(const license_core::protocol::StatusResponse& status, bool filtered = false);

// The status command: the text form, or with `json` the reply without its
// "type" as pretty JSON. Nothing on standard output on failure.
std::expected<void, ErrorChain> run_status(const std::string& server, bool json,
                                           const license_core::protocol::StatusRequest& request = {});

// The release command: prints "Released {n} session(s)".
std::expected<void, ErrorChain> run_release(const std::string& server,
                                            const license_core::protocol::ReleaseRequest& request);

}  // namespace license_server::admin
