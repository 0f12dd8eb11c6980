/*
 * Answers HTTP requests on the loopback interface from a single background thread, over plain TCP
 * or TLS, with replies made by a handler from the test. The constructor binds the socket and
 * starts the thread; run waits for a connection or for the wake pipe, and serve reads one request
 * head, records it, calls the handler and sends the result. The request list and the connection
 * counter are shared with the test's threads under mutex_. Connections are served in turn, so a
 * slow handler or client delays those behind it.
 */
#include "http_test_server.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace test_support {

namespace {

// Tested before each read in serve, so a head can pass this bound by up to 4095 bytes.
constexpr std::size_t MAX_HEAD = 64 * 1024;

std::string_view reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 307: return "Temporary Redirect";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

// Reads errno, so it must be called straight after the failed system call.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// The first certificate must be the server's own; those after it are sent to clients as its chain.
// The caller owns the returned context and frees it with SSL_CTX_free.
SSL_CTX* make_tls_context(const TlsIdentityPem& identity) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) throw std::runtime_error("SSL_CTX_new failed");
    BIO* cert_bio = BIO_new_mem_buf(identity.certificate_chain.data(), static_cast<int>(identity.certificate_chain.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    bool ok = cert != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1;
    X509_free(cert);
    // Further certificates in the chain, if any.
    while (ok) {
        X509* extra = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
        if (extra == nullptr) break;
        // On success the context takes over extra, which must then not be freed here. The first
        // certificate and the key differ: the context takes its own reference to them, so ours are
        // released.
        ok = SSL_CTX_add_extra_chain_cert(ctx, extra) == 1;
    }
    // The loop ends by reading past the last certificate, which leaves an error in this thread's
    // OpenSSL queue; a later TLS call could be blamed for it.
    ERR_clear_error();
    BIO_free(cert_bio);
    BIO* key_bio = BIO_new_mem_buf(identity.private_key.data(), static_cast<int>(identity.private_key.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    // With a certificate already loaded, this also fails when the key does not belong to it.
    ok = ok && key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    EVP_PKEY_free(key);
    BIO_free(key_bio);
    if (!ok) {
        SSL_CTX_free(ctx);
        throw std::runtime_error("cannot load the test TLS identity");
    }
    return ctx;
}

// Byte stream over a plain socket or a TLS session on it.
class Conn {
public:
    Conn(int fd, SSL_CTX* ctx) : fd_(fd) {
        if (ctx != nullptr) {
            ssl_ = SSL_new(ctx);
            SSL_set_fd(ssl_, fd);  // the socket stays ours to close
        }
    }
    // Leaves the descriptor open, so serve can hold a connection after its Conn is gone.
    ~Conn() {
        if (ssl_ != nullptr) SSL_free(ssl_);
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Must succeed before read or write_all is used; a plain socket has nothing to negotiate.
    bool handshake() { return ssl_ == nullptr || SSL_accept(ssl_) == 1; }
    long read(char* buf, std::size_t n) {
        if (ssl_ != nullptr) return SSL_read(ssl_, buf, static_cast<int>(n));
        return ::recv(fd_, buf, n, 0);
    }
    // One call may take only part of the data: if 4096 of 10000 bytes go out, the next turn sends
    // the remaining 5904. A failure ends the sending silently.
    void write_all(std::string_view data) {
        while (!data.empty()) {
            const long n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                                           : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Sends the TLS closing alert, by which a client tells a complete stream from a cut one. The
    // error queue is cleared because the same thread serves the next connection.
    void finish() {
        if (ssl_ != nullptr) SSL_shutdown(ssl_);
        ERR_clear_error();
    }

private:
    int fd_;
    SSL* ssl_ = nullptr;
};

}  // namespace

// Extra headers are given without a line end, which is added here. An empty body drops
// Content-Type but keeps "Content-Length: 0".
std::string http_response(int status, std::string_view body, std::string_view content_type,
                          const std::vector<std::string>& extra_headers) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason_phrase(status));
    if (!content_type.empty() && !body.empty()) out += fmt::format("Content-Type: {}\r\n", content_type);
    out += fmt::format("Content-Length: {}\r\nConnection: close\r\n", body.size());
    for (const auto& h : extra_headers) out += h + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

HttpTestServer::HttpTestServer(HttpHandler handler, std::optional<TlsIdentityPem> tls) : handler_(std::move(handler)) {
    // A client that hangs up early must not kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    if (tls) tls_ctx_ = make_tls_context(*tls);

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel pick a free port, which getsockname reports below.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
    if (::listen(listen_fd_, 16) != 0) fail("listen");
    socklen_t len = sizeof addr;
    if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) fail("pipe2");
    // Started last, because the thread reads the sockets and the TLS context without a lock.
    thread_ = std::thread([this] { run(); });
}

// The byte wakes poll in run; a connection being served is finished first. Descriptors are closed
// only after the join, since the thread may use them until then, and that is also why held_fds_
// needs no lock.
HttpTestServer::~HttpTestServer() {
    const char stop = 'x';
    [[maybe_unused]] auto n = ::write(wake_pipe_[1], &stop, 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : held_fds_) ::close(fd);
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
    if (tls_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_ctx_));
}

std::string HttpTestServer::base_url() const {
    return fmt::format("{}://127.0.0.1:{}", tls_ctx_ != nullptr ? "https" : "http", port_);
}

std::vector<HttpRequest> HttpTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t HttpTestServer::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

void HttpTestServer::run() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the listening socket, so a stop wins over waiting clients.
        if (fds[1].revents != 0) return;
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            {
                // Released before serve, which locks the same mutex itself and would otherwise
                // deadlock.
                std::lock_guard lock(mutex_);
                ++connections_;
            }
            serve(fd);
        }
    }
}

void HttpTestServer::serve(int fd) {
    // A silent client must not stall the server for good.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

    Conn conn(fd, static_cast<SSL_CTX*>(tls_ctx_));
    if (!conn.handshake()) {
        ERR_clear_error();
        ::close(fd);
        return;
    }
    std::string head;
    char buf[4096];
    // Searching the whole head each time finds a blank line that was split between two reads.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < MAX_HEAD) {
        const long n = conn.read(buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
        // Not HTTP at all (a TLS hello on a plain port, say): hang up at once.
        if (head[0] < 'A' || head[0] > 'Z') break;
    }
    const auto end = head.find("\r\n\r\n");
    if (end == std::string::npos) {
        conn.finish();
        ::close(fd);
        return;
    }
    // Drops the blank line and any body bytes that came with it.
    head.resize(end);

    HttpRequest request;
    request.head = head;
    const auto line = std::string_view(head).substr(0, head.find("\r\n"));
    // For "GET /x?y HTTP/1.1" the spaces are at 3 and 8, so the target is the 4 characters from
    // position 4. With fewer than two spaces both fields stay empty, but the request is still
    // recorded.
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 == std::string_view::npos ? 0 : sp1 + 1);
    if (sp1 != std::string_view::npos && sp2 != std::string_view::npos) {
        request.method = std::string(line.substr(0, sp1));
        request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    }
    {
        // Recorded before the reply, so a client that has its response finds its request in
        // requests(). The lock ends before the handler runs, which may thus call requests()
        // itself.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }

    const auto response = handler_(request);
    if (!response) {
        held_fds_.push_back(fd);
        return;
    }
    conn.write_all(*response);
    conn.finish();
    ::shutdown(fd, SHUT_WR);
    // Let the client read everything before the socket goes away.
    while (conn.read(buf, sizeof buf) > 0) {
    }
    ::close(fd);
}

}  // namespace test_support
