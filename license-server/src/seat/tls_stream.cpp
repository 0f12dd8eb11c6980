#include "seat/tls_stream.hpp"

#include <asio/ssl/error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace license_server::seat {

namespace {

using asio::experimental::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

// ---- the socket BIO ----------------------------------------------------------
//
// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when the
// peer has gone; this one sends with MSG_NOSIGNAL, so a vanished client is an
// EPIPE error like any other. Its data is the descriptor, which the stream's
// socket owns and closes.

int fd_of(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

int bio_write(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    for (;;) {
        const auto n = ::send(fd_of(bio), data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
        return -1;
    }
}

int bio_read(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    for (;;) {
        const auto n = ::recv(fd_of(bio), data, static_cast<std::size_t>(length), 0);
        if (n > 0) return static_cast<int>(n);
        if (n == 0) {
            // OpenSSL asks BIO_eof() to tell an ended stream from a failed read.
            BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
        return -1;
    }
}

long bio_ctrl(BIO* bio, int cmd, long /*num*/, void* /*ptr*/) {
    switch (cmd) {
        case BIO_CTRL_FLUSH: return 1;  // nothing is held back
        case BIO_CTRL_EOF: return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
        default: return 0;
    }
}

// Made once and kept for the life of the process.
const BIO_METHOD* socket_bio_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "license-server socket");
        if (m == nullptr) return m;
        if (BIO_meth_set_write(m, bio_write) != 1 || BIO_meth_set_read(m, bio_read) != 1 ||
            BIO_meth_set_ctrl(m, bio_ctrl) != 1) {
            BIO_meth_free(m);
            return static_cast<BIO_METHOD*>(nullptr);
        }
        return m;
    }();
    return method;
}

}  // namespace

std::expected<TlsStream, std::error_code> TlsStream::server(tcp::socket socket, SSL_CTX* ctx) {
    std::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return std::unexpected(ec);
    const auto out_of_memory = [] {
        ERR_clear_error();
        return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    };
    const BIO_METHOD* method = socket_bio_method();
    if (method == nullptr) return out_of_memory();
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx));
    if (!ssl) return out_of_memory();
    BIO* bio = BIO_new(method);
    if (bio == nullptr) return out_of_memory();
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket.native_handle())));
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl.get(), bio, bio);  // one reference, owned by the SSL object from here
    // A write that could not finish is retried with the rest of the caller's
    // buffer, wherever the caller keeps it.
    SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A connection that ends without the close notification is reported as
    // truncated (see after()), without OpenSSL's answering it with an alert
    // that nobody reads.
    SSL_set_options(ssl.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_set_accept_state(ssl.get());
    return TlsStream(std::move(socket), std::move(ssl));
}

TlsStream::Next TlsStream::after(int result, int sys_errno, std::error_code& ec) const {
    switch (SSL_get_error(ssl_.get(), result)) {
        case SSL_ERROR_NONE: return Next::Done;
        case SSL_ERROR_WANT_READ: return Next::WaitRead;
        case SSL_ERROR_WANT_WRITE: return Next::WaitWrite;
        case SSL_ERROR_ZERO_RETURN:
            // The close notification, or (SSL_OP_IGNORE_UNEXPECTED_EOF) the
            // end of the socket's stream without one. Records are read one
            // at a time, so the socket's end is seen only when no
            // notification came before it.
            ec = BIO_test_flags(SSL_get_rbio(ssl_.get()), BIO_FLAGS_IN_EOF) != 0
                     ? std::error_code(asio::ssl::error::stream_truncated)
                     : std::error_code(asio::error::eof);
            return Next::Fail;
        case SSL_ERROR_SYSCALL: {
            const unsigned long code = ERR_get_error();
            ERR_clear_error();
            if (code != 0) {
                ec = std::error_code(static_cast<int>(code), asio::error::get_ssl_category());
            } else if (sys_errno != 0) {
                ec = std::error_code(sys_errno, asio::error::get_system_category());
            } else {
                ec = asio::ssl::error::stream_truncated;
            }
            return Next::Fail;
        }
        case SSL_ERROR_SSL: {
            const unsigned long code = ERR_get_error();
            ERR_clear_error();
            // The socket ended without the peer's close notification (should
            // SSL_OP_IGNORE_UNEXPECTED_EOF not apply).
            if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                ec = asio::ssl::error::stream_truncated;
            } else {
                ec = std::error_code(static_cast<int>(code), asio::error::get_ssl_category());
            }
            return Next::Fail;
        }
        default: ec = asio::ssl::error::unexpected_result; return Next::Fail;
    }
}

asio::awaitable<std::tuple<std::error_code>> TlsStream::wait_for(Next next) {
    return socket_.async_wait(next == Next::WaitRead ? tcp::socket::wait_read : tcp::socket::wait_write,
                              as_tuple(use_awaitable));
}

asio::awaitable<std::error_code> TlsStream::async_handshake() {
    std::error_code ec;
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int result = SSL_do_handshake(ssl_.get());
        const auto next = after(result, errno, ec);
        if (next == Next::Done) co_return std::error_code{};
        if (next == Next::Fail) co_return ec;
        if (auto [waited] = co_await wait_for(next); waited) co_return waited;
    }
}

asio::awaitable<std::tuple<std::error_code, std::size_t>> TlsStream::async_read_some(asio::mutable_buffer buffer,
                                                                                     Token /*token*/) {
    if (buffer.size() == 0) co_return std::tuple(std::error_code{}, std::size_t{0});
    std::error_code ec;
    for (;;) {
        std::size_t n = 0;
        ERR_clear_error();
        errno = 0;
        const int result = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &n);
        const auto next = after(result, errno, ec);
        if (next == Next::Done) co_return std::tuple(std::error_code{}, n);
        if (next == Next::Fail) co_return std::tuple(ec, std::size_t{0});
        if (auto [waited] = co_await wait_for(next); waited) co_return std::tuple(waited, std::size_t{0});
    }
}

asio::awaitable<std::tuple<std::error_code, std::size_t>> TlsStream::async_write_some(asio::const_buffer buffer,
                                                                                      Token /*token*/) {
    if (buffer.size() == 0) co_return std::tuple(std::error_code{}, std::size_t{0});
    std::error_code ec;
    for (;;) {
        std::size_t n = 0;
        ERR_clear_error();
        errno = 0;
        // Retried with the same arguments after a wait, as OpenSSL requires.
        const int result = SSL_write_ex(ssl_.get(), buffer.data(), buffer.size(), &n);
        const auto next = after(result, errno, ec);
        if (next == Next::Done) co_return std::tuple(std::error_code{}, n);
        if (next == Next::Fail) co_return std::tuple(ec, std::size_t{0});
        if (auto [waited] = co_await wait_for(next); waited) co_return std::tuple(waited, std::size_t{0});
    }
}

asio::awaitable<void> TlsStream::close_notify() {
    // Marked as received, so that the shutdown completes once ours is sent.
    SSL_set_shutdown(ssl_.get(), SSL_RECEIVED_SHUTDOWN);
    std::error_code ec;
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int result = SSL_shutdown(ssl_.get());
        if (result == 1) break;
        if (after(result, errno, ec) != Next::WaitWrite) break;
        if (auto [waited] = co_await wait_for(Next::WaitWrite); waited) break;
    }
    ERR_clear_error();
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace license_server::seat
