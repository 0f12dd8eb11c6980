#include "seat/connection.hpp"

#include "license_core/fsutil.hpp"
#include "license_core/log.hpp"
#include "license_core/wire.hpp"
#include "seat/metrics.hpp"
#include "seat/sniff.hpp"
#include "seat/tls_stream.hpp"
#include "seat/work_pool.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include <array>

namespace license_server::seat {

namespace {

namespace log = license_core::log;
namespace fsutil = license_core::fsutil;
namespace protocol = license_core::protocol;
namespace wire = license_core::wire;
using asio::experimental::as_tuple;
using asio::use_awaitable;
using license_core::ErrorChain;
using log::field;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view TARGET = "license_server::seat";

// What a work pool makes of one request payload: the encoded reply, nothing
// (the payload was rejected and that is logged), or an encoding error.
using Answer = std::expected<std::optional<wire::Bytes>, ErrorChain>;

Answer answer(const wire::Bytes& payload, const RequestOrigin& origin, const RequestHandler& handler) {
    auto request = wire::decode_client_message(payload);
    if (!request) {
        log::warn(TARGET, "rejected client payload",
                  {field("peer", format_peer(origin.peer)), field("error", request.error().display())});
        return std::nullopt;
    }
    const auto reply = handler(*request, origin);
    auto encoded = wire::encode_message(reply);
    if (!encoded) return std::unexpected(ErrorChain(encoded.error().display()).context("encode reply"));
    return std::move(*encoded);
}

void log_evicted(const tcp::endpoint& peer) {
    log::warn(TARGET, "closed before the end of its handshake to make room", {field("peer", format_peer(peer))});
}

// One request's payload with the memory reserved for it.
struct Request {
    wire::Bytes payload;
    RequestMemory::Reservation memory;
};

// Reads one frame, reserving its length against the budget before reading
// the payload: until it fits, the payload waits unread in the socket. Small
// payloads are counted without waiting.
template <typename Stream>
asio::awaitable<std::expected<Request, wire::WireError>> read_request(Stream& stream, RequestMemory& budget) {
    auto length = co_await wire::read_frame_length(stream);
    if (!length) co_return std::unexpected(std::move(length.error()));
    Request request;
    if (*length <= LARGE_PAYLOAD_LEN) {
        request.memory = budget.reserve_now(*length);
    } else {
        auto reserved = co_await budget.reserve(*length);
        if (!reserved) co_return std::unexpected(wire::WireError(wire::WireError::Io{asio::error::operation_aborted}));
        request.memory = std::move(*reserved);
    }
    // The memory is budgeted: the buffer takes the whole length at once
    // rather than growing (and copying) as the payload arrives.
    auto payload = co_await wire::read_payload_async(stream, *length, wire::MAX_FRAME_LEN);
    if (!payload) co_return std::unexpected(std::move(payload.error()));
    request.payload = std::move(*payload);
    co_return request;
}

// Writes the reply frame, then the close notification (not after a failed
// write: nothing more is exchanged then).
asio::awaitable<std::expected<void, wire::WireError>> reply_and_close(TlsStream& tls, const wire::Bytes& reply) {
    auto written = co_await wire::write_frame(tls, reply);
    if (!written) co_return written;
    co_await tls.close_notify();
    co_return written;
}

}  // namespace

void discard_buffered(tcp::socket& socket, std::size_t limit) {
    std::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return;
    std::array<std::uint8_t, 1024> buf;
    std::size_t dropped = 0;
    while (dropped < limit) {
        const auto n = socket.read_some(asio::buffer(buf.data(), std::min(buf.size(), limit - dropped)), ec);
        if (ec || n == 0) break;
        dropped += n;
    }
}

void log_frame_error(const tcp::endpoint& peer, const wire::WireError& error) {
    const auto p = field("peer", format_peer(peer));
    if (error.is<wire::WireError::Closed>()) return;
    if (error.is<wire::WireError::FrameTooLarge>()) {
        log::warn(TARGET, "rejected oversized frame", {p});
    } else if (error.is<wire::WireError::EmptyFrame>()) {
        log::warn(TARGET, "rejected empty frame", {p});
    } else if (const auto* h = error.get_if<wire::WireError::IncompleteHeader>()) {
        log::warn(TARGET, "frame header shorter than 4 bytes", {p, field("actual", h->actual)});
    } else if (const auto* i = error.get_if<wire::WireError::Incomplete>()) {
        log::warn(TARGET, "frame shorter than declared length",
                  {p, field("expected", i->expected), field("actual", i->actual)});
    } else {
        log::warn(TARGET, "rejected client frame", {p, field("error", error.display())});
    }
}

asio::awaitable<std::expected<bool, ErrorChain>> prepare_tls_stream(tcp::socket& socket, const tcp::endpoint& peer,
                                                                    std::chrono::milliseconds first_data,
                                                                    Admission::Ticket& ticket) {
    std::array<std::uint8_t, 8> sniff{};
    auto& timer = ticket.deadline(first_data);
    auto peeked = co_await (socket.async_receive(asio::buffer(sniff), tcp::socket::message_peek, as_tuple(use_awaitable)) ||
                            timer.async_wait(as_tuple(use_awaitable)));
    if (peeked.index() == 1) {
        if (ticket.evicted()) {
            log_evicted(peer);
        } else {
            log::warn(TARGET, "timed out waiting for client data", {field("peer", format_peer(peer))});
        }
        co_return false;
    }
    const auto [ec, n] = std::get<0>(peeked);
    if (ec == asio::error::eof || (!ec && n == 0)) co_return false;  // closed before sending anything
    if (ec) {
        if (is_transient_socket_error(ec)) {
            log::warn(TARGET, "client went away before sending data",
                      {field("peer", format_peer(peer)), field("error", fsutil::os_error_text(ec))});
            co_return false;
        }
        co_return std::unexpected(ErrorChain(fsutil::os_error_text(ec)).context("peek client data"));
    }

    switch (classify_first_bytes(std::span(sniff.data(), n))) {
        case FirstBytes::Tls:
            co_return true;
        case FirstBytes::PlainHttp:
            log::warn(TARGET, "rejected plaintext HTTP connection", {field("peer", format_peer(peer))});
            break;
        case FirstBytes::NonTls:
            log::warn(TARGET, "rejected non-tls connection", {field("peer", format_peer(peer))});
            break;
    }
    discard_buffered(socket, DRAIN_LIMIT);
    co_return false;
}

asio::awaitable<std::expected<void, ErrorChain>> handle_client(tcp::socket socket, tcp::endpoint peer,
                                                               std::shared_ptr<const ServerContext> ctx,
                                                               std::shared_ptr<Admission::Ticket> ticket) {
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);

    auto ready = co_await prepare_tls_stream(socket, peer, ctx->limits.first_data, *ticket);
    if (!ready) co_return std::unexpected(std::move(ready.error()));
    if (!*ready) co_return std::expected<void, ErrorChain>{};

    auto stream = TlsStream::server(std::move(socket), ctx->tls.context().native_handle());
    if (!stream) co_return std::unexpected(ErrorChain(fsutil::os_error_text(stream.error())).context("start tls"));
    auto& tls = *stream;

    auto& deadline = ticket->deadline(ctx->limits.handshake);
    auto handshake = co_await (tls.async_handshake() || deadline.async_wait(as_tuple(use_awaitable)));
    if (handshake.index() == 1) {
        if (ticket->evicted()) {
            log_evicted(peer);
            co_return std::expected<void, ErrorChain>{};
        }
        if (ctx->metrics) ctx->metrics->tls_handshake_failed();
        log::warn(TARGET, "tls handshake timed out", {field("peer", format_peer(peer))});
        co_return std::expected<void, ErrorChain>{};
    }
    if (const auto ec = std::get<0>(handshake); ec) {
        if (ctx->metrics) ctx->metrics->tls_handshake_failed();
        log::warn(TARGET, "tls handshake failed", {field("peer", format_peer(peer)), field("error", fsutil::os_error_text(ec))});
        co_return std::expected<void, ErrorChain>{};
    }

    // Its permit was handed on to a newer connection while the handshake
    // finished: it ends here, as it would have had the eviction come first.
    if (!ticket->handshake_done()) {
        log_evicted(peer);
        co_return std::expected<void, ErrorChain>{};
    }

    // Read once the handshake has verified the certificate; a resumed session
    // carries the certificate of the handshake that created it.
    RequestOrigin origin{peer, license_core::tls::peer_identity(tls.native_handle())};

    // The wait for room in the request memory budget counts against the
    // frame's time limit.
    ticket->deadline(ctx->limits.request_frame);
    auto frame = co_await (read_request(tls, *ctx->request_memory) || deadline.async_wait(as_tuple(use_awaitable)));
    if (frame.index() == 1) {
        log::warn(TARGET, "timed out before the declared frame length arrived", {field("peer", format_peer(peer))});
        co_return std::expected<void, ErrorChain>{};
    }
    auto& request = std::get<0>(frame);
    if (!request) {
        log_frame_error(peer, request.error());
        co_return std::expected<void, ErrorChain>{};
    }
    const auto arrived = std::chrono::steady_clock::now();
    // From here to the end of the reply, an ordered stop waits for this one.
    struct InFlight {
        std::shared_ptr<std::atomic<std::size_t>> count;
        explicit InFlight(std::shared_ptr<std::atomic<std::size_t>> c) : count(std::move(c)) {
            if (count) ++*count;
        }
        InFlight(InFlight&&) = delete;
        ~InFlight() {
            if (count) --*count;
        }
    } const in_flight(ctx->requests_in_flight);

    // Decoding, the handler and encoding run on a work pool; this I/O thread
    // serves other connections meanwhile. The job owns its payload, its
    // memory reservation and handler: it may outlive this coroutine.
    auto& pool = request->payload.size() > LARGE_PAYLOAD_LEN ? *ctx->large_requests : *ctx->requests;
    // (Built before the co_await: g++ 12 mishandles a temporary lambda there.)
    std::move_only_function<Answer()> job = [request = std::move(*request), origin = std::move(origin),
                                             handler = ctx->handler, arrived]() mutable {
        // A shared session store's wait counts from the request's arrival.
        const session::RequestArrival arrival(arrived);
        auto answered = answer(request.payload, origin, handler);
        // The payload's memory goes back to the budget with the payload.
        wire::Bytes().swap(request.payload);
        request.memory.reset();
        return answered;
    };
    auto encoded = co_await run_in<Answer>(pool, std::move(job));
    if (!encoded) co_return std::unexpected(std::move(encoded.error()));
    if (!*encoded) co_return std::expected<void, ErrorChain>{};

    // The reply and the close notification share one limit: a client that
    // does not read its reply gives its permit back when it runs out.
    ticket->deadline(ctx->limits.reply);
    auto sent = co_await (reply_and_close(tls, **encoded) || deadline.async_wait(as_tuple(use_awaitable)));
    if (sent.index() == 1) {
        log::warn(TARGET, "timed out writing the response", {field("peer", format_peer(peer))});
        co_return std::expected<void, ErrorChain>{};
    }
    if (auto& written = std::get<0>(sent); !written) {
        log::warn(TARGET, "failed to write response",
                  {field("peer", format_peer(peer)), field("error", written.error().display())});
    }
    co_return std::expected<void, ErrorChain>{};
}

}  // namespace license_server::seat
