// The server's side of one TLS connection, kept lean: the OpenSSL connection
// reads and writes the socket itself, and the coroutines here only wait for the
// socket to become readable or writable when OpenSSL asks for it. There is no
// buffer of this stream's own, so an idle connection (one waiting for its
// request) holds its socket and its SSL object, whose record buffers OpenSSL
// releases between records (SSL_MODE_RELEASE_BUFFERS on the server context).
//
// The operations match what the wire helpers and the connection code call on a
// stream: async_read_some and async_write_some with the as_tuple(use_awaitable)
// token, the handshake, and the close notification. Errors are those Asio's
// TLS stream reports for the same events: asio::error::eof after the peer's
// close notification, asio::ssl::error::stream_truncated when the connection
// ends without one, OpenSSL's error in Asio's SSL category for a protocol
// failure, and the operating system's error when the socket fails.
//
// Not thread safe: one coroutine at a time uses a stream, on the socket's
// executor (the connection's strand). An operation abandoned through
// cancellation (a timer racing it) leaves the stream fit only to be destroyed.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <system_error>
#include <tuple>

namespace license_server::seat {

class TlsStream {
public:
    using executor_type = asio::ip::tcp::socket::executor_type;
    // The completion token of the wire helpers' reads and writes.
    using Token = asio::experimental::as_tuple_t<asio::use_awaitable_t<>>;

    // Takes over `socket` (switched to non-blocking mode) for a server-side
    // connection of `ctx`, which the stream holds a reference to. Fails only
    // when OpenSSL cannot allocate the connection.
    static std::expected<TlsStream, std::error_code> server(asio::ip::tcp::socket socket, SSL_CTX* ctx);

    TlsStream(TlsStream&&) noexcept = default;
    TlsStream& operator=(TlsStream&&) noexcept = default;

    // The server side of the handshake, client certificate verification
    // included, and the session tickets sent after it.
    asio::awaitable<std::error_code> async_handshake();

    // Decrypted application data: at least one byte unless an error is
    // reported (never zero bytes without an error for a non-empty buffer).
    asio::awaitable<std::tuple<std::error_code, std::size_t>> async_read_some(asio::mutable_buffer buffer, Token);

    // Encrypts and sends up to one record of `buffer`; the bytes have been
    // handed to the socket when this completes.
    asio::awaitable<std::tuple<std::error_code, std::size_t>> async_write_some(asio::const_buffer buffer, Token);

    // Sends the close notification and shuts the socket's write side down,
    // without waiting for the peer's own notification. Errors are ignored:
    // nothing more is exchanged on the stream.
    asio::awaitable<void> close_notify();

    [[nodiscard]] SSL* native_handle() const { return ssl_.get(); }
    [[nodiscard]] executor_type get_executor() { return socket_.get_executor(); }
    [[nodiscard]] asio::ip::tcp::socket& socket() { return socket_; }

private:
    struct SslFree {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };
    // What one OpenSSL call asks of the caller.
    enum class Next { Done, WaitRead, WaitWrite, Fail };

    TlsStream(asio::ip::tcp::socket socket, std::unique_ptr<SSL, SslFree> ssl)
        : socket_(std::move(socket)), ssl_(std::move(ssl)) {}

    // Classifies the result of an SSL_* call that returned `result`, with the
    // errno captured right after it; sets `ec` for Fail.
    Next after(int result, int sys_errno, std::error_code& ec) const;
    // Waits for the socket to become ready for what `next` asks.
    asio::awaitable<std::tuple<std::error_code>> wait_for(Next next);

    asio::ip::tcp::socket socket_;
    std::unique_ptr<SSL, SslFree> ssl_;
};

}  // namespace license_server::seat
